/*
 * Moves received bytes into a byte value, whose failure becomes a runtime error, or decodes them
 * leniently into a string.
 */
#include "vm/event_payload.h"

#include "vm/bytes_support.h"

namespace qv {

CallResult event_payload_value(const Vm& vm, std::vector<std::uint8_t> bytes, bool binary) {
    if (binary) {
        auto value = value_from_byte_vec(std::move(bytes));
        if (!value) return fail(vm.runtime_error(std::move(value).error(), 0));
        return std::move(value).value();
    }
    std::string text;
    // U+FFFD takes three bytes in UTF-8, so text may outgrow this reservation.
    text.reserve(bytes.size());
    append_utf8_lossy(text, bytes_as_text(bytes));
    return Value::string(text);
}

}  // namespace qv
