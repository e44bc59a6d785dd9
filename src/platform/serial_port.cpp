#include "platform/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

struct StandardRate {
    std::uint32_t rate;
    speed_t constant;
};

constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> standard_speed(std::uint32_t rate) {
    for (const StandardRate& r : kStandardRates)
        if (r.rate == rate) return r.constant;
    return std::nullopt;
}

tcflag_t character_size(std::uint8_t data_bits) {
    switch (data_bits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

// Raw mode: no echo, no line editing, no translation, no flow control; reads
// return at once (the time limits are ours, through poll).
int apply_line_settings(int fd, const SerialSettings& settings) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return errno;
    ::cfmakeraw(&mode);
    // CIBAUD cleared: the input rate follows the output rate, also after a
    // custom rate left its own input rate behind.
    mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR | CIBAUD);
    mode.c_cflag |= CLOCAL | CREAD | character_size(settings.data_bits);
    if (settings.parity != SerialParity::None) mode.c_cflag |= PARENB;
    if (settings.parity == SerialParity::Odd) mode.c_cflag |= PARODD;
    if (settings.stop_bits == 2) mode.c_cflag |= CSTOPB;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    if (settings.parity != SerialParity::None) mode.c_iflag |= INPCK;
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    const auto speed = standard_speed(settings.baud_rate);
    // A custom rate is set afterwards; until then the port keeps a valid one.
    ::cfsetispeed(&mode, speed.value_or(B38400));
    ::cfsetospeed(&mode, speed.value_or(B38400));
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) return errno;
    if (!speed) return serial_set_custom_baud(fd, settings.baud_rate);
    return 0;
}

// Milliseconds left until `deadline`, capped to what poll takes.
int poll_budget(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// Waits for `events` on `fd` until `deadline`: the revents, 0 when the time
// passed, or -errno.
int wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int budget = poll_budget(deadline);
        const int ready = ::poll(&p, 1, budget);
        if (ready > 0) return p.revents;
        if (ready < 0 && errno != EINTR) return -errno;
        if (ready == 0 && Clock::now() >= deadline) return 0;
    }
}

constexpr short kHangup = POLLERR | POLLHUP | POLLNVAL;

}  // namespace

SerialOutcome<std::unique_ptr<SerialPort>> SerialPort::open(const std::string& path, const SerialSettings& settings) {
    using Outcome = SerialOutcome<std::unique_ptr<SerialPort>>;
    // Non-blocking, so that opening does not wait for a carrier and reads
    // and writes never block past our own time limits.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Outcome::failure(os_error_text(errno));
    auto refuse = [fd](int err) {
        ::close(fd);
        return Outcome::failure(os_error_text(err));
    };
    if (!::isatty(fd)) return refuse(ENOTTY);
    // TIOCEXCL keeps other opens out, but not a privileged user's; the lock
    // also keeps out every other user that takes it (as our own opens do).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(fd, TIOCEXCL) != 0) return refuse(errno);
    if (const int err = apply_line_settings(fd, settings); err != 0) return refuse(err);
    return Outcome{std::unique_ptr<SerialPort>(new SerialPort(fd, settings.timeout_ms)), {}};
}

SerialPort::~SerialPort() {
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
}

std::optional<std::size_t> SerialPort::bytes_waiting() const {
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0 || count < 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

SerialOutcome<std::vector<std::uint8_t>> SerialPort::read(std::size_t capacity) {
    using Outcome = SerialOutcome<std::vector<std::uint8_t>>;
    std::vector<std::uint8_t> buffer(capacity);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    auto take = [&](ssize_t n) {
        buffer.resize(static_cast<std::size_t>(n));
        return Outcome{std::move(buffer), {}};
    };
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) return take(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return Outcome::failure(os_error_text(errno));
        const int revents = wait_for(fd_, POLLIN, deadline);
        if (revents < 0) return Outcome::failure(os_error_text(-revents));
        if (revents == 0) return take(0);  // the time limit passed: no bytes, no error
        const ssize_t m = ::read(fd_, buffer.data(), buffer.size());
        if (m > 0) return take(m);
        if (m < 0 && errno != EAGAIN && errno != EINTR) return Outcome::failure(os_error_text(errno));
        // A hung-up line stays readable without bytes: do not spin on it.
        if (revents & kHangup) return take(0);
    }
}

SerialOutcome<std::size_t> SerialPort::write(std::span<const std::uint8_t> bytes) {
    using Outcome = SerialOutcome<std::size_t>;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return Outcome::failure(os_error_text(errno));
        const int revents = wait_for(fd_, POLLOUT, deadline);
        if (revents < 0) return Outcome::failure(os_error_text(-revents));
        if (revents == 0) return Outcome::failure("Operation timed out");
        if ((revents & kHangup) && !(revents & POLLOUT)) return Outcome::failure(os_error_text(EIO));
    }
    return Outcome{done, {}};
}

std::optional<std::string> SerialPort::flush() {
    while (::tcdrain(fd_) != 0) {
        if (errno != EINTR) return os_error_text(errno);
    }
    return std::nullopt;
}

}  // namespace qv
