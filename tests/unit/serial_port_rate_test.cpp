// Line rates without a termios constant, read back through termios2 (whose
// kernel header cannot meet the C library's <termios.h> in one file).
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/serial_port.h"
#include "pty_pair.h"

namespace qv {
namespace {

TEST(SerialPortRate, CustomAndStandardRatesReachTheDriver) {
    test::PtyPair line;
    ASSERT_TRUE(line.ready());
    const int observer = ::open(line.device_end().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    for (std::uint32_t rate : {250000u, 115200u, 31250u}) {
        SerialSettings settings;
        settings.baud_rate = rate;
        auto opened = SerialPort::open(line.device_end(), settings);
        ASSERT_TRUE(opened) << rate << ": " << opened.error;
        struct termios2 mode {};
        ASSERT_EQ(::ioctl(observer, TCGETS2, &mode), 0);
        EXPECT_EQ(mode.c_ospeed, rate);
        EXPECT_EQ(mode.c_ispeed, rate);
    }
    ::close(observer);
}

}  // namespace
}  // namespace qv
