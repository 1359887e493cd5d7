#include "trelk/trelkimpl.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "serial/mpmutex.hpp"
#include "serial/process_id.hpp"
#include "trelk/byte_order.hpp"

namespace trelk {

namespace {

// Request structures travel to transmit() as the generic packet they start like.
template <class P>
const Pkt& asPkt(const P& packet) noexcept {
    return reinterpret_cast<const Pkt&>(packet);
}

template <class P>
constexpr std::uint16_t headerFor(P2tPktType type) noexcept {
    return makePktHeader(type, sizeof(P));
}

std::size_t index(DacChannel channel) noexcept { return static_cast<std::size_t>(channel); }
std::size_t index(AdcChannel channel) noexcept { return static_cast<std::size_t>(channel); }
std::uint8_t byteOf(DacChannel channel) noexcept { return static_cast<std::uint8_t>(channel); }
std::uint8_t byteOf(AdcChannel channel) noexcept { return static_cast<std::uint8_t>(channel); }

// Python can build any int as a channel; no such value may index a table or reach a packet.
void requireChannel(DacChannel channel) {
    if (!isValidChannel(channel)) throw std::invalid_argument("DAC channel out of range.");
}
void requireChannel(AdcChannel channel) {
    if (!isValidChannel(channel)) throw std::invalid_argument("ADC channel out of range.");
}

bool isVoltageInput(AdcChannel channel) noexcept { return static_cast<int>(channel) < FIRST_CURRENT_ADC; }

// No answer in time, or no room to write the request in time.
class TimedOut : public std::runtime_error {
public:
    TimedOut() : std::runtime_error("timed out.") {}
};

// How long a request without an awaited answer (an event request) may wait for the board to
// take it.
constexpr std::chrono::seconds RequestWriteTimeout{5};

// A reading of all ones is the board's error marker, never a value.
std::string errorMarkerMessage(const char* operation) {
    return std::string(operation) + "() received the error marker " + std::to_string(RANGED_VALUE_ERROR) +
           " instead of a reading";
}

std::system_error protocolError(const std::string& message) {
    return std::system_error(EIO, std::generic_category(), message);
}

// A system error carrying its message whole (std::system_error would append the code's text again).
class ReceiveError : public std::system_error {
public:
    ReceiveError(std::error_code code, std::string message) : std::system_error(code), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The same error as a new exception object that shares nothing with `error`, not even its message
// text. Each waiting command gets its own, so the exception it catches is created here, handed over
// under the slot's lock and freed on its own thread: nothing of it is released by this thread
// while another one reads it.
std::exception_ptr unsharedCopy(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return std::make_exception_ptr(ReceiveError(e.code(), std::string(e.what())));
    } catch (const std::exception& e) {
        return std::make_exception_ptr(std::runtime_error(std::string(e.what())));
    } catch (...) {
        return std::make_exception_ptr(std::runtime_error("unknown error on the receive thread."));
    }
}

// A packet body shorter than its layout is dropped, never read past its end.
void requireBody(std::size_t bodyLength, std::size_t needed, const char* what) {
    if (bodyLength < needed) {
        throw protocolError(std::string("received a truncated ") + what + " packet (body of " +
                            std::to_string(bodyLength) + " bytes, expected " + std::to_string(needed) + ")");
    }
}

// The duration of an event request or a counter reading in units of `resolution`.
std::uint16_t encodeDuration(float duration_s, float max_s, float resolution_s) {
    if (duration_s > max_s) throw std::invalid_argument("duration greater than the maximum supported.");
    // A negative count would wrap in the 16-bit field; not-a-number has no count at all.
    if (!(duration_s >= 0.0f)) throw std::invalid_argument("duration must not be negative or NaN.");
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(duration_s / resolution_s));
}

// The interval code of an acquisition (1 us units).
std::uint16_t encodeInterval(float interval_s, float resolution_s) {
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(interval_s / resolution_s));
}

// Acquisitions are sized for the most samples a reply can carry.
std::chrono::seconds acquisitionTimeout(std::chrono::seconds base, float interval_s) {
    return base + std::chrono::seconds(static_cast<std::int64_t>(std::ceil(static_cast<float>(MAX_WAVEFORM_VALUES) * interval_s)));
}

}  // namespace

// ================================================================================================
// Trace

void dumpBuffer(std::string_view label, const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    // One formatted line, one write: the receive thread and the caller may trace at the same time,
    // and the stream's own formatting flags are left alone.
    std::string line;
    line.reserve(label.size() + 3 * size + 1);
    line.append(label);
    for (std::size_t i = 0; i < size; ++i) {
        line.push_back(' ');
        line.push_back(kHex[bytes[i] >> 4]);
        line.push_back(kHex[bytes[i] & 0x0F]);
    }
    line.push_back('\n');
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

void dumpBuffer(std::string_view label, const std::vector<std::uint8_t>& bytes) {
    dumpBuffer(label, bytes.data(), bytes.size());
}

// ================================================================================================
// Construction, opening, destruction

TrelkImpl::TrelkImpl(const SessionTiming& timing_) : timing(timing_), timeoutScale(timing_.timeoutScale) {}

namespace {

// Room for the receive-thread handles that a forked child must never join nor destroy: the thread
// does not exist there, and destroying a joinable handle would end the process.
alignas(std::thread) unsigned char orphanedThread[sizeof(std::thread)];

}  // namespace

TrelkImpl::~TrelkImpl() {
    if (inForkedChild()) {
        // Nothing of the parent's session is ours: no request goes out, no lock is taken (the
        // parent's receive thread may have held one when it forked), no thread is joined.
        if (receiveThread.joinable()) new (orphanedThread) std::thread(std::move(receiveThread));
        return;
    }
    const bool wasRunning = running.exchange(false);
    if (receiveThread.joinable()) {
        if (wasRunning) {
            destroying = true;
            // The board's answer wakes the receive thread, which then finds the flag cleared.
            // The write and the wait both end with the firmware-version time-out.
            try {
                PktP2tGetFirmwareVersion request{headerFor<PktP2tGetFirmwareVersion>(P2tPktType::GetFirmwareVersion)};
                (void)exchange(asPkt(request), ReplyKind::FirmwareVersion, scaled(GetFirmwareVersionTimeout), Fence::Skip);
            } catch (...) {
                // Device gone, silent or not reading: the wake-up event below stops the thread all the same.
            }
        }
        wakeup.notify();
        receiveThread.join();
    }
}

namespace {

// The path as it can be read in a message: a NUL byte is shown as \0, nothing is cut.
std::string printablePath(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void TrelkImpl::open(const std::string& device) {
    if (device.find('\0') != std::string::npos) {
        throw std::invalid_argument("device path \"" + printablePath(device) +
                                    "\" contains a NUL byte; pass the path without it.");
    }
    if (!deviceName.empty()) {
        if (device == deviceName) return;
        throw std::runtime_error("another device was already opened for this object.");
    }
    std::string absolute;
    try {
        absolute = device.empty() ? device : std::filesystem::absolute(device).string();
    } catch (const std::filesystem::filesystem_error&) {
        absolute = device;  // no working directory to resolve against: the path as given
    }
    serial.open(absolute);
    deviceName = device;
    devicePath = absolute;
    openedBy = currentProcessId();
    try {
        startReceiveThread();
    } catch (...) {
        deviceName.clear();
        devicePath.clear();
        openedBy = 0;
        serial.close();
        throw;
    }
}

const char* TrelkImpl::getDeviceName() const noexcept {
    return deviceName.empty() ? nullptr : deviceName.c_str();
}

bool TrelkImpl::inForkedChild() const noexcept { return openedBy != 0 && openedBy != currentProcessId(); }

void TrelkImpl::startReceiveThread() {
    // The thread reads until the device has nothing more, then waits in poll() on the device and
    // the wake-up event together; a read that found nothing must not block it.
    serial.setNonBlocking();
    wakeup.clear();
    {
        // A fresh link: nothing earlier can answer on it.
        std::lock_guard lock(routeMutex);
        lineTrusted = true;
        unanswered.clear();
    }
    resyncBefore.store(requestsSent.load());
    running.store(true);
    receiving.store(true);
    outputQueue.setReceiving(true);
    try {
        receiveThread = std::thread([this] { receive(); });
    } catch (...) {
        running.store(false);
        receiving.store(false);
        outputQueue.setReceiving(false);
        throw;
    }
}

void TrelkImpl::stopReceiveThread() noexcept {
    running.store(false);
    wakeup.notify();
    if (receiveThread.joinable()) receiveThread.join();
    wakeup.clear();
}

std::chrono::nanoseconds TrelkImpl::scaled(std::chrono::seconds timeout) const noexcept {
    if (timeoutScale == 1.0) return timeout;
    const double scale = timeoutScale > 0.0 ? timeoutScale : 0.0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout) * scale);
}

// ================================================================================================
// Receive thread

void TrelkImpl::receive() {
    PacketFramer framer;
    try {
        std::uint64_t resyncHandled = resyncBefore.load();
        // A read that filled the whole chunk most likely left more waiting: read on before waiting.
        bool readOn = false;
        while (running.load()) {
            if (const std::uint64_t before = resyncBefore.load(); before != resyncHandled) {
                resyncHandled = before;
                // A command timed out. Bytes held from reads made before any later request went
                // out cannot belong to a later answer; an incomplete packet among them (a header
                // out of step, or a reply that lost a byte) would swallow the next reply.
                framer.keepDropped(debug.load(std::memory_order_relaxed));
                framer.dropStale(before);
                traceDropped(framer);
            }
            if (!readOn && !serial.waitReadable(wakeup)) {
                // Woken by the owner: to stop (the flag is down), or to look at a time-out above.
                if (running.load()) wakeup.clear();
                continue;
            }
            // The labels say how much of a packet the buffer held before this read: nothing, its
            // first header byte, or more.
            const std::size_t heldBefore = framer.held();
            const char* label = heldBefore == 0 ? "Rx90" : heldBefore == 1 ? "Rx97" : "Rx107";
            std::uint8_t* space = framer.space();
            const std::optional<std::size_t> count = serial.readAvailable(space, PacketFramer::kReadSize);
            const auto arrival = std::chrono::steady_clock::now();
            if (!count) {
                readOn = false;
                continue;
            }
            if (*count == 0) {
                // Readable, yet nothing to read: the device is gone.
                markLinkLost(std::make_error_code(std::errc::io_error));
                break;
            }
            readOn = *count == PacketFramer::kReadSize;
            framer.commit(*count, arrival, requestsSent.load());
            const bool tracing = debug.load(std::memory_order_relaxed);
            if (tracing) dumpBuffer(label, framer.heldBytes(), framer.held());
            framer.keepDropped(tracing);
            while (const std::optional<IncomingPacket> packet = framer.next()) {
                // Bytes skipped on the way to this packet are counted and traced before it is
                // handed on: its waiting command may look at both the moment it wakes.
                traceDropped(framer);
                dispatch(*packet);
            }
            traceDropped(framer);
        }
    } catch (const std::system_error& e) {
        markLinkLost(e.code());
    } catch (...) {
        markLinkLost(std::make_error_code(std::errc::io_error));
    }

    // Nobody is left to answer a command that still waits: end its wait now, not at its time-out.
    // Cleared first, so a command that arms its slot after the sweep below refuses at its write.
    receiving.store(false);
    outputQueue.setReceiving(false);
    std::exception_ptr error;
    try {
        throwIfLinkLost();
        throw std::runtime_error("stopped receiving from " + deviceName + ".");
    } catch (...) {
        error = std::current_exception();
    }
    failInFlight(error, true);
}

void TrelkImpl::traceDropped(PacketFramer& framer) {
    droppedBytes.store(framer.droppedBytes(), std::memory_order_relaxed);
    if (!debug.load(std::memory_order_relaxed)) return;
    std::vector<std::uint8_t> dropped;
    framer.takeDropped(dropped);
    if (!dropped.empty()) {
        dumpBuffer("Drop", dropped);
    }
}

void TrelkImpl::handleIncomingBytes(std::vector<std::uint8_t>& bytes) {
    handleIncomingBytes(bytes.data(), bytes.size());
    bytes.clear();
}

void TrelkImpl::handleIncomingBytes(const std::uint8_t* bytes, std::size_t size) {
    const auto arrival = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < size;) {
        done += hookFramer.feed(bytes + done, size - done, arrival, requestsSent.load());
        while (const std::optional<IncomingPacket> packet = hookFramer.next()) dispatch(*packet);
    }
    droppedBytes.store(hookFramer.droppedBytes(), std::memory_order_relaxed);
}

void TrelkImpl::dispatch(const IncomingPacket& packet) noexcept {
    try {
        handleTeensyToPcPacket(packet);
    } catch (...) {
        failInFlight(std::current_exception());
    }
}

void TrelkImpl::handleTeensyToPcPacket(const IncomingPacket& packet) {
    // The framer passes only headers the board can send: every body has its type's length.
    const std::size_t bodyLength = packet.bodyLength();
    switch (packet.type()) {
        case static_cast<std::uint16_t>(T2pPktType::Status):
            requireBody(bodyLength, 1, "status");
            handleTeensyStatus(packet.body[0]);
            break;
        case static_cast<std::uint16_t>(T2pPktType::FirmwareVersion):
            requireBody(bodyLength, 3, "firmware version");
            route(ReplyKind::FirmwareVersion,
                  PktT2pFirmwareVersion{packet.header, packet.body[0], packet.body[1], packet.body[2]});
            break;
        case static_cast<std::uint16_t>(T2pPktType::Reading):
            requireBody(bodyLength, 2, "reading");
            route(ReplyKind::Reading, loadBigEndian16(packet.body));
            break;
        case static_cast<std::uint16_t>(T2pPktType::Waveform):
            handleTeensyWaveform(packet);
            break;
        case static_cast<std::uint16_t>(T2pPktType::AerOutput):
        case static_cast<std::uint16_t>(T2pPktType::AerOutputLast):
            handleTeensyAerOutput(packet);
            break;
        case static_cast<std::uint16_t>(T2pPktType::C2fOutput):
            handleTeensyC2fOutput(packet);
            break;
        case static_cast<std::uint16_t>(T2pPktType::TeensySN):
            requireBody(bodyLength, 4, "serial number");
            route(ReplyKind::SerialNumber, loadBigEndian32(packet.body));
            break;
        default:
            throw protocolError("received unknown packet type " + std::to_string(packet.type()));
    }
}

void TrelkImpl::handleTeensyStatus(std::uint8_t code) {
    const auto status = static_cast<TeensyStatus>(code);
    if (status == TeensyStatus::HardResetImminent) {
        // The board is about to restart, whoever asked: this thread stops after the bytes it
        // already holds. A hard reset that waits for this status reopens the link and starts a
        // new one; any other command in flight learns of it as its status.
        running.store(false);
    }
    route(ReplyKind::Status, status);
}

void TrelkImpl::route(ReplyKind kind, Reply&& reply) {
    std::exception_ptr refusal;
    {
        std::lock_guard lock(routeMutex);
        if (kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber) {
            // The board answers in order, so this is the answer to the oldest request of its kind
            // not yet answered, unless that one's answer was lost; then it answers a later one.
            // It is the command's own only when no earlier request of its kind is left over.
            const auto match = std::find_if(unanswered.begin(), unanswered.end(),
                                            [kind](const Unanswered& u) { return u.kind == kind; });
            if (match == unanswered.end()) return;  // nobody asked: a duplicate or unsolicited
            const bool proven = awaited == kind && match->request == awaitedRequest;
            const bool wanted = proven || (awaited == kind && awaitsAnyAnswer);
            unanswered.erase(unanswered.begin(), match + 1);
            if (proven) {
                // Everything sent before this request has been answered or lost: the line is in step.
                lineTrusted = true;
                unanswered.clear();
            }
            if (wanted) replySlot.fulfil(std::move(reply));
            return;
        }
        if (!lineTrusted || awaited == ReplyKind::None) return;
        if (kind == ReplyKind::Status) {
            const auto status = std::get<TeensyStatus>(reply);
            const auto code = static_cast<int>(status);
            if (awaited != ReplyKind::Reading && awaited != ReplyKind::Waveform) {
                // A refusal answers whatever was asked; any other status answers only a status request.
                if (status == TeensyStatus::UnknownCommand) {
                    refusal = std::make_exception_ptr(protocolError("Teensy received unknown command"));
                } else if (code >= static_cast<int>(TeensyStatus::InvalidBitDepth)) {
                    refusal = std::make_exception_ptr(protocolError("received unknown status " + std::to_string(code)));
                } else if (awaited != ReplyKind::Status) {
                    return;
                }
            }
        } else if (kind != awaited) {
            return;
        }
        unanswered.clear();
        if (refusal) {
            replySlot.fail(std::move(refusal));
        } else {
            replySlot.fulfil(std::move(reply));
        }
    }
}

void TrelkImpl::failInFlight(const std::exception_ptr& error, bool always) noexcept {
    try {
        std::lock_guard lock(routeMutex);
        if (awaited == ReplyKind::None || (!lineTrusted && !always)) return;
        // Its own copy: the exception the command catches is created here and freed on its thread.
        replySlot.fail(unsharedCopy(error));
    } catch (...) {
        // Locking a std::mutex can throw in theory; nothing more can be done on this thread.
    }
}

void TrelkImpl::markLinkLost(std::error_code code, const char* detail) noexcept {
    std::lock_guard lock(lostMutex);
    if (linkLost.load()) return;
    lostError = code;
    try {
        lostDetail = detail;
    } catch (...) {
    }
    linkLost.store(true);
}

void TrelkImpl::throwIfLinkLost() const {
    if (!linkLost.load()) return;
    std::error_code code;
    std::string detail;
    {
        std::lock_guard lock(lostMutex);
        code = lostError;
        detail = lostDetail;
    }
    throw std::system_error(code, "lost the connection to " + deviceName + detail);
}

// ================================================================================================
// Requests

// The one command in flight, from arming to disarming: every way out of a command leaves the
// routing as it found it, except that a request sent (or begun) without an answer makes the line
// untrusted until a fence proves it again.
class TrelkImpl::InFlight {
public:
    InFlight(const TrelkImpl& session, ReplyKind kind, bool anyAnswer) : session_(session) {
        std::lock_guard lock(session_.routeMutex);
        // One command at a time: whatever an earlier one left armed is gone.
        request_ = session_.requestsSent.load() + 1;
        session_.awaited = kind;
        session_.awaitedRequest = request_;
        session_.awaitsAnyAnswer = anyAnswer;
        if (kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber) {
            session_.unanswered.push_back({kind, request_});
        }
        ticket_ = session_.replySlot.arm();
    }
    ~InFlight() {
        std::lock_guard lock(session_.routeMutex);
        session_.awaited = ReplyKind::None;
        session_.awaitsAnyAnswer = false;
        session_.replySlot.disarm();
        if (!settled_) session_.lineTrusted = false;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    ReplySlot<Reply>::Ticket ticket() const noexcept { return ticket_; }
    // The board answered (or the receive thread ended the wait): the line is as trusted as it was.
    void settled() noexcept { settled_ = true; }

private:
    const TrelkImpl& session_;
    std::uint64_t request_ = 0;
    ReplySlot<Reply>::Ticket ticket_ = 0;
    bool settled_ = false;
};

void TrelkImpl::requireUsable() const {
    if (inForkedChild()) {
        throw std::runtime_error(deviceName + " was opened by process " + std::to_string(openedBy) +
                                 "; its forked child " + std::to_string(currentProcessId()) +
                                 " cannot use this session: open the device in the child instead.");
    }
    throwIfLinkLost();
    // Not open: the write of the request fails, as it always has, and nothing else changes.
    if (deviceName.empty()) throw std::system_error(EBADF, std::system_category(), "write");
    // Once the receive thread has stopped on its own (the board announced a restart outside a hard
    // reset), no answer can reach a command any more.
    if (!receiving.load() && !destroying) throw std::runtime_error("stopped receiving from " + deviceName + ".");
}

void TrelkImpl::transmit(const Pkt& packet) const {
    requireUsable();
    try {
        transmit(packet, std::chrono::steady_clock::now() + scaled(RequestWriteTimeout));
    } catch (...) {
        // Perhaps sent in part: what comes back can no longer be matched to what was asked.
        std::lock_guard lock(routeMutex);
        lineTrusted = false;
        throw;
    }
}

void TrelkImpl::transmit(const Pkt& packet, std::chrono::steady_clock::time_point deadline) const {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&packet);
    std::uint16_t header;
    std::memcpy(&header, raw, sizeof header);
    const std::size_t size = getPktSizeFromHeader(header);
    std::array<std::uint8_t, MAX_PKT_LEN + 1> bytes;
    storeBigEndian16(bytes.data(), header);
    std::memcpy(bytes.data() + 2, raw + 2, size - 2);
    if (debug.load(std::memory_order_relaxed)) dumpBuffer("Tx", bytes.data(), size);
    // Counted before the write: bytes the receive thread has read by the time it sees count k-1
    // cannot belong to the answer of request k.
    requestsSent.fetch_add(1);
    try {
        serial.write(bytes.data(), size, deadline);
    } catch (const std::system_error& e) {
        // The board stopped reading: for the command that is its time-out.
        if (e.code() == std::error_code(ETIMEDOUT, std::system_category())) throw TimedOut();
        throw;
    }
}

Reply TrelkImpl::exchange(const Pkt& packet, ReplyKind kind, std::chrono::nanoseconds timeout, Fence fence) const {
    requireUsable();
    if (fence == Fence::IfUntrusted) establishTrust(kind);
    // The write and the wait share the command's time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Armed before the request leaves, so the answer cannot come before its slot.
    InFlight flight(*this, kind, fence == Fence::Skip);
    transmit(packet, deadline);
    std::optional<Reply> reply;
    try {
        reply = replySlot.waitAndDisarm(flight.ticket(), deadline - std::chrono::steady_clock::now());
    } catch (...) {
        flight.settled();
        throw;
    }
    if (!reply) {
        // An incomplete packet held now may be a header out of step, or this answer cut short:
        // the receive thread drops it before the next request's answer can join it. The wake-up
        // makes it look now rather than after its next read.
        resyncBefore.store(requestsSent.load());
        wakeup.notify();
        throw TimedOut();
    }
    flight.settled();
    return std::move(*reply);
}

template <class P>
Reply TrelkImpl::exchange(const P& packet, ReplyKind kind, std::chrono::nanoseconds timeout) const {
    return exchange(asPkt(packet), kind, timeout);
}

void TrelkImpl::establishTrust(ReplyKind kind) const {
    ReplyKind fence;
    {
        std::lock_guard lock(routeMutex);
        if (lineTrusted) return;
        const auto waiting = [this](ReplyKind k) {
            return std::any_of(unanswered.begin(), unanswered.end(), [k](const Unanswered& u) { return u.kind == k; });
        };
        // A request of a kind with nothing left unanswered proves itself: its answer is the first
        // of its kind to come.
        if ((kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber) && !waiting(kind)) return;
        if (!waiting(ReplyKind::FirmwareVersion)) {
            fence = ReplyKind::FirmwareVersion;
        } else if (!waiting(ReplyKind::SerialNumber)) {
            fence = ReplyKind::SerialNumber;
        } else {
            // Both kinds wait. Ask for the kind of the latest: its answer clears, at worst, every
            // request up to that latest one, so the next fence (of the other kind) holds.
            fence = unanswered.back().kind;
        }
    }
    if (fence == ReplyKind::FirmwareVersion) {
        PktP2tGetFirmwareVersion request{headerFor<PktP2tGetFirmwareVersion>(P2tPktType::GetFirmwareVersion)};
        (void)exchange(asPkt(request), fence, scaled(GetFirmwareVersionTimeout), Fence::Skip);
    } else {
        PktP2tGetTeensySN request{headerFor<PktP2tGetTeensySN>(P2tPktType::GetTeensySN)};
        (void)exchange(asPkt(request), fence, scaled(GetTeensySNTimeout), Fence::Skip);
    }
}

TeensyStatus TrelkImpl::statusOf(Reply&& reply) const {
    if (const auto* status = std::get_if<TeensyStatus>(&reply)) return *status;
    throw protocolError("received a reply of the wrong kind");
}

void TrelkImpl::_throwTeensyStatusError(const std::string& operationName, TeensyStatus status) const {
    throw std::runtime_error(operationName + "() received unexpected Teensy error status " +
                             std::to_string(static_cast<int>(status)));
}

// ================================================================================================
// Identity

std::tuple<int, int, int> TrelkImpl::getFirmwareVersion() const {
    PktP2tGetFirmwareVersion request{headerFor<PktP2tGetFirmwareVersion>(P2tPktType::GetFirmwareVersion)};
    try {
        const Reply reply = exchange(request, ReplyKind::FirmwareVersion, scaled(GetFirmwareVersionTimeout));
        const auto& version = std::get<PktT2pFirmwareVersion>(reply);
        return {version.major, version.minor, version.patch};
    } catch (const TimedOut&) {
        // Silence is an answer here: (255, 255, 255). The line is left untrusted all the same.
        return {0xFF, 0xFF, 0xFF};
    }
}

std::uint32_t TrelkImpl::getTeensySN() const {
    PktP2tGetTeensySN request{headerFor<PktP2tGetTeensySN>(P2tPktType::GetTeensySN)};
    return std::get<std::uint32_t>(exchange(request, ReplyKind::SerialNumber, scaled(GetTeensySNTimeout)));
}

// ================================================================================================
// Reset

TeensyStatus TrelkImpl::reset(ResetType type) {
    PktP2tReset request{headerFor<PktP2tReset>(P2tPktType::Reset), static_cast<std::uint8_t>(type)};
    TeensyStatus status;
    switch (type) {
        case ResetType::Soft:
            status = softReset(request);
            break;
        case ResetType::Hard:
            status = hardReset(request);
            break;
        default:
            throw std::invalid_argument("unknown reset type.");
    }
    if (status != TeensyStatus::Success) return status;

    setVoltages.fill(0.0f);
    if (type == ResetType::Hard) voltageWaveform.clear();
    setCurrents.fill(0.0f);
    ledIntensity = 0;
    bitDepth = static_cast<BitDepth>(DEFAULT_BIT_DEPTH);
    return status;
}

TeensyStatus TrelkImpl::softReset(PktP2tReset& request) {
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(ResetTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("softReset", status);
    }
    return TeensyStatus::Success;
}

TeensyStatus TrelkImpl::hardReset(PktP2tReset& request) {
    const std::uint32_t serialBefore = getTeensySN();

    // Held until the restarted board has told its serial number; every way out releases it.
    MultiProcessMutex resetLock(timing.hardResetLockName, timing.hardResetLockRetry);
    std::lock_guard<MultiProcessMutex> guard(resetLock);

    TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(ResetTimeout)));
    switch (status) {
        case TeensyStatus::HardResetImminent:
            // The receive thread cleared `running` itself on this status and ends after the bytes
            // it already holds; the wake-up only makes sure of it.
            stopReceiveThread();
            serial.close();
            std::this_thread::sleep_for(timing.hardResetDelay);
            if (timing.beforeReopen) timing.beforeReopen();
            // The board's streams and its clock did not survive the restart.
            outputQueue.boardRestarted();
            try {
                // Another process may have taken the device meanwhile, and may itself wait for
                // the reset lock held here: the wait for it is bounded.
                serial.open(devicePath, timing.reopenLockTimeout);
                startReceiveThread();
            } catch (const std::system_error& e) {
                serial.close();
                markLinkLost(e.code());
                throw;
            } catch (...) {
                serial.close();
                markLinkLost(std::make_error_code(std::errc::io_error));
                throw;
            }
            status = TeensyStatus::Success;
            break;
        case TeensyStatus::HardResetFailed:
        case TeensyStatus::HardResetNotSupported:
            break;
        case TeensyStatus::Success:
        case TeensyStatus::IncorrectCurrentSwitchRange:
        case TeensyStatus::CurrentCannotBeSet:
        case TeensyStatus::CurrentOutsideSearchRange:
        case TeensyStatus::UnknownCommand:
        case TeensyStatus::AerHandshakeFailed:
        case TeensyStatus::InvalidBitDepth:
        default:
            _throwTeensyStatusError("hardReset", status);
    }

    if (getTeensySN() != serialBefore) {
        // Another board answers on this path. Its receive thread must not outlive the link.
        stopReceiveThread();
        serial.close();
        markLinkLost(std::make_error_code(std::errc::io_error), " (another board answered after the hard reset)");
        _throwTeensyStatusError("hardReset", TeensyStatus::HardResetFailed);
    }
    return status;
}

// ================================================================================================
// Voltage outputs, waveform, LED, bit depth

float TrelkImpl::setVoltage(DacChannel channel, float volts) {
    requireChannel(channel);
    validateVoltage(volts);
    const std::uint16_t code = dacCodeFromVoltage(volts);
    const float quantised = voltageFromDacCode(code);

    PktP2tSetVoltage request{};
    request.header = headerFor<PktP2tSetVoltage>(P2tPktType::SetVoltage);
    request.dacValue = toBigEndian16(code);
    request.dacChannel = byteOf(channel);
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SetVoltageTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("setVoltage", status);
    }
    setVoltages[index(channel)] = quantised;
    return quantised;
}

float TrelkImpl::getSetVoltage(DacChannel channel) const {
    requireChannel(channel);
    return setVoltages[index(channel)];
}

void TrelkImpl::setVoltageWaveform(const std::vector<float>& volts) {
    if (volts.size() > static_cast<std::size_t>(MAX_WAVEFORM_VALUES)) {
        throw std::length_error("attempting to set a waveform with more than the maximum possible number of points.");
    }
    for (const float v : volts) validateVoltage(v);

    const std::size_t n = volts.size();
    PktP2tSetVoltageWaveform request;
    request.header = makePktHeader(P2tPktType::SetVoltageWaveform, 2 + 2 * n);
    for (std::size_t i = 0; i < n; ++i) request.dacValues[i] = toBigEndian16(dacCodeFromVoltage(volts[i]));
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SetVoltageWaveformTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("setVoltageWaveform", status);
    }
    // The record holds exactly the codes that were sent.
    voltageWaveform.resize(n);
    for (std::size_t i = 0; i < n; ++i) voltageWaveform[i] = voltageFromDacCode(fromBigEndian16(request.dacValues[i]));
}

std::vector<float> TrelkImpl::getVoltageWaveform() const { return voltageWaveform; }

void TrelkImpl::setLedIntensity(std::uint8_t intensity) {
    PktP2tSetLedIntensity request{headerFor<PktP2tSetLedIntensity>(P2tPktType::SetLedIntensity), intensity};
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SetLedIntensityTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("setLedIntensity", status);
    }
    ledIntensity = intensity;
}

void TrelkImpl::setBitDepth(BitDepth depth) {
    // The board judges the value; it refuses anything but 10 and 12.
    PktP2tSetBitDepth request{headerFor<PktP2tSetBitDepth>(P2tPktType::SetBitDepth),
                              static_cast<std::uint8_t>(static_cast<int>(depth))};
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SetBitDepthTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("setBitDepth", status);
    }
    bitDepth = depth;
}

// ================================================================================================
// Currents

float TrelkImpl::getMaxCurrent(AdcChannel channel) const {
    requireChannel(channel);
    if (isVoltageInput(channel)) {
        throw std::invalid_argument("attempting to get the maximum current for a voltage channel.");
    }
    return static_cast<float>(MAX_RANGED_VALUE_VALUE * AdcLsb[index(channel)]);
}

float TrelkImpl::setCurrent(AdcChannel adcChannel, DacChannel dacChannel, float amps) {
    requireChannel(adcChannel);
    requireChannel(dacChannel);
    if (isVoltageInput(adcChannel)) {
        throw std::invalid_argument("attempting to set a current on a voltage ADC channel.");
    }
    if (!(amps >= 0.0f)) throw std::invalid_argument("current must not be negative or NaN.");
    float step = static_cast<float>(AdcLsb[index(adcChannel)]);
    const float fullScale = 4095.0f * step;
    if (amps > fullScale) {
        throw std::invalid_argument("attempting to set a current that is outside the range of settable currents for this ADC.");
    }
    auto range = static_cast<std::uint16_t>(CurrentRange::High);
    if (IsSwitchableAdc(adcChannel) && LOW_RANGE_FACTOR * fullScale > amps) {
        range = static_cast<std::uint16_t>(CurrentRange::Low);
        step = LOW_RANGE_FACTOR * step;
    }

    PktP2tSetCurrent request{};
    request.header = headerFor<PktP2tSetCurrent>(P2tPktType::SetCurrent);
    request.dacChannel = byteOf(dacChannel);
    request.adcChannel = byteOf(adcChannel);
    for (;;) {
        const auto count = static_cast<std::uint16_t>(static_cast<std::int32_t>(amps / step) & RANGED_VALUE_VALUE_MASK);
        request.rangedValue = toBigEndian16(static_cast<std::uint16_t>(count | range));
        const Reply reply = exchange(request, ReplyKind::Reading, scaled(SetCurrentTimeout));
        if (const auto* reading = std::get_if<std::uint16_t>(&reply)) {
            if (*reading == RANGED_VALUE_ERROR) throw std::runtime_error(errorMarkerMessage("setCurrent"));
            const float reached = rangedValueToFloat(*reading, adcChannel);
            setCurrents[index(adcChannel)] = reached;
            return reached;
        }
        const TeensyStatus status = std::get<TeensyStatus>(reply);
        switch (status) {
            case TeensyStatus::IncorrectCurrentSwitchRange:
                if (range == static_cast<std::uint16_t>(CurrentRange::Low)) {
                    // The switch stands in the high position: one more try there.
                    range = static_cast<std::uint16_t>(CurrentRange::High);
                    step = static_cast<float>(AdcLsb[index(adcChannel)]);
                    continue;
                }
                throw std::runtime_error("error occurred trying to set current. Incorrect current range set on switch.");
            case TeensyStatus::CurrentCannotBeSet:
                throw std::runtime_error(
                    "error occurred trying to set current. Target current outside range settable with allowable DAC values.");
            case TeensyStatus::CurrentOutsideSearchRange:
                throw std::runtime_error("error occurred trying to set current. Target current outside of search range.");
            case TeensyStatus::Success:
            case TeensyStatus::HardResetFailed:
            case TeensyStatus::UnknownCommand:
            case TeensyStatus::AerHandshakeFailed:
            case TeensyStatus::HardResetImminent:
            case TeensyStatus::HardResetNotSupported:
            case TeensyStatus::InvalidBitDepth:
            default:
                _throwTeensyStatusError("setCurrent", status);
        }
    }
}

float TrelkImpl::getSetCurrent(AdcChannel channel) const {
    requireChannel(channel);
    return setCurrents[index(channel)];
}

// ================================================================================================
// Readings

float TrelkImpl::readVoltage(AdcChannel channel) const {
    requireChannel(channel);
    if (!isVoltageInput(channel)) throw std::invalid_argument("attempting to read a voltage on a current ADC channel.");
    return reqOneReading(channel, ReadVoltageTimeout);
}

float TrelkImpl::readCurrent(AdcChannel channel) const {
    requireChannel(channel);
    if (isVoltageInput(channel)) throw std::invalid_argument("attempting to read a current on a voltage ADC channel.");
    return reqOneReading(channel, ReadCurrentTimeout);
}

float TrelkImpl::reqOneReading(AdcChannel channel, const std::chrono::seconds& timeout) const {
    PktP2tReqOneReading request{headerFor<PktP2tReqOneReading>(P2tPktType::ReqOneReading), byteOf(channel)};
    const Reply reply = exchange(request, ReplyKind::Reading, scaled(timeout));
    if (const auto* status = std::get_if<TeensyStatus>(&reply)) _throwTeensyStatusError("reqOneReading", *status);
    const std::uint16_t reading = std::get<std::uint16_t>(reply);
    if (reading == RANGED_VALUE_ERROR) throw std::runtime_error(errorMarkerMessage("reqOneReading"));
    return rangedValueToFloat(reading, channel);
}

// ================================================================================================
// Acquisitions

namespace {

void checkInterval(float interval_s, float max_s, BitDepth depth, float min10_s, float min12_s) {
    // Every comparison below is false for not-a-number.
    if (std::isnan(interval_s)) throw std::invalid_argument("interval must not be NaN.");
    if (interval_s > max_s) throw std::invalid_argument("interval greater than the maximum supported.");
    if ((depth == BitDepth::BitDepth10 && interval_s < min10_s) ||
        (depth == BitDepth::BitDepth12 && interval_s < min12_s)) {
        throw std::invalid_argument("interval less than the minimum possible in " +
                                    std::to_string(static_cast<int>(depth)) + "-bit mode.");
    }
}

}  // namespace

std::vector<float> TrelkImpl::acquireWaveform(DacChannel output, AdcChannel input, float interval_s) const {
    requireChannel(output);
    requireChannel(input);
    checkInterval(interval_s, MAX_WAVEFORM_DELAY_S, bitDepth, MIN_WAVEFORM_DELAY_10BIT_S, MIN_WAVEFORM_DELAY_12BIT_S);

    PktP2tAcquireWaveform request{};
    request.header = headerFor<PktP2tAcquireWaveform>(P2tPktType::AcquireWaveform);
    request.interval = toBigEndian16(encodeInterval(interval_s, WAVEFORM_DELAY_RESOLUTION_S));
    request.dacChannel = byteOf(output);
    request.adcChannel = byteOf(input);
    return sendPacketAndGetWform(request, acquisitionTimeout(AcqWaveformTimeoutBase, interval_s), input);
}

std::vector<float> TrelkImpl::acquireTransientResponse(DacChannel output, AdcChannel input, float interval_s,
                                                       float stepVolts) const {
    requireChannel(output);
    requireChannel(input);
    checkInterval(interval_s, MAX_TRANS_RESP_DELAY_S, bitDepth, MIN_TRANS_RESP_DELAY_10BIT_S,
                  MIN_TRANS_RESP_DELAY_12BIT_S);
    validateVoltage(stepVolts);

    PktP2tAcquireTransientResponse request{};
    request.header = headerFor<PktP2tAcquireTransientResponse>(P2tPktType::AcquireTransientResponse);
    request.dacValue = toBigEndian16(dacCodeFromVoltage(stepVolts));
    request.interval = toBigEndian16(encodeInterval(interval_s, TRANS_RESP_DELAY_RESOLUTION_S));
    request.dacChannel = byteOf(output);
    request.adcChannel = byteOf(input);
    return sendPacketAndGetWform(request, acquisitionTimeout(AcqTransRespTimeoutBase, interval_s), input);
}

template <class P>
std::vector<float> TrelkImpl::sendPacketAndGetWform(const P& request, const std::chrono::seconds& timeout,
                                                    AdcChannel input) const {
    Reply reply = exchange(request, ReplyKind::Waveform, scaled(timeout));
    if (const auto* status = std::get_if<TeensyStatus>(&reply)) _throwTeensyStatusError("sendPacketAndGetWform", *status);
    const std::vector<std::uint16_t> samples = std::get<std::vector<std::uint16_t>>(std::move(reply));
    if (samples.empty()) throw std::runtime_error("sendPacketAndGetWform() received a waveform without samples");
    std::vector<float> values(samples.size());
    std::transform(samples.begin(), samples.end(), values.begin(),
                   [input](std::uint16_t sample) { return rangedValueToFloat(sample, input); });
    return values;
}

void TrelkImpl::handleTeensyWaveform(const IncomingPacket& packet) {
    const std::size_t n = packet.bodyLength() / 2;
    std::vector<std::uint16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = loadBigEndian16(packet.body + 2 * i);
    route(ReplyKind::Waveform, std::move(samples));
}

// ================================================================================================
// Chip events and counters

void TrelkImpl::sendVorixEvents(const std::vector<vorix::VorixInputEvent>& events) const {
    if (events.size() > static_cast<std::size_t>(MAX_SEND_VORIX_EVENTS)) {
        throw std::length_error("attempting to send more than the maximum number of events.");
    }
    PktP2tSendVorixEvents request;
    request.header = makePktHeader(P2tPktType::SendVorixEvents, 2 + 4 * events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        request.events[i] = toBigEndian32(static_cast<std::uint32_t>(events[i]));
    }
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SendVorixEventsTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("sendVorixEvents", status);
    }
}

void TrelkImpl::requestEvents(float duration_s) {
    const std::uint16_t count = encodeDuration(duration_s, MAX_AER_OP_DURATION_S, AER_OP_DURATION_RESOLUTION_S);
    PktP2tRequestEvents request{headerFor<PktP2tRequestEvents>(P2tPktType::RequestEvents), toBigEndian16(count)};

    // Open before the request leaves, so no packet of this request finds it closed.
    const std::uint64_t ticket = outputQueue.addRequest(std::chrono::steady_clock::now(), count);
    try {
        transmit(asPkt(request));
    } catch (...) {
        outputQueue.withdrawRequest(ticket);
        throw;
    }
}

void TrelkImpl::handleTeensyAerOutput(const IncomingPacket& packet) {
    const std::size_t count = packet.bodyLength() / 2;  // an odd last byte is no word
    const bool last = packet.type() == static_cast<std::uint16_t>(T2pPktType::AerOutputLast);
    const EventQueue::PacketOutcome outcome = outputQueue.addPacket(packet.body, count, last, packet.arrival);
    if (outcome.dropped != 0 && debug.load(std::memory_order_relaxed)) {
        const EventQueue::State state = outputQueue.state();
        const std::string line = "Ev dropped " + std::to_string(outcome.dropped) + " events (" +
                                 std::to_string(state.droppedFull) + " at the queue limit of " +
                                 std::to_string(state.limit) + ", " + std::to_string(state.droppedMemory) +
                                 " for lack of memory, so far)\n";
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cerr.flush();
    }
}

std::vector<VorixOutputEvent> TrelkImpl::readEvents() { return outputQueue.takeAll(); }

void TrelkImpl::readC2fOutput(float duration_s, std::array<std::uint32_t, NUM_C2FS>& counts) const {
    const std::uint16_t count = encodeDuration(duration_s, MAX_C2F_OP_DURATION_S, C2F_OP_DURATION_RESOLUTION_S);
    PktP2tReadC2fOutput request{headerFor<PktP2tReadC2fOutput>(P2tPktType::ReadC2fOutput), toBigEndian16(count)};
    const auto timeout =
        ReqC2fOutputTimeoutBase + std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(duration_s) + 0.5));
    counts = std::get<std::array<std::uint32_t, NUM_C2FS>>(exchange(request, ReplyKind::C2fOutput, scaled(timeout)));
}

void TrelkImpl::handleTeensyC2fOutput(const IncomingPacket& packet) {
    if (packet.bodyLength() / 2 != NUM_C2FS) throw protocolError("received incorrect number of C2F values");
    std::array<std::uint32_t, NUM_C2FS> counts;
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = loadBigEndian16(packet.body + 2 * i);
    route(ReplyKind::C2fOutput, counts);
}

// ================================================================================================
// Internal hooks

void TrelkImpl::testAwait(ReplyKind kind) {
    std::lock_guard lock(routeMutex);
    replySlot.disarm();
    unanswered.clear();
    lineTrusted = true;
    awaited = kind;
    awaitsAnyAnswer = false;
    if (kind == ReplyKind::None) return;
    awaitedRequest = requestsSent.load() + 1;
    if (kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber) unanswered.push_back({kind, awaitedRequest});
    (void)replySlot.arm();
}

void TrelkImpl::testSetAwaitingEvents(bool awaiting) { outputQueue.testSetAwaiting(awaiting); }

}  // namespace trelk
