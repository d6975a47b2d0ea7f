/*
 * Turns a transport text into an open descriptor. openTransport splits off the kind before the
 * first colon and hands the rest to the opener of that kind, which holds its descriptor in a
 * UniqueFd until nothing more can fail and then releases it to the caller. Failures go through
 * fail, which takes its detail from errno, so errno has to be set or zeroed before it. The
 * time-out from linkTimeoutMs also bounds the connects made here.
 */
#include "Transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <emd_base/UniqueFd.h>

namespace emd::bt {
namespace {

// The HCI socket API of Linux (include/net/bluetooth/hci_sock.h).
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoHci = 1;
constexpr unsigned short kHciChannelUser = 1;
// Handed to bind as raw memory, so the order and width of the fields must stay those the kernel
// expects.
struct SockaddrHci {
    sa_family_t family;
    unsigned short device;
    unsigned short channel;
};

struct BaudRate {
    int baud;
    speed_t speed;
};
// termios takes B constants and not plain numbers, so a rate missing from this table is refused.
constexpr BaudRate kBaudRates[] = {
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {921600, B921600},   {1000000, B1000000}, {1500000, B1500000},
    {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

// Returns -1 so that an opener can fail in one statement; a zero errno leaves the system's text
// out.
int fail(std::string* error, const std::string& what) {
    *error = what + (errno != 0 ? std::string(": ") + strerror(errno) : std::string());
    return -1;
}

// The whole text must be a decimal number. strtol also accepts a sign, so callers check the range
// themselves.
bool parseNumber(const std::string& text, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *value = strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Connects fd within the link's time-out: a controller that never takes the
// connection (its backlog full, a host that does not answer) fails it with
// ETIMEDOUT instead of holding the caller. The bound stays on the socket,
// whose writes wait on a poll of their own anyway.
bool connectWithin(int fd, const sockaddr* address, socklen_t size) {
    const std::chrono::milliseconds bound(linkTimeoutMs());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
    // Splits the bound for timeval: 2500 ms becomes 2 s and 500000 us.
    const timeval timeout{static_cast<time_t>(seconds.count()),
                          static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(bound - seconds).count())};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) return false;
    if (connect(fd, address, size) == 0) return true;
    // Linux ends a connect at that bound with EAGAIN (Unix) or EINPROGRESS (TCP).
    if (errno == EAGAIN || errno == EINPROGRESS) errno = ETIMEDOUT;
    return false;
}

int openUnix(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At equal size the terminating NUL would no longer fit.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return fail(error, "unix:" + path);
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(error, "socket");
    if (!connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address))) {
        return fail(error, "cannot connect to unix:" + path);
    }
    return fd.release();
}

int openTcp(const std::string& hostPort, std::string* error) {
    // The last colon parts host and port, so a host may hold colons itself: "::1:80" gives "::1"
    // and "80".
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) {
        errno = EINVAL;
        return fail(error, "tcp:" + hostPort + " needs HOST:PORT");
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(hostPort.substr(0, colon).c_str(), hostPort.substr(colon + 1).c_str(), &hints, &found);
    if (lookup != 0) {
        // getaddrinfo reports through its own codes; zeroing errno keeps an unrelated system text
        // out of the message.
        errno = 0;
        return fail(error, "tcp:" + hostPort + ": " + gai_strerror(lookup));
    }
    UniqueFd fd;
    // Tries the addresses in order and stops at the first that connects; a failed one is closed
    // before the next.
    for (addrinfo* at = found; at != nullptr && fd.get() < 0; at = at->ai_next) {
        fd.reset(socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
        if (fd.get() >= 0 && !connectWithin(fd.get(), at->ai_addr, at->ai_addrlen)) fd.reset();
    }
    freeaddrinfo(found);
    return fd.get() >= 0 ? fd.release() : fail(error, "cannot connect to tcp:" + hostPort);
}

int openSerial(const std::string& deviceBaud, int baudOverride, std::string* error) {
    // Without an '@' the position is npos, and substr then takes the whole text as the device.
    const size_t at = deviceBaud.rfind('@');
    const std::string device = deviceBaud.substr(0, at);
    long baud = kDefaultBaud;
    if (at != std::string::npos && !parseNumber(deviceBaud.substr(at + 1), &baud)) {
        errno = EINVAL;
        return fail(error, "serial:" + deviceBaud + ": bad baud");
    }
    if (baudOverride > 0) baud = baudOverride;
    const BaudRate* rate = nullptr;
    for (const BaudRate& known : kBaudRates) {
        if (known.baud == baud) rate = &known;
    }
    if (rate == nullptr) {
        errno = EINVAL;
        return fail(error, "serial:" + device + ": unsupported baud " + std::to_string(baud));
    }
    // O_NOCTTY keeps the UART from becoming the controlling terminal of this process.
    UniqueFd fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return fail(error, "cannot open serial:" + device);
    termios settings{};
    if (tcgetattr(fd.get(), &settings) != 0) return fail(error, "serial:" + device + " is not a terminal");
    cfmakeraw(&settings);
    cfsetispeed(&settings, rate->speed);
    cfsetospeed(&settings, rate->speed);
    if (tcsetattr(fd.get(), TCSANOW, &settings) != 0) return fail(error, "cannot set up serial:" + device);
    // Throws away bytes queued before the new settings were in force.
    tcflush(fd.get(), TCIOFLUSH);
    return fd.release();
}

int openHciUserChannel(const std::string& indexText, std::string* error) {
    long index = 0;
    // The upper bound is what the 16-bit device field can hold; a larger index would be cut to
    // another controller's.
    if (!parseNumber(indexText, &index) || index < 0 || index > 0xffff) {
        errno = EINVAL;
        return fail(error, "hci:" + indexText + ": bad controller index");
    }
    UniqueFd fd(socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtProtoHci));
    if (fd.get() < 0) return fail(error, "HCI socket");
    SockaddrHci address{kAfBluetooth, static_cast<unsigned short>(index), kHciChannelUser};
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return fail(error, "cannot take the user channel of hci" + indexText);
    }
    return fd.release();
}

int openInherited(const std::string& number, std::string* error) {
    long fd = -1;
    if (!parseNumber(number, &fd) || fd < 0) {
        errno = EINVAL;
        return fail(error, "fd:" + number + ": bad descriptor");
    }
    // The caller's descriptor stays open when the copy is closed, but both share one open file and
    // its status flags.
    const int copy = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    return copy >= 0 ? copy : fail(error, "fd:" + number);
}

}  // namespace

std::string configuredTransport() {
    const char* transport = getenv("EMD_BT_TRANSPORT");
    // A variable set to an empty text counts as unset.
    return transport != nullptr && *transport != '\0' ? transport : kDefaultTransport;
}

int linkTimeoutMs() {
    const char* text = getenv("EMD_BT_TIMEOUT_MS");
    // atoi gives 0 for text that is no number, which selects the default just as a negative value
    // does.
    const int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : kDefaultTimeoutMs;
}

int openTransport(const std::string& transport, int baudOverride, std::string* error) {
    errno = 0;
    const size_t colon = transport.find(':');
    const std::string kind = transport.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : transport.substr(colon + 1);
    if (kind == "unix") return openUnix(rest, error);
    if (kind == "tcp") return openTcp(rest, error);
    if (kind == "serial") return openSerial(rest, baudOverride, error);
    if (kind == "hci") return openHciUserChannel(rest, error);
    if (kind == "fd") return openInherited(rest, error);
    errno = EINVAL;
    return fail(error, "unknown transport '" + transport + "'");
}

std::string whyUnsent(const WriteOutcome& outcome, int timeoutMs) {
    using Stop = WriteOutcome::Stop;
    switch (outcome.stop) {
        case Stop::kSent: return "sent";
        case Stop::kTimedOut: return "the peer took nothing more for " + std::to_string(timeoutMs) + " ms";
        case Stop::kWoken: return "closed meanwhile";
        case Stop::kPollFailed:
        case Stop::kWriteFailed: return strerror(outcome.error);
        // No errno comes with this outcome, so it is reported as a broken pipe.
        case Stop::kTookNothing: return strerror(EPIPE);
    }
    return "unknown";
}

}  // namespace emd::bt
