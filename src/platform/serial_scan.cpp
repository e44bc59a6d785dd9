/*
 * Finds the tty class entries of a sysfs tree that have a device behind them and describes each as
 * a SerialPortEntry. The scan resolves the root, walks class/tty and passes each entry to
 * port_entry, which either drops it or fills it from attribute files and from the chain of parent
 * devices. Entries are sorted by class name once all are collected. The default root is
 * process-wide state behind one mutex, and a scan works on its own copy, so the lock is not held
 * while the tree is read.
 */
#include "platform/serial_scan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/os_error.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::mutex& root_lock() {
    static std::mutex lock;
    return lock;
}

// Hands out a reference to the shared path, so root_lock() must be held for as long as the
// reference is used.
fs::path& root_setting() {
    static fs::path root = "/sys";
    return root;
}

// The first line of a sysfs attribute, without trailing white space.
std::optional<std::string> read_attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // A missing file and a file of no bytes both give none, while a file holding just a newline
    // gives an empty string.
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// The whole text must be hexadecimal digits that fit 16 bits: "0403" gives 0x0403, "0x0403" stops
// at the x and gives none, and "12345" is out of range and gives none.
std::optional<std::uint16_t> read_hex16(const fs::path& file) {
    auto text = read_attribute(file);
    if (!text) return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// The device file name the tty announces (DEVNAME), else its class entry name.
std::string device_name(const fs::path& tty_dir) {
    std::ifstream in(tty_dir / "uevent");
    std::string line;
    // The prefix is 8 characters long, so "DEVNAME=ttyUSB0" yields "ttyUSB0"; an empty value is
    // passed over and the class entry name serves instead.
    while (std::getline(in, line))
        if (line.starts_with("DEVNAME=") && line.size() > 8) return line.substr(8);
    return tty_dir.filename().string();
}

// The last component of the link's target names the subsystem. An empty result, for a missing link
// or another subsystem, tells port_entry to try the next parent.
std::string_view kind_of_subsystem(const fs::path& device_dir) {
    std::error_code ec;
    const std::string subsystem = fs::read_symlink(device_dir / "subsystem", ec).filename().string();
    if (ec) return {};
    if (subsystem == "usb" || subsystem == "usb-serial") return "usb";
    if (subsystem == "pci") return "pci";
    if (subsystem == "bluetooth") return "bluetooth";
    return {};
}

// The device and its parents, nearest first, as far as the tree's root.
std::vector<fs::path> device_chain(const fs::path& device, const fs::path& root) {
    std::vector<fs::path> chain;
    // The test against the root compares paths as text, so both must be in canonical form. With
    // root /sys, /sys/devices/a/b gives b, a and devices; a device outside the root is followed up
    // to the top of the file system.
    for (fs::path d = device; d != root && d.has_relative_path(); d = d.parent_path()) {
        chain.push_back(d);
        if (d.parent_path() == d) break;
    }
    return chain;
}

// Ports named like ttyS2 and ttyS10 sort by their numbers.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string_view na = std::string_view(a).substr(i, ei - i);
            const std::string_view nb = std::string_view(b).substr(j, ej - j);
            // Leading zeros are dropped. For a run of zeros alone find_first_not_of gives npos,
            // which min turns into the run's length, so substr yields an empty view instead of
            // throwing.
            const auto ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
            const auto tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros the longer run is the larger number, so "2" sorts before "10"
            // with no conversion that could overflow; runs of equal length compare as text.
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name has run out, and the one with less left comes first: "ttyS" before "ttyS1".
    return a.size() - i < b.size() - j;
}

void fill_usb_identity(SerialPortEntry& entry, const std::vector<fs::path>& chain) {
    for (const fs::path& d : chain) {
        auto vid = read_hex16(d / "idVendor");
        auto pid = read_hex16(d / "idProduct");
        // The ids sit on the USB device, above the interface the tty belongs to. The walk ends at
        // the nearest holder of both, because a hub further up has ids of its own.
        if (!vid || !pid) continue;
        entry.vid = vid;
        entry.pid = pid;
        entry.serial_number = read_attribute(d / "serial");
        entry.manufacturer = read_attribute(d / "manufacturer");
        entry.product = read_attribute(d / "product");
        return;
    }
}

std::optional<SerialPortEntry> port_entry(const fs::path& tty_dir, const fs::path& root) {
    std::error_code ec;
    // Resolving the link gives the device's real place in the tree, which lets device_chain reach
    // its parents by cutting path components.
    const fs::path device = fs::canonical(tty_dir / "device", ec);
    if (ec) return std::nullopt;  // a virtual terminal or pseudo-terminal
    // Serial drivers register ports for UARTs that may not exist; those
    // report the type 0 (unknown).
    if (read_attribute(tty_dir / "type") == "0") return std::nullopt;

    SerialPortEntry entry;
    entry.port = "/dev/" + device_name(tty_dir);
    entry.kind = "unknown";
    const auto chain = device_chain(device, root);
    // The nearest known subsystem wins: a USB adapter hangs below a PCI host controller and must
    // come out as "usb", not "pci".
    for (const fs::path& d : chain) {
        if (auto kind = kind_of_subsystem(d); !kind.empty()) {
            entry.kind = kind;
            break;
        }
    }
    entry.name = entry.port;
    if (entry.kind == "usb") {
        fill_usb_identity(entry, chain);
        if (entry.product && !entry.product->empty()) entry.name = *entry.product;
        else if (entry.manufacturer && !entry.manufacturer->empty()) entry.name = *entry.manufacturer;
    }
    return entry;
}

}  // namespace

fs::path serial_scan_sysfs_root() {
    std::lock_guard hold(root_lock());
    return root_setting();
}

void serial_scan_set_sysfs_root(fs::path root) {
    std::lock_guard hold(root_lock());
    root_setting() = std::move(root);
}

SerialOutcome<std::vector<SerialPortEntry>> serial_port_scan() { return serial_port_scan(serial_scan_sysfs_root()); }

SerialOutcome<std::vector<SerialPortEntry>> serial_port_scan(const fs::path& sysfs_root) {
    using Outcome = SerialOutcome<std::vector<SerialPortEntry>>;
    std::error_code ec;
    // Made canonical because port_entry makes device paths canonical too, and device_chain stops
    // only where the two match.
    const fs::path root = fs::canonical(sysfs_root, ec);
    if (ec) return Outcome::failure(os_error_text(ec.value()));
    std::vector<std::pair<std::string, SerialPortEntry>> found;
    for (fs::directory_iterator it(root / "class" / "tty", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (auto entry = port_entry(it->path(), root)) found.emplace_back(it->path().filename().string(), *entry);
    }
    // An error in opening or advancing the iterator ends the loop and lands here, so a partial
    // list is never returned. A folder with no ports is a success with an empty list.
    if (ec) return Outcome::failure(os_error_text(ec.value()));
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return natural_less(a.first, b.first); });
    std::vector<SerialPortEntry> ports;
    ports.reserve(found.size());
    for (auto& [name, entry] : found) ports.push_back(std::move(entry));
    return Outcome{std::move(ports), {}};
}

}  // namespace qv
