// The session core: opening and closing, starting and stopping the receive thread, the loss of the
// link, and the exchange of one request for its reply (the fence after a time-out included).
// The receive path is in receive.cpp, the commands in commands.cpp, the identity and resets in
// reset.cpp, the trace in trace.cpp.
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

// ================================================================================================
// Construction, opening, destruction

TrelkImpl::TrelkImpl(const SessionTiming& timing_)
    : timing(timing_),
      timeoutScale(timing_.timeoutScale),
      pauseForRestart([delay = timing_.hardResetDelay] { std::this_thread::sleep_for(delay); }) {}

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
    const bool wasReceiving = link.closing();
    if (receiveThread.joinable()) {
        if (wasReceiving) {
            // The board's answer wakes the receive thread, which then finds the link closing.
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
    serial.open(absolute, device);  // messages quote the path as the caller gave it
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
    // A fresh link: nothing earlier can answer on it.
    withRouter([](ReplyRouter& r) { r.restart(); });
    resyncBefore.store(requestsSent.load());
    receiveFramer.emplace();
    readState = ReadState{resyncBefore.load()};
    linkReader.restart();
    handedAnswer.store(false);
    link.started();
    threadAnswers.store(true);
    outputQueue.setReceiving(true);
    try {
        receiveThread = std::thread([this] { receive(); });
    } catch (...) {
        link.startFailed();
        threadAnswers.store(false);
        outputQueue.setReceiving(false);
        throw;
    }
}

void TrelkImpl::stopReceiveThread() noexcept {
    link.stop();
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
// Requests

// The one command in flight, from arming to disarming: every way out of a command leaves the
// routing as it found it, except that a request sent (or begun) without an answer makes the line
// untrusted until a fence proves it again.
class TrelkImpl::InFlight {
public:
    InFlight(TrelkImpl& session, ReplyKind kind, bool anyAnswer) : session_(session) { begin(kind, anyAnswer); }
    ~InFlight() { end(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    ReplySlot<Reply>::Ticket ticket() const noexcept { return ticket_; }
    // The board answered (or the receive thread ended the wait): the line is as trusted as it was.
    void settled() noexcept { settled_ = true; }

private:
    // Apart from the constructor and destructor, whose bodies the lock analysis does not check.
    void begin(ReplyKind kind, bool anyAnswer) EXCLUDES(session_.routeMutex) {
        session_.withRouter([&](ReplyRouter& router) {
            // One command at a time: whatever an earlier one left armed is gone.
            router.arm(kind, session_.requestsSent.load() + 1, anyAnswer);
            ticket_ = session_.replySlot.arm();
        });
    }
    void end() noexcept EXCLUDES(session_.routeMutex) {
        session_.withRouter([&](ReplyRouter& router) {
            router.disarm(settled_);
            session_.replySlot.disarm();
        });
    }

    TrelkImpl& session_;
    ReplySlot<Reply>::Ticket ticket_ = 0;
    bool settled_ = false;
};

// The link taken by a command for its wait, when nobody else reads it; given back on every way out.
class TrelkImpl::Lease {
public:
    // Takes the link when `mayTake` and nobody reads it.
    Lease(TrelkImpl& session, bool mayTake) noexcept : session_(session), held_(mayTake && session.linkReader.take()) {}
    ~Lease() { giveBack(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    bool held() const noexcept { return held_; }
    // Gives the link back. When the link stopped or was lost meanwhile, the parked receive thread
    // waits for it to end: woken now, it ends, and its end ends the wait of a command that no
    // answer reached.
    void giveBack() noexcept {
        if (!held_) return;
        held_ = false;
        session_.linkReader.give();
        if (!session_.link.receiving()) session_.wakeup.notify();
    }

private:
    TrelkImpl& session_;
    bool held_;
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
    switch (link.state()) {
        case LinkState::Lost:
            link.throwIfLost(deviceName);
            break;
        case LinkState::Closed:
            // Not open: the write of the request fails, as it always has, and nothing else changes.
            throw std::system_error(EBADF, std::system_category(), "write");
        case LinkState::Stopped:
            // The receive thread has ended (the board announced a restart outside a hard reset): no
            // answer can reach a command any more.
            throw std::runtime_error("stopped receiving from " + deviceName + ".");
        case LinkState::Receiving:
        case LinkState::Stopping:
        case LinkState::Closing:
            break;
    }
}

void TrelkImpl::transmit(const Pkt& packet) {
    requireUsable();
    try {
        transmit(packet, std::chrono::steady_clock::now() + scaled(RequestWriteTimeout));
    } catch (...) {
        // Perhaps sent in part: what comes back can no longer be matched to what was asked.
        withRouter([](ReplyRouter& router) { router.distrust(); });
        throw;
    }
}

void TrelkImpl::transmit(const Pkt& packet, std::chrono::steady_clock::time_point deadline) {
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

Reply TrelkImpl::exchange(const Pkt& packet, ReplyKind kind, std::chrono::nanoseconds timeout, Fence fence) {
    requireUsable();
    if (fence == Fence::IfUntrusted) establishTrust(kind);
    // The write and the wait share the command's time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Armed before the request leaves, so the answer cannot come before its slot.
    InFlight flight(*this, kind, fence == Fence::Skip);
    // A receive thread that ended before this arming (its sweep of waiting commands came first,
    // the destructor's farewell included) answers nothing more: refuse now, not at the time-out.
    if (!threadAnswers.load()) {
        requireUsable();
        throw std::runtime_error("stopped receiving from " + deviceName + ".");
    }
    // Taken after arming (see LinkReader::leave): when nobody reads the link, this command reads
    // its answer itself; but not while a stream is due, which is the receive thread's to read (a
    // receive thread that left the link has been woken for it and is on its way back).
    const auto now = std::chrono::steady_clock::now();
    Lease lease(*this, outputQueue.mayStreamUntil(now) <= now);
    if (lease.held()) {
        readWhatCameMeanwhile();
        // A link that what came meanwhile showed lost fails this command with the loss, as it
        // fails every later one, rather than with the error of writing to a device gone.
        if (!link.receiving()) requireUsable();
    }
    transmit(packet, deadline);
    if (lease.held()) {
        readUntilAnswered(flight.ticket(), deadline);
        // Before the wait below: when the link stopped, that wait ends with the receive thread,
        // which ends once it has the link back.
        lease.giveBack();
    }
    std::optional<Reply> reply;
    try {
        reply = replySlot.waitAndDisarm(flight.ticket(), std::max(std::chrono::nanoseconds::zero(),
                                                                  deadline - std::chrono::steady_clock::now()));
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

void TrelkImpl::establishTrust(ReplyKind kind) {
    // One fence proves the line unless both fence kinds wait for answers; then a second one does.
    for (int fences = 0; fences < 2; ++fences) {
        std::optional<ReplyKind> fence;
        {
            LockGuard lock(routeMutex);
            fence = replyRouter.fenceBefore(kind);
        }
        if (!fence) return;
        if (*fence == ReplyKind::FirmwareVersion) {
            PktP2tGetFirmwareVersion request{headerFor<PktP2tGetFirmwareVersion>(P2tPktType::GetFirmwareVersion)};
            (void)exchange(asPkt(request), *fence, scaled(GetFirmwareVersionTimeout), Fence::Skip);
        } else {
            PktP2tGetTeensySN request{headerFor<PktP2tGetTeensySN>(P2tPktType::GetTeensySN)};
            (void)exchange(asPkt(request), *fence, scaled(GetTeensySNTimeout), Fence::Skip);
        }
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

}  // namespace trelk
