// Array methods that call a script function for the elements. Each call
// works on one copy of the element list taken at the start, so a callback
// that changes the array changes neither which elements are visited nor
// their indices; the array itself is passed to the callback.
#include <cstdint>
#include <utility>

#include "vm/methods_array_internal.h"
#include "vm/script_callback.h"

namespace qv::array_methods {

namespace {

Value index_value(std::size_t i) { return Value::integer(static_cast<std::int64_t>(i)); }

// reduce and reduce_right.
CallResult fold(Vm& vm, const Value& self, ScriptCallback& callback, std::vector<Value>& args,
                ValueItems& list, bool from_end, std::uint64_t pc) {
    const std::size_t n = list.size();
    const bool has_initial = args.size() >= 2;
    if (n == 0 && !has_initial)
        return fail(vm.runtime_error(from_end ? "empty array reduce_right() must provide an initial value"
                                              : "empty array reduce() must provide an initial value",
                                     pc));
    Value acc;
    std::size_t remaining = n;  // elements still to visit
    if (has_initial) {
        acc = args[1];
    } else {
        acc = std::move(list[from_end ? n - 1 : 0]);
        --remaining;
    }
    const std::size_t read = callback.arguments_read(4);
    for (std::size_t k = 0; k < remaining; ++k) {
        const std::size_t i = from_end ? remaining - 1 - k : n - remaining + k;
        // (accumulator, element, index, array): the last two only when read.
        if (read <= 2) {
            Value call_args[2] = {std::move(acc), std::move(list[i])};
            if (!callback.call(call_args, 2)) return callback.failure();
        } else {
            Value call_args[4] = {std::move(acc), std::move(list[i]), index_value(i), Value()};
            if (read > 3) call_args[3] = self;
            if (!callback.call(call_args, 4)) return callback.failure();
        }
        acc = std::move(callback.result());
    }
    return acc;
}

}  // namespace

CallResult callback_method(CallbackMethod method, Vm& vm, const Chunk& chunk, const Value& receiver,
                           std::vector<Value>& args, std::uint64_t pc) {
    // Held: the callbacks may drop every other reference to the array.
    const Value self = receiver;
    ScriptCallback callback(vm, chunk, args.empty() ? Value::empty() : args[0], pc);
    ValueItems list = self.as_array().items;
    const std::size_t n = list.size();

    // The element (a copy), its index and the array, the last two only
    // when the callback reads them. Elements the method needs afterwards
    // are copied, the others handed over. The callback's value is then
    // `result`.
    Value& result = callback.result();
    const std::size_t read = callback.arguments_read(3);
    auto visit = [&](std::size_t i, bool keep) {
        if (read <= 1 && i <= UINT32_MAX) [[likely]] {
            // The element alone is read where it lies; one the method needs
            // no more is given up after the call, as its copy would be.
            const std::uint32_t at[1] = {static_cast<std::uint32_t>(i)};
            const bool called = callback.call_at(list.data(), at);
            if (!keep) list[i] = Value();
            return called;
        }
        Value call_args[3] = {keep ? list[i] : std::move(list[i]), Value(), Value()};
        if (read > 1) call_args[1] = index_value(i);
        if (read > 2) call_args[2] = self;
        return callback.call(call_args, 3);
    };

    switch (method) {
        case CallbackMethod::Each:
            for (std::size_t i = 0; i < n; ++i)
                if (!visit(i, false)) return callback.failure();
            return self;
        case CallbackMethod::Find:
        case CallbackMethod::FindIndex:
        case CallbackMethod::FindLast:
        case CallbackMethod::FindLastIndex: {
            const bool backwards = method == CallbackMethod::FindLast || method == CallbackMethod::FindLastIndex;
            const bool want_index = method == CallbackMethod::FindIndex || method == CallbackMethod::FindLastIndex;
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = backwards ? n - 1 - k : k;
                if (!visit(i, !want_index)) return callback.failure();
                if (value_truthy(result)) return want_index ? index_value(i) : std::move(list[i]);
            }
            return want_index ? Value::integer(-1) : Value::empty();
        }
        case CallbackMethod::Every:
        case CallbackMethod::Some: {
            // every stops at the first falsy result, some at the first truthy one.
            const bool stop_on = method == CallbackMethod::Some;
            for (std::size_t i = 0; i < n; ++i) {
                if (!visit(i, false)) return callback.failure();
                if (value_truthy(result) == stop_on) return Value::boolean(stop_on);
            }
            return Value::boolean(!stop_on);
        }
        case CallbackMethod::Map:
        case CallbackMethod::Filter:
        case CallbackMethod::FlatMap: {
            ValueItems out;
            out.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (!visit(i, method == CallbackMethod::Filter)) return callback.failure();
                if (method == CallbackMethod::Map) out.push_back(std::move(result));
                else if (method == CallbackMethod::FlatMap) flatten_into(out, result, 1);
                else if (value_truthy(result)) out.push_back(std::move(list[i]));
            }
            return new_array(std::move(out));
        }
        case CallbackMethod::Reduce: return fold(vm, self, callback, args, list, false, pc);
        case CallbackMethod::ReduceRight: return fold(vm, self, callback, args, list, true, pc);
    }
    return Value::empty();
}

}  // namespace qv::array_methods
