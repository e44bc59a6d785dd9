// The configuration object of `device.open`, read into line settings.
#pragma once

#include <string>

#include "lang/result.h"
#include "lang/value.h"
#include "platform/serial_port.h"

namespace qv {

// Longest time limit a port takes, in milliseconds.
inline constexpr std::uint32_t kDeviceMaxTimeoutMs = 4'294'967'294u;

struct DeviceOpenConfig {
    std::string port;  // as given
    SerialSettings settings;
};

// Reads `type`, `port`, `baud_rate`, `data_bits`, `stop_bits`, `parity` and
// `timeout`, in that order, then checks the line settings; the first failure
// is the message. A value that is not an Object reads as one without fields.
Result<DeviceOpenConfig> device_open_config(const Value& config);

// The device file of a port name: a name starting with "/" is a path
// already; any other is looked up under /dev.
std::string device_port_path(const std::string& port);

}  // namespace qv
