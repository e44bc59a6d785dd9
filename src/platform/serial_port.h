// Serial ports over termios: exclusive open in raw mode with the line
// settings, a bounded wait for the first byte of a read, a bounded write,
// and the count of bytes waiting. Pseudo-terminals work like real ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

enum class SerialParity : std::uint8_t { None, Odd, Even };

struct SerialSettings {
    std::uint32_t baud_rate = 9600;
    std::uint8_t data_bits = 8;  // 5 to 8
    SerialParity parity = SerialParity::None;
    std::uint8_t stop_bits = 1;  // 1 or 2
    // How long a read waits for its first byte and a write for its last.
    std::uint32_t timeout_ms = 1000;
};

// A value or the system's error text.
template <class T>
struct SerialOutcome {
    std::optional<T> value;
    std::string error;

    static SerialOutcome failure(std::string text) { return {std::nullopt, std::move(text)}; }
    explicit operator bool() const noexcept { return value.has_value(); }
};

// An open port; destroying it closes the port.
class SerialPort {
public:
    // Opens the device file at `path` for reading and writing, refusing a port
    // another user holds, with no flow control.
    static SerialOutcome<std::unique_ptr<SerialPort>> open(const std::string& path, const SerialSettings& settings);

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    // Bytes received and not yet read; none when the driver does not tell.
    std::optional<std::size_t> bytes_waiting() const;
    // One read of at most `capacity` bytes: what is waiting, at once, or else
    // what arrives first within the time limit; no bytes when it passes.
    SerialOutcome<std::vector<std::uint8_t>> read(std::size_t capacity);
    // Writes all of `bytes` within the time limit; the count written.
    SerialOutcome<std::size_t> write(std::span<const std::uint8_t> bytes);
    // Waits until everything written has been sent; the error text if any.
    std::optional<std::string> flush();

private:
    SerialPort(int fd, std::uint32_t timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
    int fd_;
    std::uint32_t timeout_ms_;
};

// Sets a rate that has no B-constant of termios (termios2 with BOTHER); an
// errno value on failure, 0 on success.
int serial_set_custom_baud(int fd, std::uint32_t baud_rate);

}  // namespace qv
