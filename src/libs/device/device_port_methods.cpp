// The port form of Device: reading, writing, flushing and closing.
#include <algorithm>
#include <string>

#include "libs/device/device_module.h"
#include "libs/device/device_record.h"
#include "libs/bytes/bytes_support.h"

namespace qv {
namespace {

// A read takes what is waiting, up to this much at once...
constexpr std::size_t kReadMax = 65536;
// ...or, when nothing is waiting (or the driver does not say), this much.
constexpr std::size_t kReadIdle = 1024;

// The name comes from the handle, which keeps `port_name` after the port itself is gone, so the
// message can still say which port it was.
std::string already_closed(std::string_view method, const DeviceRecord& device) {
    return "serial." + std::string(method) + ": serial port `" + device.handle.port_name + "` is already closed";
}

// One read: what is waiting at once, else what arrives first within the
// port's time limit; no bytes when it passes.
Result<std::vector<std::uint8_t>> read_once(DeviceRecord& device) {
    // Must come before the dereference below, since a closed handle holds no port. The method is
    // named `read` here for read_bytes and read_text as well.
    if (device.handle.is_closed()) return fail(already_closed("read", device));
    SerialPort& port = *device.handle.port;
    const std::size_t waiting = port.bytes_waiting().value_or(0);
    // With 100 bytes waiting it asks for 100, with 100000 it asks for 65536, and with 0 or an
    // unknown count it asks for 1024. The rest of a larger backlog is left for the next read.
    auto bytes = port.read(waiting == 0 ? kReadIdle : std::min(waiting, kReadMax));
    if (!bytes) return fail("serial.read: failed to read from `" + device.handle.port_name + "`: " + bytes.error);
    return std::move(*bytes.value);
}

Value byte_list(const std::vector<std::uint8_t>& bytes) {
    std::vector<Value> items;
    items.reserve(bytes.size());
    for (std::uint8_t b : bytes) items.push_back(Value::integer(b));
    return value_array_from(std::move(items));
}

// The data is checked before the port, so a bad argument on a closed port reports the argument.
// The result is the count the port says it wrote, which callers should use instead of the length
// they passed.
Result<Value> write(DeviceRecord& device, const std::vector<Value>& args) {
    if (args.empty()) return fail("serial.write: missing data");
    auto data = value_to_byte_vec(args[0], "serial.write");
    if (!data) return fail(std::move(data).error());
    if (device.handle.is_closed()) return fail(already_closed("write", device));
    auto written = device.handle.port->write(data->bytes());
    if (!written) return fail("serial.write: failed to write to `" + device.handle.port_name + "`: " + written.error);
    return Value::integer(static_cast<std::int64_t>(*written.value));
}

Result<Value> flush(DeviceRecord& device) {
    if (device.handle.is_closed()) return fail(already_closed("flush", device));
    // Here a value means failure: flush gives back an error text, or nothing when it succeeded.
    if (auto error = device.handle.port->flush())
        return fail("serial.flush: failed to flush `" + device.handle.port_name + "`: " + *error);
    return Value::boolean(true);
}

}  // namespace

Result<Value> device_port_call(DeviceRecord& device, std::string_view name, const std::vector<Value>& args) {
    if (name == "read") {
        auto bytes = read_once(device);
        if (!bytes) return fail(std::move(bytes).error());
        const std::string_view text = bytes_as_text(*bytes);
        // The return type depends on the data, judged for this one read alone: valid UTF-8 gives a
        // String, anything else a list of integers. A read that ends in 0xC3, the first half of a
        // two-byte character, therefore gives the list.
        return utf8_is_valid(text) ? Value::string(text) : byte_list(*bytes);
    }
    if (name == "read_bytes") {
        auto bytes = read_once(device);
        if (!bytes) return fail(std::move(bytes).error());
        return value_from_byte_vec(std::move(*bytes));
    }
    if (name == "read_text") {
        auto bytes = read_once(device);
        if (!bytes) return fail(std::move(bytes).error());
        const std::string_view text = bytes_as_text(*bytes);
        // Bytes that are not UTF-8 give null, not a failure, so null is distinct from an I/O
        // error. Scripts that need the raw bytes call read_bytes.
        return utf8_is_valid(text) ? Value::string(text) : Value::null();
    }
    if (name == "write") return write(device, args);
    if (name == "flush") return flush(device);
    if (name == "close") {
        // Closing again does no harm and also returns true, because resetting an empty pointer
        // does nothing. The close is seen by every value that shares the record.
        device.handle.close();
        return Value::boolean(true);
    }
    return fail("serial device has no method `" + std::string(name) + "`");
}

}  // namespace qv
