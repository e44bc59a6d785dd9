/*
 * Turns the configuration value of `device.open` into checked serial port settings, or the text of
 * the first error found. Fields are read leniently with defaults, tested against wide limits, then
 * against what a serial port supports, and narrowed to their final types last. A separate helper
 * turns the port name into a device path.
 */
#include "libs/device/device_config.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {
namespace {

constexpr std::string_view kOpen = "device.open";

// A field of the configuration object; none when absent (or no object).
const Value* device_config_field(const ObjectMap* config, std::string_view name) {
    // Accepting a null map lets the readers below treat a configuration that is no object like one
    // with no fields.
    return config ? config->find(name) : nullptr;
}

// Display text of a text field; the default when absent or empty.
std::string text_field(const ObjectMap* config, std::string_view name, std::string_view fallback) {
    const Value* value = device_config_field(config, name);
    std::string text = value ? value_to_string(*value) : std::string();
    // An empty text counts as absent. For `port`, whose default is itself empty, this makes both
    // cases the missing-field error.
    return text.empty() ? std::string(fallback) : text;
}

// A lenient integer field in lo..=hi.
Result<std::int64_t> int_field(const ObjectMap* config, std::string_view name, std::int64_t fallback,
                               std::int64_t lo, std::int64_t hi) {
    const Value* value = device_config_field(config, name);
    // The default is returned without a range check, so callers must pass one that is valid.
    if (!value) return fallback;
    const std::int64_t n = value_to_int_lossy(*value);
    if (n < lo || n > hi)
        return fail(std::string(kOpen) + ": invalid `" + std::string(name) + "` value `" + std::to_string(n) + "`");
    return n;
}

std::optional<SerialParity> parity_named(std::string text) {
    // tolower is undefined for negative values, hence the unsigned char. `text` is a copy, so the
    // caller can still quote the original spelling in its error.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "none") return SerialParity::None;
    if (text == "odd") return SerialParity::Odd;
    if (text == "even") return SerialParity::Even;
    return std::nullopt;
}

}  // namespace

Result<DeviceOpenConfig> device_open_config(const Value& config) {
    const ObjectMap* fields = config.is_object() ? &config.as_object().map : nullptr;
    // Compared as written: "Serial" is refused, while the parity names ignore case.
    const std::string type = text_field(fields, "type", "serial");
    if (type != "serial")
        return fail(std::string(kOpen) + ": unsupported device type `" + type +
                    "`, currently only `serial` is supported");
    DeviceOpenConfig out;
    out.port = text_field(fields, "port", "");
    if (out.port.empty()) return fail(std::string(kOpen) + ": missing required field `port`");

    auto baud_rate = int_field(fields, "baud_rate", 9600, 1, 4'294'967'295);
    if (!baud_rate) return fail(std::move(baud_rate).error());
    // The limits here match the one-byte target, and the serial limits follow below. So 300 is
    // reported as an invalid value, but 9 as unsupported data_bits, and only after stop_bits and
    // timeout have passed their own range checks.
    auto data_bits = int_field(fields, "data_bits", 8, 1, 255);
    if (!data_bits) return fail(std::move(data_bits).error());
    auto stop_bits = int_field(fields, "stop_bits", 1, 1, 255);
    if (!stop_bits) return fail(std::move(stop_bits).error());
    const std::string parity_text = text_field(fields, "parity", "none");
    auto timeout = int_field(fields, "timeout", 1000, 1, INT64_MAX);
    if (!timeout) return fail(std::move(timeout).error());

    if (*data_bits < 5 || *data_bits > 8)
        return fail(std::string(kOpen) + ": unsupported serial data_bits `" + std::to_string(*data_bits) + "`");
    if (*stop_bits != 1 && *stop_bits != 2)
        return fail(std::string(kOpen) + ": unsupported serial stop_bits `" + std::to_string(*stop_bits) + "`");
    const auto parity = parity_named(parity_text);
    if (!parity) return fail(std::string(kOpen) + ": unsupported serial parity `" + parity_text + "`");

    out.settings.baud_rate = static_cast<std::uint32_t>(*baud_rate);
    out.settings.data_bits = static_cast<std::uint8_t>(*data_bits);
    out.settings.stop_bits = static_cast<std::uint8_t>(*stop_bits);
    out.settings.parity = *parity;
    // A long timeout is shortened to the maximum instead of refused. The minimum is taken in 64
    // bits before the cast, which would otherwise turn 4294967297 into 1.
    out.settings.timeout_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(*timeout, kDeviceMaxTimeoutMs));
    return out;
}

// A bare name such as "ttyS0" becomes "/dev/ttyS0"; a name starting with '/' is used as it is.
std::string device_port_path(const std::string& port) { return port.starts_with('/') ? port : "/dev/" + port; }

}  // namespace qv
