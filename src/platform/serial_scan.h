// The serial ports present, read from sysfs: every tty class entry backed by
// a device, except the placeholder UARTs that serial drivers register for
// hardware that is not there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace qv {

struct SerialPortEntry {
    std::string port;  // the device file, "/dev/ttyUSB0"
    std::string name;  // USB: product, else manufacturer, else the port; others: the port
    std::string kind;  // "usb", "pci", "bluetooth" or "unknown"
    // USB ports only.
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

// The sysfs tree scans walk: "/sys" unless changed (tests give a fake tree).
std::filesystem::path serial_scan_sysfs_root();
void serial_scan_set_sysfs_root(std::filesystem::path root);

// The ports under `sysfs_root` (the setting when not given), in name order.
SerialOutcome<std::vector<SerialPortEntry>> serial_port_scan();
SerialOutcome<std::vector<SerialPortEntry>> serial_port_scan(const std::filesystem::path& sysfs_root);

}  // namespace qv
