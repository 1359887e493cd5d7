// trelk-virtual-board: serves a virtual TRELK board until interrupted.
//
// The first line of standard output is the device path, alone, so that a script can read it
// and hand it to Trelk.open. While standard error is a terminal, a one-line summary of the
// traffic is refreshed there about once a second. While it runs, the board is announced in the
// user's board directory for `trelk list` (docs/virtual-board.md).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "virtual/virtual_board.hpp"

namespace {

// A person at the command line wants time to see the device go and come back.
constexpr std::chrono::seconds CLI_RESTART_DELAY{2};

const char* const USAGE =
    "usage: trelk-virtual-board [--seed N] [--serial N] [--clock-ppm N] [--event-rate R] [--link PATH]\n"
    "                           [--help]\n"
    "\n"
    "Starts a virtual TRELK board on a pseudo-terminal, prints the device path to pass to\n"
    "Trelk.open (first line of standard output) and serves until SIGINT, SIGTERM, SIGHUP or\n"
    "SIGPIPE, removing its device path and its announcement for `trelk list` when it stops.\n"
    "\n"
    "  --seed N      seed of the board's noise and spikes (default 1)\n"
    "  --serial N    the Teensy serial number it reports (default 0xC0FFEE)\n"
    "  --clock-ppm N how far the board's clock is off real time, in parts per million\n"
    "                (-999000 to 999000000; default 0; 200 is a crystal 200 ppm fast)\n"
    "  --event-rate R chip output events per second while a stream is requested\n"
    "                (0 to 1e8; default 1000; 0: as fast as the device carries them)\n"
    "  --link PATH   also publish the device under this symbolic link; refused if anything\n"
    "                exists at PATH. In a directory that others can write to (/tmp), only for\n"
    "                a machine that nobody else uses.\n"
    "                (default: ttyTRELK in a fresh private directory)\n"
    "  --help        show this text\n"
    "\n"
    "Numbers are decimal (a leading 0 does not mean octal) or hexadecimal after 0x.\n";

// Decimal, or hexadecimal after "0x": a serial number written as 010 is ten, as a person means it.
// Signs, spaces and anything after the digits are refused.
std::optional<std::uint64_t> parseNumber(const char* text, std::uint64_t max) {
    if (text == nullptr) return std::nullopt;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    const auto isDigit = [base](char c) {
        return (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    };
    if (*text == '\0') return std::nullopt;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!isDigit(*p)) return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
    return value;
}

std::optional<double> parseReal(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Started with a standard descriptor closed (`<&- >&- 2>&-`, as a service manager or `nohup ... &`
// may do it), the first files the board opens would take those numbers: its banner and status
// line would go into its own pseudo-terminal, read back as requests or taken by the driver as
// replies. Each closed one is pointed at /dev/null before anything else is opened.
bool keepStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, which is `fd`: the ones below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return false;
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return true;
}

// The message, then the usage lines: the whole help after every mistake would push the message
// off a small terminal.
int usageError(const std::string& message) {
    const std::string usage(USAGE);
    const std::size_t synopsis = usage.find("\n\n");
    std::fprintf(stderr, "trelk-virtual-board: %s\n%s\n(trelk-virtual-board --help says what each option takes)\n",
                 message.c_str(), usage.substr(0, synopsis).c_str());
    return 2;
}

std::string humanBytes(std::uint64_t bytes) {
    char text[32];
    if (bytes < 10'000) {
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    } else if (bytes < 10'000'000) {
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (!keepStandardDescriptors()) {
        std::fprintf(stderr, "trelk-virtual-board: cannot open /dev/null: %s\n", std::strerror(errno));
        return 1;
    }
    vboard::BoardOptions options;
    std::optional<double> eventRate;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--seed") {
            const auto n = parseNumber(value, std::numeric_limits<std::uint64_t>::max());
            if (!n) return usageError(std::string("--seed needs a whole number from 0 to 2^64-1 (decimal, or hex after 0x), not '") + (value ? value : "") + "'");
            options.seed = *n;
            ++i;
        } else if (arg == "--serial") {
            const auto n = parseNumber(value, std::numeric_limits<std::uint32_t>::max());
            if (!n) return usageError(std::string("--serial needs a whole number from 0 to 4294967295 (decimal, or hex after 0x), not '") + (value ? value : "") + "'");
            options.serialNumber = static_cast<std::uint32_t>(*n);
            ++i;
        } else if (arg == "--clock-ppm") {
            const auto ppm = parseReal(value);
            if (!ppm || *ppm < -999000.0 || *ppm > 999000000.0) {
                return usageError("--clock-ppm needs a number of parts per million from -999000 to 999000000, such as 200");
            }
            options.clockRate = 1.0 + *ppm * 1e-6;
            ++i;
        } else if (arg == "--event-rate") {
            eventRate = parseReal(value);
            if (!eventRate || *eventRate < 0.0 || *eventRate > 1e8) {
                return usageError("--event-rate needs a number of events per second from 0 to 1e8, such as 20000 "
                                  "(0: as fast as the device carries them)");
            }
            ++i;
        } else if (arg == "--link") {
            if (value == nullptr || *value == '\0') return usageError("--link needs a path");
            options.linkPath = value;
            ++i;
        } else {
            return usageError("unknown argument " + arg);
        }
    }

    options.publish = true;

    // Block the stop signals before the board starts its thread, so that only sigtimedwait
    // below ever takes them and the board always gets to remove its link and its announcement:
    // a closed terminal (SIGHUP) or a reader of our output that went away (SIGPIPE) stop it as
    // SIGTERM does.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stopSignals, signal);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
        std::fprintf(stderr, "trelk-virtual-board: pthread_sigmask: %s\n", std::strerror(rc));
        return 1;
    }

    try {
        vboard::VirtualBoard board(options);
        board.setRestartDelay(CLI_RESTART_DELAY);
        if (eventRate) board.setEventRate(*eventRate);
        std::printf("%s\n", board.path().c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "virtual TRELK board (serial 0x%08" PRIX32 ") at %s; Ctrl-C stops it\n",
                     options.serialNumber, board.path().c_str());
        if (const std::string why = board.publicationError(); !why.empty()) {
            std::fprintf(stderr, "trelk-virtual-board: not announced, so `trelk list` will not show it: %s\n",
                         why.c_str());
        }

        const bool live = ::isatty(STDERR_FILENO) == 1;
        const timespec refresh{1, 0};
        for (;;) {
            const int signal = sigtimedwait(&stopSignals, nullptr, &refresh);
            if (signal > 0) break;
            if (signal < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "\ntrelk-virtual-board: sigtimedwait: %s\n", std::strerror(errno));
                return 1;
            }
            if (const std::string why = board.servingError(); !why.empty()) {
                std::fprintf(stderr, "%strelk-virtual-board: %s\n", live ? "\n" : "", why.c_str());
                return 1;
            }
            if (live) {
                const auto c = board.counters();
                std::fprintf(stderr, "\r%s  requests %" PRIu64 "  in %s  out %s  events %" PRIu64 "\x1b[K",
                             board.present() ? "up  " : "away", c.requests, humanBytes(c.bytesIn).c_str(),
                             humanBytes(c.bytesOut).c_str(), c.eventsSent);
                std::fflush(stderr);
            }
        }
        if (live) std::fputc('\n', stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelk-virtual-board: %s\n", e.what());
        return 1;
    }
    return 0;
}
