// The module form of Device: opening ports and listing them.
#include "libs/device/device_module.h"

#include <string>

#include "libs/device/device_config.h"
#include "libs/device/device_record.h"
#include "platform/serial_scan.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// Opens in two stages: the configuration is read and checked first, so a bad one fails before the
// port is touched. Configuration errors pass through with their own text, while an open error gets
// the port name put in front.
Result<Value> open_device(const std::vector<Value>& args) {
    if (args.empty()) return fail("device.open() requires the configuration object");
    auto config = device_open_config(args[0]);
    if (!config) return fail(std::move(config).error());
    auto opened = SerialPort::open(device_port_path(config->port), config->settings);
    if (!opened)
        return fail("device.open: failed to open serial port `" + config->port + "`: " + opened.error);
    // The record gets the name the script gave, not the path that was opened, so `list` and later
    // messages show that same name.
    return device_value_opened(std::move(config->port), config->settings.baud_rate, std::move(*opened.value));
}

// Shared by `scan` and `exists`, so a failure in either one carries the `device.scan` prefix.
Result<std::vector<SerialPortEntry>> scan_ports() {
    auto ports = serial_port_scan();
    if (!ports) return fail("device.scan: failed to scan serial ports: " + ports.error);
    return std::move(*ports.value);
}

// Turns one scan entry into a script object. Missing texts become empty strings, so those keys can
// be read without a test, but `vid` and `pid` are left out when unknown, because no integer could
// stand for "not known".
Value port_object(const SerialPortEntry& port) {
    auto text = [](const std::optional<std::string>& t) { return Value::string(t ? *t : std::string()); };
    ObjectMap out;
    out.set("type", Value::string("serial"));
    out.set("port", Value::string(port.port));
    out.set("name", Value::string(port.name));
    out.set("kind", Value::string(port.kind));
    if (port.vid) out.set("vid", Value::integer(*port.vid));
    if (port.pid) out.set("pid", Value::integer(*port.pid));
    out.set("serial_number", text(port.serial_number));
    out.set("manufacturer", text(port.manufacturer));
    out.set("product", text(port.product));
    return value_object_from_map(std::move(out));
}

Result<Value> scan(const std::vector<Value>& args) {
    const std::string type = args.empty() ? std::string() : value_to_string(args[0]);
    // No argument and an empty type both mean serial; any other text is refused before a scan
    // starts.
    if (!type.empty() && type != "serial")
        return fail("device.scan: unsupported device type `" + type + "`, currently only `serial` is supported");
    auto ports = scan_ports();
    if (!ports) return fail(std::move(ports).error());
    std::vector<Value> out;
    out.reserve(ports->size());
    for (const SerialPortEntry& port : *ports) out.push_back(port_object(port));
    return value_array_from(std::move(out));
}

// Lists the devices opened on the calling thread. A closed port stays in the list with `closed`
// true for as long as something still refers to its record.
Value list() {
    std::vector<Value> out;
    for (const auto& device : device_thread_live_devices()) {
        ObjectMap entry;
        entry.set("type", Value::string(device->type));
        entry.set("port", Value::string(device->port));
        entry.set("baud_rate", Value::integer(device->baud_rate));
        entry.set("closed", Value::boolean(device->handle.is_closed()));
        out.push_back(value_object_from_map(std::move(entry)));
    }
    return value_array_from(std::move(out));
}

Result<Value> exists(const std::vector<Value>& args) {
    const std::string port = args.empty() ? std::string() : value_to_string(args[0]);
    // An empty name is answered at once, without a scan that could fail.
    if (port.empty()) return Value::boolean(false);
    auto ports = scan_ports();
    if (!ports) return fail(std::move(ports).error());
    // The name must equal the scanned port text exactly; the mapping that `open` makes through
    // device_port_path is not applied here.
    for (const SerialPortEntry& entry : *ports)
        if (entry.port == port) return Value::boolean(true);
    return Value::boolean(false);
}

}  // namespace

CallResult builtin_device(Vm&, const Chunk&, std::vector<Value>&, std::uint64_t) {
    return Value::module(ValueKind::Device);
}

Result<Value> device_call(const Value& device, std::string_view name, const std::vector<Value>& args) {
    // The record decides the form. An opened port goes wholly to device_port_call, so `open` or
    // `scan` called on a port fails there as an unknown method and never reaches the module's
    // functions below.
    if (DeviceRecord* record = device_record_of(device)) return device_port_call(*record, name, args);
    if (name == "open") return open_device(args);
    if (name == "scan") return scan(args);
    if (name == "list") return list();
    if (name == "exists") return exists(args);
    return fail("device has no method `" + std::string(name) + "`");
}

// device_call reports failures as plain text and knows neither the vm nor the position; this
// wrapper supplies both when the text becomes a CallResult.
CallResult device_module_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                              std::vector<Value>& args, std::uint64_t pc) {
    return method_text_result(vm, device_call(receiver, name, args), pc);
}

void register_device(Registry& r) {
    // The capability is bound to the module here; the functions above make no capability test of
    // their own.
    r.add_module("device", ValueKind::Device, builtin_device, device_module_call, Capability::Device);
}

}  // namespace qv
