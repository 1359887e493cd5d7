#pragma once
// A plain client of the virtual board: opens the published path the way a driver opens a serial
// device (character device, exclusive flock, raw termios) and exchanges bytes by hand. It knows
// the packet framing and nothing else; it shares no code with the driver or with the board.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace rawclient {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Generous: the machines are shared and slow.
inline constexpr std::chrono::milliseconds DEADLINE{10'000};

inline int packetType(const Bytes& packet) { return packet.at(0) >> 2; }
inline std::size_t bodyLength(const Bytes& packet) {
    return static_cast<std::size_t>(((packet.at(0) & 3) << 8) | packet.at(1));
}
inline std::uint16_t word(const Bytes& packet, std::size_t i) {
    return static_cast<std::uint16_t>((packet.at(2 + 2 * i) << 8) | packet.at(3 + 2 * i));
}
inline std::size_t words(const Bytes& packet) { return bodyLength(packet) / 2; }

// Polls a condition of the board's state until it holds; false at the deadline.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = DEADLINE) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A request: header for `type` and the body bytes.
inline Bytes request(int type, Bytes body = {}) {
    Bytes packet{static_cast<std::uint8_t>((static_cast<std::size_t>(type) << 2) | (body.size() >> 8)), static_cast<std::uint8_t>(body.size())};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}
inline std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>(v >> 8); }
inline std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v); }

class Client {
public:
    explicit Client(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::system_category(), "stat " + path);
        if (!S_ISCHR(st.st_mode)) throw std::runtime_error(path + " is not a character device");
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::system_category(), "open " + path);
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) fail("flock");
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) fail("tcgetattr");
        initialTermios_ = tio;
        ::cfmakeraw(&tio);
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) fail("tcsetattr");
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    // The settings the device had before this client touched them.
    const termios& initialTermios() const { return initialTermios_; }

    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("write");
            done += static_cast<std::size_t>(n);
        }
    }

    // One read(2) after waiting for data; empty on time-out. Returns what that read delivered
    // (also kept in the framing buffer), so tests can see how bytes were grouped.
    std::optional<Bytes> readOnce(std::chrono::milliseconds timeout = DEADLINE) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready < 0) fail("poll");
        if (ready == 0) return std::nullopt;
        std::uint8_t chunk[8192];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EIO) return Bytes{};  // hung up
        if (n < 0) fail("read");
        Bytes got(chunk, chunk + n);
        buffer_.insert(buffer_.end(), got.begin(), got.end());
        return got;
    }

    // The next complete packet, header included; throws on time-out or hang-up.
    Bytes packet(std::chrono::milliseconds timeout = DEADLINE) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (buffer_.size() >= 2) {
                const std::size_t total = 2 + (((buffer_[0] & 3u) << 8) | buffer_[1]);
                if (buffer_.size() >= total) {
                    Bytes p(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
                    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
                    return p;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("no complete packet before the deadline");
            const auto got = readOnce(left);
            if (got && got->empty()) throw std::runtime_error("the device hung up");
        }
    }

    Bytes exchange(const Bytes& req) {
        send(req);
        return packet();
    }

    // Waits for the device to hang up on us (read returns 0 or EIO); false on time-out.
    bool waitHangUp(std::chrono::milliseconds timeout = DEADLINE) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto got = readOnce(left);
            if (got && got->empty()) return true;
        }
        return false;
    }

    Bytes& buffered() { return buffer_; }

private:
    [[noreturn]] void fail(const char* what) {
        const int e = errno;
        close();
        throw std::system_error(e, std::system_category(), what);
    }

    int fd_ = -1;
    termios initialTermios_{};
    Bytes buffer_;
};

}  // namespace rawclient
