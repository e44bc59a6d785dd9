/*
 * Turns a script's configuration object into the bytes of one Modbus request PDU. modbus_build_pdu
 * takes a ready `pdu` as it is, or else resolves the function code and reads the fields that code
 * needs through helpers that check ranges before narrowing. The checked values then go to the PDU
 * builders, which rely on these limits for their one-byte counts. The first bad field ends the
 * build with an error text.
 */
#include "libs/modbus/modbus_request.h"

#include <string>

#include "libs/bytes/bytes_support.h"

namespace qv {
namespace {

std::string invalid_value(std::string_view context, std::string_view field, std::int64_t n) {
    return std::string(context) + ": invalid `" + std::string(field) + "` value `" + std::to_string(n) + "`";
}

Result<ModbusBytes> bytes_field(const Value& value, std::string_view context) {
    auto bytes = value_to_byte_vec(value, context);
    if (!bytes) return fail(std::move(bytes).error());
    const auto view = bytes->bytes();
    return ModbusBytes(view.begin(), view.end());
}

// The function code from a name or a number. A number out of range is
// reported under the field name "value", as scripts have always seen it.
Result<std::uint8_t> function_code(const Value& function, std::string_view context) {
    if (function.is_string()) {
        if (auto code = modbus_function_code(function.text())) return *code;
        return fail(std::string(context) + ": unsupported function `" + std::string(function.text()) + "`");
    }
    const std::int64_t n = value_to_int_lossy(function);
    // Checked on the 64-bit number, since casting first would let 259 pass as code 3.
    if (n < 0 || n > 255) return fail(invalid_value(context, "value", n));
    return static_cast<std::uint8_t>(n);
}

Result<std::uint16_t> quantity_field(const ObjectMap& request, std::uint16_t max, std::string_view context) {
    // Two checks with different messages: 70000 fails here as an invalid value, while 126
    // registers pass here and fail the limit below. A missing quantity means 1.
    auto quantity = modbus_int_field(request, "quantity", 1, 0, 65535, context);
    if (!quantity) return fail(std::move(quantity).error());
    if (*quantity < 1 || *quantity > max)
        return fail(std::string(context) + ": quantity must be in 1..=" + std::to_string(max) + ", current " +
                    std::to_string(*quantity));
    return static_cast<std::uint16_t>(*quantity);
}

// The `values` array of codes 15 and 16: present, an Array, not empty, not
// longer than `max` (`what` names the limit's message).
Result<const ValueItems*> values_field(const ObjectMap& request, std::size_t max, std::string_view what,
                                       std::string_view context) {
    const Value* values = request.find("values");
    if (!values || !values->is_array() || values->as_array().items.empty())
        return fail(std::string(context) + ": values cannot be empty");
    const auto& items = values->as_array().items;
    if (items.size() > max)
        return fail(std::string(context) + ": " + std::string(what) + " values length cannot exceed " +
                    std::to_string(max));
    // Points into the request's own array, so the result is good only while that array lives and
    // is not changed.
    return &items;
}

}  // namespace

Result<std::int64_t> modbus_int_field(const ObjectMap& request, std::string_view field, std::int64_t fallback,
                                      std::int64_t lo, std::int64_t hi, std::string_view context) {
    const Value* value = request.find(field);
    // The fallback applies only when the field is absent and is not range checked; a present value
    // outside lo to hi is an error and is not clamped.
    if (!value) return fallback;
    const std::int64_t n = value_to_int_lossy(*value);
    if (n < lo || n > hi) return fail(invalid_value(context, field, n));
    return n;
}

Result<ModbusBytes> modbus_build_pdu(const ObjectMap& request, std::string_view context) {
    // A `pdu` field overrides everything else: function, address and values are not read, and no
    // limit per code applies.
    if (const Value* pdu = request.find("pdu")) {
        auto bytes = bytes_field(*pdu, context);
        // Tests for emptiness only after a successful conversion; a conversion error leaves
        // through the return below.
        if (bytes && bytes->empty()) return fail(std::string(context) + ": pdu cannot be empty");
        return bytes;
    }
    // `function_code` wins when both fields are present; either may hold a name or a number.
    const Value* function = request.find("function_code");
    if (!function) function = request.find("function");
    if (!function) return fail(std::string(context) + ": missing required field `function_code`");
    auto code = function_code(*function, context);
    if (!code) return fail(std::move(code).error());

    // Called inside the cases that have an address, so a bad address goes unreported for codes
    // that only take `data`. Left out, it is 0.
    auto address = [&]() -> Result<std::uint16_t> {
        auto a = modbus_int_field(request, "address", 0, 0, 65535, context);
        if (!a) return fail(std::move(a).error());
        return static_cast<std::uint16_t>(*a);
    };
    switch (*code) {
        case 1:
        case 2:
        case 3:
        case 4: {
            auto start = address();
            if (!start) return fail(std::move(start).error());
            // Codes 1 and 2 count bits, 3 and 4 registers, so a quantity of 200 is accepted for
            // code 1 and refused for code 3.
            auto quantity = quantity_field(request, *code <= 2 ? kModbusMaxReadBits : kModbusMaxReadRegisters, context);
            if (!quantity) return fail(std::move(quantity).error());
            return modbus_pdu_read(*code, *start, *quantity);
        }
        case 5: {
            auto at = address();
            if (!at) return fail(std::move(at).error());
            const Value* value = request.find("value");
            // A missing value switches the coil off.
            const bool on = value && value_truthy(*value);
            return modbus_pdu_write_single(5, *at, on ? 0xFF00 : 0x0000);
        }
        case 6: {
            auto at = address();
            if (!at) return fail(std::move(at).error());
            auto value = modbus_int_field(request, "value", 0, 0, 65535, context);
            if (!value) return fail(std::move(value).error());
            return modbus_pdu_write_single(6, *at, static_cast<std::uint16_t>(*value));
        }
        case 15: {
            auto at = address();
            if (!at) return fail(std::move(at).error());
            auto values = values_field(request, kModbusMaxWriteCoils, "coil", context);
            if (!values) return fail(std::move(values).error());
            std::vector<bool> coils;
            coils.reserve((*values)->size());
            // Elements are judged by truthiness, so there is no range to fail, unlike the
            // registers of code 16.
            for (const Value& v : **values) coils.push_back(value_truthy(v));
            return modbus_pdu_write_coils(*at, coils);
        }
        case 16: {
            auto at = address();
            if (!at) return fail(std::move(at).error());
            auto values = values_field(request, kModbusMaxWriteRegisters, "register", context);
            if (!values) return fail(std::move(values).error());
            std::vector<std::uint16_t> registers;
            registers.reserve((*values)->size());
            for (const Value& v : **values) {
                const std::int64_t n = value_to_int_lossy(v);
                // One register out of range rejects the whole request, reported under the array's
                // name without its index.
                if (n < 0 || n > 65535) return fail(invalid_value(context, "values", n));
                registers.push_back(static_cast<std::uint16_t>(n));
            }
            return modbus_pdu_write_registers(*at, registers);
        }
        default: {
            const Value* data = request.find("data");
            // Codes without a layout here, such as 7, must bring `data`, though it may be empty:
            // the PDU is then the code byte alone.
            if (!data)
                return fail(std::string(context) + ": unsupported function_code `" + std::to_string(*code) +
                            "` needs data");
            auto bytes = bytes_field(*data, context);
            if (!bytes) return fail(std::move(bytes).error());
            return modbus_pdu_raw(*code, *bytes);
        }
    }
}

}  // namespace qv
