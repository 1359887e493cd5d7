// The session core: opening and closing, the receive thread with its dispatch of replies and chip
// events, and the exchange of one request for its reply (the fence after a time-out included).
// The commands are in commands.cpp, the identity and resets in reset.cpp, the trace in trace.cpp.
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
#include "trelk/session_parts.hpp"

namespace trelk {

// Every member of the session's slot is compiled here, so the lock analysis checks all of it, not
// only the members the session happens to call.
template class ReplySlot<Reply>;

namespace {

// Held bytes that the line has left alone this long are all there is for now (a packet in transit
// does not pause halfway).
constexpr std::chrono::milliseconds kQuietLine{100};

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

}  // namespace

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
        LockGuard lock(routeMutex);
        lineTrusted = true;
        unanswered.clear();
        updateAcceptedTypes();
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
        // The framer has been told the line went quiet since the last read.
        bool settled = false;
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
            if (!readOn) {
                // While bytes are held, a silence on the line says no more of them are on the way.
                const bool mayGoQuiet = framer.held() != 0 && !settled;
                const auto readiness = serial.waitReadable(wakeup, mayGoQuiet ? kQuietLine : std::chrono::milliseconds(-1));
                if (readiness == TeensySerial::Readiness::Woken) {
                    // Woken by the owner: to stop (the flag is down), or to look at a time-out above.
                    if (running.load()) wakeup.clear();
                    continue;
                }
                if (readiness == TeensySerial::Readiness::Quiet) {
                    settled = true;
                    framer.keepDropped(debug.load(std::memory_order_relaxed));
                    framer.settle();
                    frameAndDispatch(framer);
                    continue;
                }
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
            settled = false;
            framer.commit(*count, arrival, requestsSent.load());
            const bool tracing = debug.load(std::memory_order_relaxed);
            if (tracing) dumpBuffer(label, framer.heldBytes(), framer.held());
            framer.keepDropped(tracing);
            frameAndDispatch(framer);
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

void TrelkImpl::frameAndDispatch(PacketFramer& framer) {
    framer.accept(acceptedTypes.load());
    while (const std::optional<IncomingPacket> packet = framer.next()) {
        // Bytes skipped on the way to this packet are counted and traced before it is handed on:
        // its waiting command may look at both the moment it wakes.
        if (framer.droppedBytes() != droppedBytes.load(std::memory_order_relaxed)) traceDropped(framer);
        dispatch(*packet);
    }
    traceDropped(framer);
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
        hookFramer.accept(acceptedTypes.load());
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
            handleTeensyStatus(packet.body[0], packet.stamp);
            break;
        case static_cast<std::uint16_t>(T2pPktType::FirmwareVersion):
            requireBody(bodyLength, 3, "firmware version");
            route(ReplyKind::FirmwareVersion,
                  PktT2pFirmwareVersion{packet.header, packet.body[0], packet.body[1], packet.body[2]}, packet.stamp);
            break;
        case static_cast<std::uint16_t>(T2pPktType::Reading):
            requireBody(bodyLength, 2, "reading");
            route(ReplyKind::Reading, loadBigEndian16(packet.body), packet.stamp);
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
            route(ReplyKind::SerialNumber, loadBigEndian32(packet.body), packet.stamp);
            break;
        default:
            throw protocolError("received unknown packet type " + std::to_string(packet.type()));
    }
}

void TrelkImpl::handleTeensyStatus(std::uint8_t code, std::uint64_t stamp) {
    const auto status = static_cast<TeensyStatus>(code);
    if (status == TeensyStatus::HardResetImminent) {
        // The board is about to restart, whoever asked: this thread stops after the bytes it
        // already holds. A hard reset that waits for this status reopens the link and starts a
        // new one; any other command in flight learns of it as its status.
        running.store(false);
    }
    route(ReplyKind::Status, status, stamp);
}

void TrelkImpl::route(ReplyKind kind, Reply&& reply, std::uint64_t stamp) {
    std::exception_ptr refusal;
    {
        LockGuard lock(routeMutex);
        // A reply answers a request only when it began after the request went out: bytes read
        // before (left over, or sent unasked) answer nothing that is waited for now.
        if (kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber) {
            // The board answers in order, so this is the answer to the oldest request of its kind
            // not yet answered, unless that one's answer was lost; then it answers a later one.
            // It is the command's own only when no earlier request of its kind is left over.
            const auto match = std::find_if(unanswered.begin(), unanswered.end(),
                                            [kind](const Unanswered& u) { return u.kind == kind; });
            if (match == unanswered.end()) return;  // nobody asked: a duplicate or unsolicited
            if (stamp < match->request) return;     // began before the oldest one asking went out
            const bool proven = awaited == kind && match->request == awaitedRequest;
            const bool wanted = proven || (awaited == kind && awaitsAnyAnswer);
            unanswered.erase(unanswered.begin(), match + 1);
            if (proven) {
                // Everything sent before this request has been answered or lost: the line is in step.
                lineTrusted = true;
                unanswered.clear();
                updateAcceptedTypes();
            }
            if (wanted) replySlot.fulfil(std::move(reply));
            return;
        }
        if (!lineTrusted || awaited == ReplyKind::None || stamp < awaitedRequest) return;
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

void TrelkImpl::updateAcceptedTypes() const {
    using F = PacketFramer;
    auto typeOf = [](T2pPktType type) { return F::typeBit(static_cast<unsigned>(type) >> PKT_HDR_PKT_TYPE_SHIFT); };
    // Always: the events of a stream, and a status (it answers any request the board refuses,
    // and the board announces a restart with one whoever asked).
    std::uint16_t types = kAlwaysAccepted;
    if (!lineTrusted) {
        types = F::kEveryType;
    } else {
        switch (awaited) {
            case ReplyKind::None:
            case ReplyKind::Status: break;
            case ReplyKind::FirmwareVersion: types |= typeOf(T2pPktType::FirmwareVersion); break;
            case ReplyKind::Reading: types |= typeOf(T2pPktType::Reading); break;
            case ReplyKind::Waveform: types |= typeOf(T2pPktType::Waveform); break;
            case ReplyKind::C2fOutput: types |= typeOf(T2pPktType::C2fOutput); break;
            case ReplyKind::SerialNumber: types |= typeOf(T2pPktType::TeensySN); break;
        }
    }
    acceptedTypes.store(types);
}

void TrelkImpl::failInFlight(const std::exception_ptr& error, bool always) noexcept {
    try {
        LockGuard lock(routeMutex);
        if (awaited == ReplyKind::None || (!lineTrusted && !always)) return;
        // Its own copy: the exception the command catches is created here and freed on its thread.
        replySlot.fail(unsharedCopy(error));
    } catch (...) {
        // Locking a std::mutex can throw in theory; nothing more can be done on this thread.
    }
}

void TrelkImpl::markLinkLost(std::error_code code, const char* detail) noexcept {
    LockGuard lock(lostMutex);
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
        LockGuard lock(lostMutex);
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
    InFlight(const TrelkImpl& session, ReplyKind kind, bool anyAnswer) : session_(session) { begin(kind, anyAnswer); }
    ~InFlight() { end(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    ReplySlot<Reply>::Ticket ticket() const noexcept { return ticket_; }
    // The board answered (or the receive thread ended the wait): the line is as trusted as it was.
    void settled() noexcept { settled_ = true; }

private:
    // Apart from the constructor and destructor, whose bodies the lock analysis does not check.
    void begin(ReplyKind kind, bool anyAnswer) EXCLUDES(session_.routeMutex) {
        LockGuard lock(session_.routeMutex);
        // One command at a time: whatever an earlier one left armed is gone.
        request_ = session_.requestsSent.load() + 1;
        session_.awaited = kind;
        session_.awaitedRequest = request_;
        session_.awaitsAnyAnswer = anyAnswer;
        if (kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber) {
            session_.unanswered.push_back({kind, request_});
        }
        ticket_ = session_.replySlot.arm();
        session_.updateAcceptedTypes();
    }
    void end() noexcept EXCLUDES(session_.routeMutex) {
        LockGuard lock(session_.routeMutex);
        session_.awaited = ReplyKind::None;
        session_.awaitsAnyAnswer = false;
        session_.replySlot.disarm();
        if (!settled_) session_.lineTrusted = false;
        session_.updateAcceptedTypes();
    }

    const TrelkImpl& session_;
    std::uint64_t request_ = 0;
    ReplySlot<Reply>::Ticket ticket_ = 0;
    bool settled_ = false;
};

void TrelkImpl::refuseInForkedChild() const {
    if (inForkedChild()) {
        throw std::runtime_error(deviceName + " was opened by process " + std::to_string(openedBy) +
                                 "; its forked child " + std::to_string(currentProcessId()) +
                                 " cannot use this session: open the device in the child instead.");
    }
}

EventQueue& TrelkImpl::eventQueue() {
    // The receive thread may have held the queue's lock when the process forked: in the child
    // that lock stays taken for good.
    refuseInForkedChild();
    return outputQueue;
}

void TrelkImpl::requireUsable() const {
    refuseInForkedChild();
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
        LockGuard lock(routeMutex);
        lineTrusted = false;
        updateAcceptedTypes();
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


void TrelkImpl::establishTrust(ReplyKind kind) const {
    ReplyKind fence;
    {
        LockGuard lock(routeMutex);
        if (lineTrusted) return;
        // A request of a kind with nothing left unanswered proves itself: its answer is the first
        // of its kind to come.
        if ((kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber) && !unansweredOf(kind)) return;
        if (!unansweredOf(ReplyKind::FirmwareVersion)) {
            fence = ReplyKind::FirmwareVersion;
        } else if (!unansweredOf(ReplyKind::SerialNumber)) {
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

bool TrelkImpl::unansweredOf(ReplyKind kind) const {
    return std::any_of(unanswered.begin(), unanswered.end(), [kind](const Unanswered& u) { return u.kind == kind; });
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
// Internal hooks

void TrelkImpl::testAwait(ReplyKind kind) {
    LockGuard lock(routeMutex);
    replySlot.disarm();
    unanswered.clear();
    lineTrusted = true;
    awaited = kind;
    awaitsAnyAnswer = false;
    updateAcceptedTypes();
    if (kind == ReplyKind::None) return;
    // As if its request went out now: what was read before cannot answer it.
    awaitedRequest = requestsSent.fetch_add(1) + 1;
    if (kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber) unanswered.push_back({kind, awaitedRequest});
    (void)replySlot.arm();
}


}  // namespace trelk
