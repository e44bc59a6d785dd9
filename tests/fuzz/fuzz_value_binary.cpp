// libFuzzer target: any bytes decode as a call result or fail with a text;
// a decoded value encodes back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extensions/codec/value_binary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto limits = qv::ValueBinaryLimits::with_total(1 << 20);
    const std::span<const std::uint8_t> input(data, size);
    auto outcome = qv::decode_call_result(input, limits);
    if (!outcome) {
        if (outcome.error().empty()) std::abort();
        return 0;
    }
    const qv::Value value = outcome->is_error ? qv::Value::string(outcome->error) : outcome->value;
    auto again = qv::encode_value_binary(value, limits);
    if (!again) std::abort();
    if (again->size() != size - 1 || !std::equal(again->begin(), again->end(), data + 1)) std::abort();
    return 0;
}
