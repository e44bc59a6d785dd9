// The `device` values as scripts reach them: the open configuration, ports
// on socat pseudo-terminal pairs, the per-thread device list, and scans of a
// fake sysfs tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "entry_child_process.h"
#include "lang/chunk.h"
#include "platform/serial_scan.h"
#include "pty_pair.h"
#include "value_test_support.h"
#include "vm/vm.h"

namespace qv {
namespace {

using test_values::A;
using test_values::I;
using test_values::S;

// Shorthand for configuration objects: `O({{"port", S("x")}})` gives an object with that one
// field, and `O({})` an object without fields. The pairs of an initializer list are const, so the
// values are handed on from const references, not moved.
Value O(std::initializer_list<std::pair<std::string_view, Value>> fields) {
    ObjectMap map;
    for (const auto& [key, value] : fields) map.set(key, value);
    return value_object_from_map(std::move(map));
}

// Calls made the way a script makes them: the global, then its methods.
class Script {
public:
    Value module() { return ok(vm_.call_builtin(*chunk_, "device", {}, 0)); }
    // A failed call is recorded with the method's name but does not stop the test, and the caller
    // gets null. Tests whose next steps need a certain kind of value therefore assert that kind
    // first.
    Value call(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        return ok(vm_.call_method(*chunk_, receiver, method, false, std::move(args), 0), method);
    }
    // The counterpart of `call`: success is the test failure here. The empty string returned then
    // also fails the comparison with the expected message, and `error()` is read only from a
    // result that has one.
    std::string error(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        auto result = vm_.call_method(*chunk_, receiver, method, false, std::move(args), 0);
        EXPECT_FALSE(result.ok()) << method << " gave " << (result.ok() ? value_to_string(*result) : "");
        return result.ok() ? std::string() : result.error().message;
    }
    std::string shown(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        return value_to_string(call(receiver, method, std::move(args)));
    }

private:
    // Unwraps a result, noting a failure under the name in `what`. The value is taken out only
    // when there is one, since the expectation alone lets execution continue.
    Value ok(CallResult result, std::string_view what = "device") {
        EXPECT_TRUE(result.ok()) << what << ": " << (result.ok() ? "" : result.error().message);
        return result.ok() ? *result : Value::null();
    }
    // One VM and one chunk serve each call of a `Script`, so values from one call can be passed to
    // the next. A second `Script` has its own pair.
    Vm vm_;
    Ref<Chunk> chunk_ = chunk_new();
};

TEST(DeviceOpen, ConfigurationErrorsComeInReadingOrder) {
    Script script;
    const Value device = script.module();
    EXPECT_EQ(value_to_string(device), "device");
    EXPECT_EQ(value_type_name(device), "Device");
    EXPECT_EQ(script.error(device, "open"), "device.open() requires the configuration object");
    // The message is only a view, which is enough because the table fills it from string literals
    // that outlive the loop.
    struct Case {
        Value config;
        std::string_view message;
    };
    // Entries with two bad fields fix which one is reported: with `baud_rate` 0 and `data_bits`
    // 300 the message is about `baud_rate`. A value can fail at two stages: `data_bits` 300 is
    // already invalid when read, while 9 is read and then refused as unsupported. 4294967296 is
    // 2^32, one more than an unsigned 32-bit number holds.
    const Case cases[] = {
        {O({}), "device.open: missing required field `port`"},
        {O({{"port", S("")}}), "device.open: missing required field `port`"},
        {S("ttyS0"), "device.open: missing required field `port`"},
        {O({{"type", S("")}}), "device.open: missing required field `port`"},
        {O({{"type", S("Serial")}, {"port", S("ttyS0")}}),
         "device.open: unsupported device type `Serial`, currently only `serial` is supported"},
        {O({{"port", S("x")}, {"baud_rate", I(0)}}), "device.open: invalid `baud_rate` value `0`"},
        {O({{"port", S("x")}, {"baud_rate", I(4294967296)}}), "device.open: invalid `baud_rate` value `4294967296`"},
        {O({{"port", S("x")}, {"baud_rate", I(0)}, {"data_bits", I(300)}}),
         "device.open: invalid `baud_rate` value `0`"},
        {O({{"port", S("x")}, {"data_bits", I(300)}}), "device.open: invalid `data_bits` value `300`"},
        {O({{"port", S("x")}, {"data_bits", I(9)}}), "device.open: unsupported serial data_bits `9`"},
        {O({{"port", S("x")}, {"data_bits", I(4)}, {"parity", S("mark")}}),
         "device.open: unsupported serial data_bits `4`"},
        {O({{"port", S("x")}, {"stop_bits", I(0)}}), "device.open: invalid `stop_bits` value `0`"},
        {O({{"port", S("x")}, {"stop_bits", I(3)}}), "device.open: unsupported serial stop_bits `3`"},
        {O({{"port", S("x")}, {"parity", S("Mark")}}), "device.open: unsupported serial parity `Mark`"},
        {O({{"port", S("x")}, {"timeout", I(0)}}), "device.open: invalid `timeout` value `0`"},
        // The timeout is read before the line settings are checked.
        {O({{"port", S("x")}, {"data_bits", I(9)}, {"timeout", I(-5)}}), "device.open: invalid `timeout` value `-5`"},
        // A bare name is a device under /dev; a path is used as it is.
        {O({{"port", S("qv-no-such-port")}}),
         "device.open: failed to open serial port `qv-no-such-port`: No such file or directory (os error 2)"},
        {O({{"port", S("/dev/null")}, {"stop_bits", Value::number(1.5)}, {"parity", S("")}}),
         "device.open: failed to open serial port `/dev/null`: Inappropriate ioctl for device (os error 25)"},
    };
    // The configuration is printed with a mismatch, since the table entries have no names, and the
    // loop goes on to the remaining cases.
    for (const Case& c : cases) EXPECT_EQ(script.error(device, "open", {c.config}), c.message) << value_to_string(c.config);
    EXPECT_EQ(script.error(device, "read"), "device has no method `read`");
}

TEST(DevicePort, ReadsWritesAndCloses) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    ASSERT_GE(line.peer(), 0);
    Script script;
    const Value module = script.module();
    const std::string& port = line.device_end();
    // Upper-case `EVEN` is accepted as a parity and 1.5 as stop bits. The timeout is far larger
    // than in the quiet-line test, because the reads below expect bytes that the peer has just
    // written.
    const Value device = script.call(
        module, "open",
        {O({{"port", S(port)}, {"baud_rate", I(19200)}, {"parity", S("EVEN")}, {"stop_bits", Value::number(1.5)},
            {"timeout", I(5000)}})});
    // A failed open would have come back as null, and nothing after this line makes sense without
    // a device.
    ASSERT_TRUE(device.is(ValueKind::Device));
    EXPECT_EQ(value_to_string(device), "device");

    // `write` answers with the number of bytes, and reading the peer end shows that they really
    // crossed the line.
    EXPECT_EQ(script.shown(device, "write", {S("AB")}), "2");
    EXPECT_EQ(line.peer_read(2), "AB");
    // An array is sent as raw bytes, one per item. 0 and 255 are the two ends of the range; 300,
    // further down, lies outside it and is an error.
    EXPECT_EQ(script.shown(device, "write", {A({I(0), I(255)})}), "2");
    // The explicit length is needed: built from the literal alone, the string would end at the
    // leading zero byte and be empty.
    EXPECT_EQ(line.peer_read(2), std::string("\x00\xff", 2));
    // An explicit null is data of length zero, whereas leaving the argument out, as on the next
    // line, is an error.
    EXPECT_EQ(script.shown(device, "write", {Value::null()}), "0");
    EXPECT_EQ(script.error(device, "write"), "serial.write: missing data");
    EXPECT_EQ(script.error(device, "write", {A({I(1), I(300)})}), "serial.write: invalid byte `300`");
    EXPECT_EQ(script.shown(device, "flush"), "true");

    // Text that is not UTF-8 reads as its byte values, or as null.
    line.peer_write("\xff");
    // The byte 0xFF cannot occur in UTF-8, so `read` falls back to an array. `read_text` has no
    // such fallback and gives null for 0xFE below.
    EXPECT_EQ(script.shown(device, "read"), "[255]");
    line.peer_write("\xfe");
    EXPECT_TRUE(script.call(device, "read_text").is_null());
    line.peer_write("ok");
    std::string text;
    // A single read may return only part of what was sent, for example "o" and then "k", so the
    // pieces are joined. The cap of ten reads keeps missing bytes from looping without end.
    for (int i = 0; i < 10 && text.size() < 2; ++i) text += script.shown(device, "read_text");
    EXPECT_EQ(text, "ok");
    line.peer_write("\x01\x02");
    std::string hex;
    // Bytes print as two hex digits each, so the two bytes sent are complete at four characters.
    for (int i = 0; i < 10 && hex.size() < 4; ++i) {
        const Value bytes = script.call(device, "read_bytes");
        ASSERT_TRUE(bytes.is_bytes());
        hex += value_to_string(bytes);
    }
    EXPECT_EQ(hex, "0102");

    // The port is held exclusively: a second open fails even within the same process, and with the
    // same configuration path.
    EXPECT_EQ(script.error(module, "open", {O({{"port", S(port)}})}),
              "device.open: failed to open serial port `" + port + "`: Device or resource busy (os error 16)");
    // One entry only, so the refused open above left nothing behind in the list.
    EXPECT_EQ(script.shown(module, "list"),
              "[{\"type\":\"serial\",\"port\":\"" + port + "\",\"baud_rate\":19200,\"closed\":false}]");
    EXPECT_EQ(script.error(device, "open"), "serial device has no method `open`");

    // Copies share the port: closing one closes all.
    const Value copy = device;
    EXPECT_TRUE(value_equals(copy, device));
    EXPECT_EQ(script.shown(copy, "close"), "true");
    // Closing a port that is already closed succeeds, so scripts may close through each copy they
    // hold.
    EXPECT_EQ(script.shown(device, "close"), "true");
    const std::string closed = "serial port `" + port + "` is already closed";
    // The three reading methods report under the common name `serial.read`, whichever was called.
    EXPECT_EQ(script.error(device, "read"), "serial.read: " + closed);
    EXPECT_EQ(script.error(device, "read_text"), "serial.read: " + closed);
    EXPECT_EQ(script.error(device, "read_bytes"), "serial.read: " + closed);
    EXPECT_EQ(script.error(device, "write", {S("x")}), "serial.write: " + closed);
    // The missing argument is noticed before the closed port, so this message is the same as on an
    // open device.
    EXPECT_EQ(script.error(device, "write"), "serial.write: missing data");
    EXPECT_EQ(script.error(device, "flush"), "serial.flush: " + closed);
    // Closing does not remove the entry. It stays, marked closed, while `device` and `copy` still
    // refer to it.
    EXPECT_EQ(script.shown(module, "list"),
              "[{\"type\":\"serial\",\"port\":\"" + port + "\",\"baud_rate\":19200,\"closed\":true}]");
    // Closed, the port is free for another open.
    const Value reopened = script.call(module, "open", {O({{"port", S(port)}})});
    // Equality follows the opened device and not the port name: same path, yet a different value
    // from the closed one.
    EXPECT_FALSE(value_equals(reopened, device));
}

// Nothing is written to the peer, so each read here runs into the short timeout. That is not an
// error: `read` gives an empty string and `read_bytes` an empty byte value.
TEST(DevicePort, AQuietLineReadsTheEmptyText) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    Script script;
    const Value device =
        script.call(script.module(), "open", {O({{"port", S(line.device_end())}, {"timeout", I(20)}})});
    const Value text = script.call(device, "read");
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(text.text(), "");
    EXPECT_EQ(value_to_string(script.call(device, "read_bytes")), "");
}

TEST(DeviceList, ShowsOnlyThisThreadsDevicesStillHeld) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    Script script;
    const Value module = script.module();
    {
        // Declared in an inner block so that its end drops the only reference without a `close`
        // call.
        const Value device = script.call(module, "open", {O({{"port", S(line.device_end())}})});
        EXPECT_EQ(script.call(module, "list").as_array().items.size(), 1u);
        std::string elsewhere;
        std::thread other([&] {
            // The script is built inside the thread, so its module and list call both belong
            // there. Any device seen would have to come from the outer thread.
            Script fresh;
            elsewhere = fresh.shown(fresh.module(), "list");
        });
        // Joining comes before the check: it makes the string written by the other thread complete
        // and safe to read.
        other.join();
        EXPECT_EQ(elsewhere, "[]");
    }
    // The last reference went: the port is closed and the entry gone.
    EXPECT_EQ(script.shown(module, "list"), "[]");
    // Listing nothing would not prove the port was released. Opening it again does, because a port
    // still held answers with the busy error.
    EXPECT_TRUE(script.call(module, "open", {O({{"port", S(line.device_end())}})}).is(ValueKind::Device));
}

// A sysfs tree with ports of each kind, placeholders, and ttys without a
// device; laid out as the kernel lays out its own.
class FakeSysfs {
public:
    // The two USB ports differ in depth. The device of `ttyUSB0` is a folder below the interface
    // `1-2:1.0`, so the vendor attributes are two levels up; that of `ttyACM0` is the interface
    // itself, one level below them. The second USB device has no `serial` or `product` file, which
    // covers missing attributes.
    FakeSysfs() : root_(test::make_temp_dir()) {
        const std::string pci = "devices/pci0000:00/0000:00:14.0";
        dir(pci, "pci");
        dir(pci + "/usb1/1-2", "usb",
            {{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BI"}, {"manufacturer", "FTDI"},
             {"product", "FT232R USB UART"}});
        dir(pci + "/usb1/1-2/1-2:1.0", "usb");
        dir(pci + "/usb1/1-2/1-2:1.0/ttyUSB0", "usb-serial");
        tty("ttyUSB0", pci + "/usb1/1-2/1-2:1.0/ttyUSB0");
        dir(pci + "/usb1/1-3", "usb", {{"idVendor", "2341"}, {"idProduct", "0043"},
                                       {"manufacturer", "Arduino (www.arduino.cc)"}});
        dir(pci + "/usb1/1-3/1-3:1.0", "usb");
        tty("ttyACM0", pci + "/usb1/1-3/1-3:1.0");
        dir("devices/pci0000:00/0000:00:16.3", "pci");
        tty("ttyS4", "devices/pci0000:00/0000:00:16.3", "4");
        dir("devices/pnp0/00:01", "pnp");
        tty("ttyS0", "devices/pnp0/00:01", "4");
        dir("devices/platform/serial8250", "platform");
        tty("ttyS1", "devices/platform/serial8250", "0");  // no UART behind it
        tty("ttyS10", "devices/platform/serial8250", "4");
        dir("devices/virtual/bluetooth/hci0", "bluetooth");
        tty("rfcomm0", "devices/virtual/bluetooth/hci0");
        tty("tty0", "");  // a virtual terminal: no device
    }
    ~FakeSysfs() { std::filesystem::remove_all(root_); }
    const std::filesystem::path& root() const { return root_; }

private:
    // The newline imitates sysfs attributes, so a reader has to strip it; the expected scan text
    // contains none. The temporary stream closes at the end of the statement, which puts the text
    // in the file before a scan looks.
    void write(const std::filesystem::path& file, std::string_view text) { std::ofstream(file) << text << "\n"; }
    // A device folder whose subsystem link names `subsystem`.
    void dir(const std::string& path, const std::string& subsystem,
             std::initializer_list<std::pair<std::string, std::string>> attributes = {}) {
        std::filesystem::create_directories(root_ / path);
        std::filesystem::create_directories(root_ / "bus" / subsystem);
        // Links are relative, as in sysfs: `devices/pnp0/00:01` gets `../../../bus/pnp`. Creating
        // a link that exists throws, so a path may be passed here only once, though a subsystem
        // may repeat.
        std::filesystem::create_directory_symlink(relative(root_ / "bus" / subsystem, root_ / path),
                                                  root_ / path / "subsystem");
        for (const auto& [name, value] : attributes) write(root_ / path / name, value);
    }
    // The tty's own folder below its device, and its class entry.
    void tty(const std::string& name, const std::string& device, const char* type = nullptr) {
        // An empty `device` puts the folder under `devices/virtual/tty` and leaves out the
        // `device` link, which is what sets `tty0` apart from the ports.
        const std::filesystem::path own =
            device.empty() ? root_ / "devices/virtual/tty" / name : root_ / device / "tty" / name;
        std::filesystem::create_directories(own);
        if (!device.empty())
            std::filesystem::create_directory_symlink(relative(root_ / device, own), own / "device");
        write(own / "uevent", "MAJOR=4\nMINOR=64\nDEVNAME=" + name);
        // Without a `type` argument there is no such file; only the `ttyS` entries have one.
        if (type) write(own / "type", type);
        std::filesystem::create_directories(root_ / "class/tty");
        // The starting point is the folder that holds the link, not the link itself, because a
        // relative target is resolved from there. For `tty0` this gives
        // `../../devices/virtual/tty/tty0`.
        std::filesystem::create_directory_symlink(relative(own, root_ / "class/tty"), root_ / "class/tty" / name);
    }
    static std::filesystem::path relative(const std::filesystem::path& target, const std::filesystem::path& from) {
        return std::filesystem::relative(target, from);
    }
    std::filesystem::path root_;
};

// Points scans at a tree for the test's duration.
class ScanRoot {
public:
    explicit ScanRoot(const std::filesystem::path& root) { serial_scan_set_sysfs_root(root); }
    // Runs on an early return from a failed assertion too, so later tests scan the usual place. It
    // sets `/sys` rather than the previous root, so these objects must not be nested.
    ~ScanRoot() { serial_scan_set_sysfs_root("/sys"); }
};

TEST(DeviceScan, ListsThePortsOfTheTreeInNameOrder) {
    FakeSysfs sysfs;
    // Declared after the tree and thus destroyed before it: scans are pointed away before the
    // folders are deleted.
    ScanRoot use(sysfs.root());
    Script script;
    const Value module = script.module();
    // Numbers in names count as numbers: `ttyS4` precedes `ttyS10`, which plain character order
    // would reverse. `name` is the product, else the manufacturer, else the port. The ids are
    // hexadecimal in the tree and decimal here: 2341 becomes 9025 and 0043 becomes 67. Ports on
    // `pnp` and `platform` are of unknown kind, and `ttyS1` and `tty0` are absent.
    const std::string expected =
        "[{\"type\":\"serial\",\"port\":\"/dev/rfcomm0\",\"name\":\"/dev/rfcomm0\",\"kind\":\"bluetooth\","
        "\"serial_number\":\"\",\"manufacturer\":\"\",\"product\":\"\"},"
        "{\"type\":\"serial\",\"port\":\"/dev/ttyACM0\",\"name\":\"Arduino (www.arduino.cc)\",\"kind\":\"usb\","
        "\"vid\":9025,\"pid\":67,\"serial_number\":\"\",\"manufacturer\":\"Arduino (www.arduino.cc)\",\"product\":\"\"},"
        "{\"type\":\"serial\",\"port\":\"/dev/ttyS0\",\"name\":\"/dev/ttyS0\",\"kind\":\"unknown\","
        "\"serial_number\":\"\",\"manufacturer\":\"\",\"product\":\"\"},"
        "{\"type\":\"serial\",\"port\":\"/dev/ttyS4\",\"name\":\"/dev/ttyS4\",\"kind\":\"pci\","
        "\"serial_number\":\"\",\"manufacturer\":\"\",\"product\":\"\"},"
        "{\"type\":\"serial\",\"port\":\"/dev/ttyS10\",\"name\":\"/dev/ttyS10\",\"kind\":\"unknown\","
        "\"serial_number\":\"\",\"manufacturer\":\"\",\"product\":\"\"},"
        "{\"type\":\"serial\",\"port\":\"/dev/ttyUSB0\",\"name\":\"FT232R USB UART\",\"kind\":\"usb\","
        "\"vid\":1027,\"pid\":24577,\"serial_number\":\"A50285BI\",\"manufacturer\":\"FTDI\","
        "\"product\":\"FT232R USB UART\"}]";
    EXPECT_EQ(script.shown(module, "scan"), expected);
    EXPECT_EQ(script.shown(module, "scan", {S("serial")}), expected);
    EXPECT_EQ(script.shown(module, "scan", {S("")}), expected);
    // The argument selects a device type, not the `kind` shown in the entries, so `usb` is refused
    // although ports of that kind are listed.
    EXPECT_EQ(script.error(module, "scan", {S("usb")}),
              "device.scan: unsupported device type `usb`, currently only `serial` is supported");

    EXPECT_EQ(script.shown(module, "exists", {S("/dev/ttyUSB0")}), "true");
    EXPECT_EQ(script.shown(module, "exists", {S("/dev/ttyusb0")}), "false");  // case matters
    EXPECT_EQ(script.shown(module, "exists", {S("/dev/ttyS1")}), "false");    // a placeholder
    EXPECT_EQ(script.shown(module, "exists", {S("/dev/tty0")}), "false");
    EXPECT_EQ(script.shown(module, "exists", {S("")}), "false");
    EXPECT_EQ(script.shown(module, "exists"), "false");
}

TEST(DeviceScan, AFailedScanIsReportedAndAnEmptyNameNeedsNone) {
    ScanRoot use("/nonexistent/qv-sysfs");
    Script script;
    const Value module = script.module();
    const std::string failed = "device.scan: failed to scan serial ports: No such file or directory (os error 2)";
    EXPECT_EQ(script.error(module, "scan"), failed);
    // `exists` relies on a scan and passes its failure on, under the name `device.scan`, instead
    // of answering false.
    EXPECT_EQ(script.error(module, "exists", {S("/dev/ttyS0")}), failed);
    // With the same unreadable root, false instead of the error shows that an empty name is
    // answered without scanning.
    EXPECT_EQ(script.shown(module, "exists", {S("")}), "false");
}

}  // namespace
}  // namespace qv
