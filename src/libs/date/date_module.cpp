/*
 * Connects date values to the virtual machine: register_date ties the global `date` and the
 * methods of Date values to two thin adapters. Both compute a value or error text with the date
 * library and hand it, with the call position, to method_text_result.
 */
#include "libs/date/date_module.h"

#include "libs/date/date_core.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

Result<Value> make_date(const std::vector<Value>& args) {
    if (args.empty()) return date_now();
    // Further arguments are ignored. Numbers count seconds, and fractions of a float are not kept.
    const Value& arg = args[0];
    switch (arg.kind()) {
        case ValueKind::Int: return date_from_timestamp_local(arg.as_int());
        case ValueKind::Float: return date_from_timestamp_local(float_to_int_saturating(arg.as_float()));
        case ValueKind::String: return date_parse_string(arg.text());
        default:
            return fail("date() accepts no argument, a timestamp, or a date string; received " +
                        std::string(value_type_name(arg)));
    }
}

}  // namespace

CallResult builtin_date(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    return method_text_result(vm, make_date(args), pc);
}

CallResult date_method(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                       std::vector<Value>& args, std::uint64_t pc) {
    // The receiver must already be a Date, the kind this function is registered for.
    return method_text_result(vm, date_call(receiver.as_date(), name, args), pc);
}

void register_date(Registry& r) {
    r.add_module("date", ValueKind::Date, builtin_date, date_method);
}

}  // namespace qv
