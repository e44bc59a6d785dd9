// An opened device as scripts hold it: the record behind a port-form Device
// value, shared by the value's copies, and the list of the devices each
// script thread has opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lang/value.h"
#include "platform/serial_port.h"

namespace qv {

struct SerialHandle {
    std::string port_name;             // for messages
    std::unique_ptr<SerialPort> port;  // absent once closed

    bool is_closed() const noexcept { return !port; }
    void close() noexcept { port.reset(); }
};

struct DeviceRecord {
    std::string port;  // as the script gave it
    std::string type = "serial";
    SerialHandle handle;
    std::uint64_t id = 0;
    std::uint32_t baud_rate = 0;
};

// The Device payload. The value's copies share this payload; its clones share
// the record. The port closes when the last of them goes.
struct DevicePayload final : ServicePayload {
    explicit DevicePayload(std::shared_ptr<DeviceRecord> r) : record(std::move(r)) {}
    Ref<ServicePayload> clone() const override;
    bool equals(const ServicePayload& other) const override;

    std::shared_ptr<DeviceRecord> record;
};

// The record of a port-form Device value; null for the module form.
DeviceRecord* device_record_of(const Value& device);

// Makes the port-form value for a port just opened: gives it the next
// process-wide id and enters it in this thread's list.
Value device_value_opened(std::string port, std::uint32_t baud_rate, std::unique_ptr<SerialPort> serial);

// This thread's devices still referenced somewhere, in the order they were
// opened; entries of devices that are gone are dropped on the way.
std::vector<std::shared_ptr<DeviceRecord>> device_thread_live_devices();

}  // namespace qv
