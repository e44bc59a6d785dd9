/*
 * Creates the shared record behind an opened port, wraps it in a Device value and remembers it for
 * listing. The value's payload owns the record, while the thread's registry holds a weak entry, so
 * a port's lifetime follows the script's values. Ids come from one counter for the process, but
 * the registry is per thread, so a device is listed only on the thread that opened it.
 */
#include "libs/device/device_record.h"

#include <atomic>

namespace qv {
namespace {

// Starts at 1, which keeps it apart from the 0 of a record without an id. Relaxed order is enough
// because only uniqueness matters.
std::atomic<std::uint64_t> next_device_id{1};

// Weak entries: the list never keeps a device (or its port) alive.
std::vector<std::weak_ptr<DeviceRecord>>& device_thread_registry() {
    thread_local std::vector<std::weak_ptr<DeviceRecord>> registry;
    return registry;
}

}  // namespace

Ref<ServicePayload> DevicePayload::clone() const { return make_ref<DevicePayload>(record); }

bool DevicePayload::equals(const ServicePayload& other) const {
    // The other payload may be of another service, hence the checked cast. Equality means the same
    // record: two openings of one port differ.
    const auto* device = dynamic_cast<const DevicePayload*>(&other);
    return device && device->record == record;
}

DeviceRecord* device_record_of(const Value& device) {
    // The cast is unchecked, so the caller must pass a Device value.
    auto* payload = static_cast<DevicePayload*>(device.as_service());
    return payload ? payload->record.get() : nullptr;
}

Value device_value_opened(std::string port, std::uint32_t baud_rate, std::unique_ptr<SerialPort> serial) {
    auto record = std::make_shared<DeviceRecord>();
    // Copied here because `port` is moved away two lines below.
    record->handle.port_name = port;
    record->handle.port = std::move(serial);
    record->port = std::move(port);
    record->baud_rate = baud_rate;
    record->id = next_device_id.fetch_add(1, std::memory_order_relaxed);
    // Must precede the move in the return, which leaves `record` empty.
    device_thread_registry().push_back(record);
    return Value::service(ValueKind::Device, make_ref<DevicePayload>(std::move(record)));
}

std::vector<std::shared_ptr<DeviceRecord>> device_thread_live_devices() {
    auto& registry = device_thread_registry();
    std::vector<std::shared_ptr<DeviceRecord>> live;
    std::erase_if(registry, [&](const std::weak_ptr<DeviceRecord>& entry) {
        // Locking once both tests the entry and keeps the device alive for the caller.
        auto device = entry.lock();
        if (!device) return true;
        live.push_back(std::move(device));
        return false;
    });
    return live;
}

}  // namespace qv
