// The termios port layer, on socat pseudo-terminal pairs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <termios.h>

#include "platform/serial_port.h"
#include "pty_pair.h"

namespace qv {
namespace {

// Only the time limit differs from the defaults. 50 ms keeps a test short when nothing arrives;
// tests that wait for real traffic pass a larger limit.
SerialSettings quick(std::uint32_t timeout_ms = 50) {
    SerialSettings s;
    s.timeout_ms = timeout_ms;
    return s;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The span borrows the text and copies nothing, so the characters must outlive the call that uses
// it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SerialPort, WritesReachTheFarEndAndItsRepliesAreRead) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    auto opened = SerialPort::open(line.device_end(), quick(5000));
    ASSERT_TRUE(opened) << opened.error;
    SerialPort& port = **opened.value;
    ASSERT_GE(line.peer(), 0);

    // The length is given because a view built from the bare literal would end at the NUL, after 4
    // bytes. The NUL and 0xff show that the line passes bytes through unchanged.
    auto written = port.write(bytes_of(std::string_view("ping\x00\xff", 6)));
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(*written.value, 6u);
    EXPECT_EQ(line.peer_read(6), std::string("ping\x00\xff", 6));
    // flush() returns an optional that holds a value only on failure.
    EXPECT_FALSE(port.flush().has_value());

    // A read waits for the first byte, then takes what has come.
    line.peer_write("pong");
    std::string got;
    // One read may return only part of the reply, such as "po", so up to ten reads are joined
    // until 4 bytes are there.
    for (int i = 0; i < 10 && got.size() < 4; ++i) {
        auto read = port.read(1024);
        ASSERT_TRUE(read) << read.error;
        got += text_of(*read.value);
    }
    EXPECT_EQ(got, "pong");
}

TEST(SerialPort, CountsWaitingBytesAndReadsNoMoreThanAsked) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    auto opened = SerialPort::open(line.device_end(), quick(5000));
    ASSERT_TRUE(opened) << opened.error;
    SerialPort& port = **opened.value;
    line.peer_write("abcdef");
    // The bytes cross the pair asynchronously. This polls for up to 500 x 10 ms = 5 s, counting a
    // failed query as 0 bytes.
    for (int i = 0; i < 500 && port.bytes_waiting().value_or(0) < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(port.bytes_waiting(), 6u);
    // Asking for 4 of the 6 bytes must leave the last 2 waiting for the next read.
    auto first = port.read(4);
    ASSERT_TRUE(first) << first.error;
    EXPECT_EQ(text_of(*first.value), "abcd");
    EXPECT_EQ(port.bytes_waiting(), 2u);
    auto rest = port.read(1024);
    ASSERT_TRUE(rest) << rest.error;
    EXPECT_EQ(text_of(*rest.value), "ef");
}

TEST(SerialPort, AQuietLineReadsNothingWithoutFailing) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    auto opened = SerialPort::open(line.device_end(), quick(20));
    ASSERT_TRUE(opened) << opened.error;
    // Nothing is ever sent, so the 20 ms limit runs out. That gives a successful, empty result,
    // not an error.
    auto read = (*opened.value)->read(1024);
    ASSERT_TRUE(read) << read.error;
    EXPECT_TRUE(read.value->empty());
    EXPECT_EQ((*opened.value)->bytes_waiting(), 0u);
}

TEST(SerialPort, AWriteTheLineCannotTakeFailsAtTheTimeLimit) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    ASSERT_GE(line.peer(), 0);  // open, but never read
    auto opened = SerialPort::open(line.device_end(), quick(100));
    ASSERT_TRUE(opened) << opened.error;
    // 4 MiB is far more than a pseudo-terminal and its relay buffer, so the write stalls while
    // nobody reads the far end.
    const std::string flood(4 << 20, 'x');
    auto written = (*opened.value)->write(bytes_of(flood));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error, "Operation timed out");
}

TEST(SerialPort, AnOpenPortIsNotOpenedTwice) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    auto first = SerialPort::open(line.device_end(), quick());
    ASSERT_TRUE(first) << first.error;
    // The refusal holds even within one process, for as long as `first` owns the port.
    auto second = SerialPort::open(line.device_end(), quick());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error, "Device or resource busy (os error 16)");
    first.value->reset();  // closing releases it
    auto again = SerialPort::open(line.device_end(), quick());
    EXPECT_TRUE(again) << again.error;
}

TEST(SerialPort, OpenFailuresCarryTheSystemText) {
    auto missing = SerialPort::open("/dev/qv-no-such-port", quick());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
    // /dev/null exists and can be opened, but it is not a terminal, so the failure comes from the
    // terminal calls (ENOTTY, 25).
    auto not_a_line = SerialPort::open("/dev/null", quick());
    ASSERT_FALSE(not_a_line);
    EXPECT_EQ(not_a_line.error, "Inappropriate ioctl for device (os error 25)");
}

TEST(SerialPort, LineSettingsAreApplied) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    // A descriptor of our own, opened before the port refuses further opens.
    const int observer = ::open(line.device_end().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    SerialSettings settings = quick();
    settings.baud_rate = 19200;
    settings.stop_bits = 2;
    settings.parity = SerialParity::Odd;
    auto opened = SerialPort::open(line.device_end(), settings);
    ASSERT_TRUE(opened) << opened.error;
    termios mode{};
    // Terminal settings belong to the device, not to a descriptor, so the observer sees what the
    // port has set.
    ASSERT_EQ(::tcgetattr(observer, &mode), 0);
    EXPECT_EQ(::cfgetospeed(&mode), B19200);
    EXPECT_EQ(::cfgetispeed(&mode), B19200);
    EXPECT_TRUE(mode.c_cflag & CSTOPB);
    // CLOCAL makes the line ignore modem control signals such as carrier detect.
    EXPECT_TRUE(mode.c_cflag & CLOCAL);
    EXPECT_FALSE(mode.c_cflag & CRTSCTS);
    // IXON would take bytes 0x11 and 0x13 as flow control, and ICRNL would turn a received 13 into
    // 10; either would damage binary data.
    EXPECT_FALSE(mode.c_iflag & (IXON | IXOFF | ICRNL));
    // ICANON would hold input back until a line ends, ECHO would send it back to the peer, and
    // ISIG would turn a byte such as 0x03 into a signal.
    EXPECT_FALSE(mode.c_lflag & (ICANON | ECHO | ISIG));
    // (Pseudo-terminals always keep 8 data bits and no parity.)
    ::close(observer);
}

}  // namespace
}  // namespace qv
