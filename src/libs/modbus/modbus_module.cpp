/*
 * Connects scripts to the Modbus frame code. A call on the module value goes from
 * modbus_module_call to modbus_call, which picks the method by name. The request methods read
 * their settings from a configuration object, build the PDU and return the framed bytes; the parse
 * methods turn bytes into a script object of named fields. Errors travel back as message texts
 * until method_text_result hands the outcome to the VM.
 */
#include "libs/modbus/modbus_module.h"

#include <string>

#include "libs/modbus/modbus_frames.h"
#include "libs/modbus/modbus_request.h"
#include "libs/bytes/bytes_support.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

std::string requires_text(std::string_view context, std::string_view what) {
    return std::string(context) + " requires " + std::string(what);
}

// The first failing check decides the error: object, unit id, PDU, then size. kContext goes along
// to the helpers so that their messages can name the method.
Result<Value> rtu_request(const std::vector<Value>& args) {
    constexpr std::string_view kContext = "modbus.rtu_request";
    if (args.empty() || !args[0].is_object()) return fail(requires_text(kContext, "a configuration object"));
    const ObjectMap& request = args[0].as_object().map;
    // A missing unit_id means 1. The range 0 to 255 is what lets the cast below keep the whole
    // value.
    auto unit = modbus_int_field(request, "unit_id", 1, 0, 255, kContext);
    if (!unit) return fail(std::move(unit).error());
    auto pdu = modbus_build_pdu(request, kContext);
    if (!pdu) return fail(std::move(pdu).error());
    // Three bytes for the unit id and the CRC; checked before the frame is allocated.
    if (auto ok = bytes_check_limit(pdu->size() + 3, kContext); !ok) return fail(std::move(ok).error());
    return value_from_byte_vec(modbus_rtu_frame(static_cast<std::uint8_t>(*unit), *pdu));
}

Result<Value> tcp_request(const std::vector<Value>& args) {
    constexpr std::string_view kContext = "modbus.tcp_request";
    if (args.empty() || !args[0].is_object()) return fail(requires_text(kContext, "a configuration object"));
    const ObjectMap& request = args[0].as_object().map;
    // Both ids are held to 16 bits for the casts below; when left out, the transaction id is 1 and
    // the protocol id 0.
    auto transaction = modbus_int_field(request, "transaction_id", 1, 0, 65535, kContext);
    if (!transaction) return fail(std::move(transaction).error());
    auto protocol = modbus_int_field(request, "protocol_id", 0, 0, 65535, kContext);
    if (!protocol) return fail(std::move(protocol).error());
    auto unit = modbus_int_field(request, "unit_id", 1, 0, 255, kContext);
    if (!unit) return fail(std::move(unit).error());
    auto pdu = modbus_build_pdu(request, kContext);
    if (!pdu) return fail(std::move(pdu).error());
    // The MBAP length counts the unit id as well and has 16 bits.
    if (pdu->size() >= 65535) return fail(std::string(kContext) + ": PDU too large");
    // The MBAP header adds seven bytes, so a 5-byte PDU is checked as 12.
    if (auto ok = bytes_check_limit(pdu->size() + 7, kContext); !ok) return fail(std::move(ok).error());
    return value_from_byte_vec(modbus_tcp_frame(static_cast<std::uint16_t>(*transaction),
                                                static_cast<std::uint16_t>(*protocol),
                                                static_cast<std::uint8_t>(*unit), *pdu));
}

// The bytes of the data argument every parsing method requires.
Result<ModbusBytes> data_argument(const std::vector<Value>& args, std::string_view context) {
    if (args.empty()) return fail(requires_text(context, "a data argument"));
    auto bytes = value_to_byte_vec(args[0], context);
    if (!bytes) return fail(std::move(bytes).error());
    // Copied so that the result owns its bytes after `bytes` goes out of scope.
    const auto view = bytes->bytes();
    return ModbusBytes(view.begin(), view.end());
}

Value int_value(std::int64_t n) { return Value::integer(n); }

// Appends the PDU's fields, in the order scripts read them.
Result<void> put_pdu_fields(ObjectMap& out, ModbusPdu& pdu) {
    out.set("function_code", int_value(pdu.function_code));
    out.set("exception", Value::boolean(pdu.exception));
    // An exception PDU gets this field even when its second byte was absent, then as an empty
    // value, while the optional fields below are set only if decoded.
    if (pdu.exception)
        out.set("exception_code", pdu.exception_code ? int_value(*pdu.exception_code) : Value::empty());
    // Moves the data out, so pdu.data must not be read after this; address, coils and registers
    // were decoded separately and stay intact.
    auto data = value_from_byte_vec(std::move(pdu.data));
    if (!data) return fail(std::move(data).error());
    out.set("data", std::move(*data));
    if (pdu.address) out.set("address", int_value(*pdu.address));
    if (pdu.value) out.set("value", int_value(*pdu.value));
    // The response 03 02 00 2A gives byte_count 2 and registers [42], with no address, value or
    // coils.
    if (pdu.byte_count) out.set("byte_count", int_value(*pdu.byte_count));
    if (pdu.coils) {
        std::vector<Value> coils;
        coils.reserve(pdu.coils->size());
        for (bool c : *pdu.coils) coils.push_back(Value::boolean(c));
        out.set("coils", value_array_from(std::move(coils)));
    }
    if (pdu.registers) {
        std::vector<Value> registers;
        registers.reserve(pdu.registers->size());
        for (std::uint16_t r : *pdu.registers) registers.push_back(int_value(r));
        out.set("registers", value_array_from(std::move(registers)));
    }
    return {};
}

Result<Value> parse_rtu(const std::vector<Value>& args) {
    auto bytes = data_argument(args, "modbus.parse_rtu");
    if (!bytes) return fail(std::move(bytes).error());
    auto frame = modbus_parse_rtu(*bytes);
    if (!frame) return fail(std::move(frame).error());
    ObjectMap out;
    out.set("protocol", Value::string("rtu"));
    out.set("unit_id", int_value(frame->unit_id));
    out.set("crc", int_value(frame->crc));
    out.set("crc_expected", int_value(frame->crc_expected));
    // A wrong CRC still yields an object, so a script has to look at valid_crc before it relies on
    // the other fields.
    out.set("valid_crc", Value::boolean(frame->valid_crc));
    if (auto ok = put_pdu_fields(out, frame->pdu); !ok) return fail(std::move(ok).error());
    return value_object_from_map(std::move(out));
}

Result<Value> parse_tcp(const std::vector<Value>& args) {
    auto bytes = data_argument(args, "modbus.parse_tcp");
    if (!bytes) return fail(std::move(bytes).error());
    // Fails when the frame is shorter than its header announces; surplus bytes only turn
    // valid_length false, and the PDU fields then come from the announced part.
    auto frame = modbus_parse_tcp(*bytes);
    if (!frame) return fail(std::move(frame).error());
    ObjectMap out;
    out.set("protocol", Value::string("tcp"));
    out.set("transaction_id", int_value(frame->transaction_id));
    out.set("protocol_id", int_value(frame->protocol_id));
    out.set("length", int_value(frame->length));
    out.set("valid_length", Value::boolean(frame->valid_length));
    out.set("unit_id", int_value(frame->unit_id));
    if (auto ok = put_pdu_fields(out, frame->pdu); !ok) return fail(std::move(ok).error());
    return value_object_from_map(std::move(out));
}

Result<Value> crc16(const std::vector<Value>& args) {
    auto bytes = data_argument(args, "modbus.crc16");
    if (!bytes) return fail(std::move(bytes).error());
    // The result is a number, not bytes: a script that appends it to a frame itself must put the
    // low byte first. Empty data gives 65535.
    return int_value(modbus_crc16(*bytes));
}

}  // namespace

CallResult builtin_modbus(Vm&, const Chunk&, std::vector<Value>&, std::uint64_t) {
    return Value::module(ValueKind::Modbus);
}

// Arguments are passed on unchecked, since each method tests its own and words its own error.
Result<Value> modbus_call(std::string_view name, const std::vector<Value>& args) {
    if (name == "rtu_request") return rtu_request(args);
    if (name == "tcp_request") return tcp_request(args);
    if (name == "parse_rtu") return parse_rtu(args);
    if (name == "parse_tcp") return parse_tcp(args);
    if (name == "crc16") return crc16(args);
    return fail("modbus has no method `" + std::string(name) + "`");
}

CallResult modbus_module_call(Vm& vm, const Chunk&, const Value&, std::string_view name, std::vector<Value>& args,
                              std::uint64_t pc) {
    return method_text_result(vm, modbus_call(name, args), pc);
}

void register_modbus(Registry& r) {
    r.add_module("modbus", ValueKind::Modbus, builtin_modbus, modbus_module_call);
}

}  // namespace qv
