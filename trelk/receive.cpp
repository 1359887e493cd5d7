// The receive path: the receive thread reads the device, frames what it read (PacketFramer, told
// which packet types the board can send now and when the line has gone quiet) and dispatches each
// packet: output events to the event queue, replies routed to the command in flight when they are
// its answer (the rules are ReplyRouter's, trelk/reply_router.hpp).
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "trelk/byte_order.hpp"
#include "trelk/session_parts.hpp"
#include "trelk/trelkimpl.hpp"

namespace trelk {

namespace {

// A moment without a byte: the board writes each packet at once, so a packet that ends where the
// bytes held end is all there is (PacketFramer::idle). Short enough that a packet followed by
// silence reaches its readers within a few milliseconds.
constexpr std::chrono::milliseconds kIdleLine{2};
// Held bytes that the line has left alone this long are all there is for now (a packet in transit
// does not pause halfway; PacketFramer::settle).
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
// Receive thread

void TrelkImpl::receive() {
    try {
        while (link.receiving()) {
            if (handedAnswer.exchange(false)) {
                parkWhileCommandsRead();
                continue;
            }
            const Turn turn = readTurn([this](std::chrono::milliseconds quiet) { return serial.waitReadable(wakeup, quiet); });
            if (turn == Turn::Gone) break;
            if (turn == Turn::Woken) {
                // Woken by the owner: to stop (the link is receiving no more), or to look at a time-out.
                if (link.receiving()) wakeup.clear();
            }
        }
    } catch (...) {
        loseLink();
    }

    // Nobody is left to answer a command that still waits: end its wait now, not at its time-out.
    // Ended first, so a command that arms its slot after the sweep below refuses at once.
    link.threadEnded();
    threadAnswers.store(false);
    outputQueue.setReceiving(false);
    std::exception_ptr error;
    try {
        link.throwIfLost(deviceName);
        throw std::runtime_error("stopped receiving from " + deviceName + ".");
    } catch (...) {
        error = std::current_exception();
    }
    failInFlight(error, true);
}

void TrelkImpl::parkWhileCommandsRead() {
    {
        const auto now = std::chrono::steady_clock::now();
        if (outputQueue.mayStreamUntil(now) > now) return;
    }
    // A command that waits for this thread to read its answer keeps it reading.
    if (!linkReader.leave([this] { return !replySlot.waitingTicket(); })) return;
    // Even when the link stops, this thread ends only with the link back: a command that reads it
    // may still be dispatching what came with the status that stopped it (the command's own
    // answer among it), and the end of this thread fails whatever still waits. Such a command
    // wakes it when it gives the link back (Lease).
    for (;;) {
        // Cleared before looking: whatever calls this thread back (a stream requested, the link
        // stopped, the link given back after that) is done before its wake-up.
        wakeup.clear();
        const auto now = std::chrono::steady_clock::now();
        const bool streamDue = outputQueue.mayStreamUntil(now) > now;
        const std::optional<LinkReader::Clock::duration> wait =
            linkReader.takeBack(timing.linkLeftFor, streamDue || !link.receiving());
        if (!wait) break;
        (void)wakeup.waitFor(*wait);
    }
    // Answers the commands read themselves while it was parked are no reason to park again.
    handedAnswer.store(false);
}

template <class Wait>
TrelkImpl::Turn TrelkImpl::readTurn(Wait&& wait) {
    PacketFramer& framer = *receiveFramer;
    ReadState& state = readState;
    if (const std::uint64_t before = resyncBefore.load(); before != state.resyncHandled) {
        state.resyncHandled = before;
        // A command timed out. Bytes held from reads made before any later request went out
        // cannot belong to a later answer; an incomplete packet among them (a header out of step,
        // or a reply that lost a byte) would swallow the next reply.
        framer.keepDropped(debug.load(std::memory_order_relaxed));
        framer.dropStale(before);
        traceDropped(framer);
    }
    if (!state.readOn) {
        // While bytes are held, a moment of silence hands on a packet that ends where they end,
        // whatever is still due: a packet of a stream as much as the last one. Giving up on an
        // incomplete packet takes a longer silence, and while the board may still be streaming
        // events, a silence is only a pause (the board, or on a pseudo-terminal the process behind
        // it, can stall between two writes): the silence that counts is the one after the stream.
        std::chrono::milliseconds quiet(-1);
        if (framer.held() != 0 && !state.settled) {
            if (!state.idled) {
                quiet = kIdleLine;
            } else {
                const auto now = std::chrono::steady_clock::now();
                const auto streamUntil = outputQueue.mayStreamUntil(now);
                quiet = std::max(kQuietLine - kIdleLine, std::chrono::ceil<std::chrono::milliseconds>(streamUntil - now));
            }
        }
        const TeensySerial::Readiness readiness = wait(quiet);
        if (readiness == TeensySerial::Readiness::Woken) return Turn::Woken;
        if (readiness == TeensySerial::Readiness::Quiet) {
            framer.keepDropped(debug.load(std::memory_order_relaxed));
            if (!state.idled) {
                state.idled = true;
                framer.idle();
                frameAndDispatch(framer);
                return Turn::Read;
            }
            // A request for more events may have gone out meanwhile: then wait on.
            const auto quietAt = std::chrono::steady_clock::now();
            if (outputQueue.mayStreamUntil(quietAt) > quietAt) return Turn::Read;
            state.settled = true;
            framer.settle();
            frameAndDispatch(framer);
            return Turn::Read;
        }
    }
    // The labels say how much of a packet the buffer held before this read: nothing, its first
    // header byte, or more.
    const std::size_t heldBefore = framer.held();
    const char* label = heldBefore == 0 ? "Rx90" : heldBefore == 1 ? "Rx97" : "Rx107";
    std::uint8_t* space = framer.space();
    const std::optional<std::size_t> count = serial.readAvailable(space, PacketFramer::kReadSize);
    const auto arrival = std::chrono::steady_clock::now();
    if (!count) {
        // Nothing more was waiting after a read that filled its chunk: where the bytes end now
        // says where a packet may end.
        state.readOn = false;
        if (framer.held() != 0) {
            framer.drained();
            frameAndDispatch(framer);
        }
        return Turn::Read;
    }
    if (*count == 0) {
        // Readable, yet nothing to read: the device is gone.
        link.lost(std::make_error_code(std::errc::io_error));
        return Turn::Gone;
    }
    state.readOn = *count == PacketFramer::kReadSize;
    state.idled = state.settled = false;
    // What the board can send now, for these bytes: a reply that a command started to wait for
    // after they came cannot be made of them.
    framer.accept(acceptedTypes.load());
    framer.commit(*count, arrival, requestsSent.load());
    const bool tracing = debug.load(std::memory_order_relaxed);
    if (tracing) dumpBuffer(label, framer.heldBytes(), framer.held());
    framer.keepDropped(tracing);
    frameAndDispatch(framer);
    return Turn::Read;
}

void TrelkImpl::readWhatCameMeanwhile() noexcept {
    try {
        // Only what is there already: a wait of zero that finds nothing ends the catching up.
        const auto nowOnly = [this](std::chrono::milliseconds) {
            return serial.waitReadableFor(std::chrono::nanoseconds::zero()) == TeensySerial::Readiness::Readable
                       ? TeensySerial::Readiness::Readable
                       : TeensySerial::Readiness::Woken;
        };
        while (link.receiving()) {
            if (readTurn(nowOnly) != Turn::Read) break;
        }
    } catch (...) {
        loseLink();
    }
}

void TrelkImpl::readUntilAnswered(ReplySlot<Reply>::Ticket ticket, std::chrono::steady_clock::time_point deadline) noexcept {
    try {
        // The wait ends with the answer (or an error the dispatch handed the slot), at the
        // deadline, or when the link stops (a status 7 read here) or is lost.
        const auto wait = [&](std::chrono::milliseconds quiet) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return TeensySerial::Readiness::Woken;
            if (quiet.count() < 0 || left < quiet) {
                const TeensySerial::Readiness readiness = serial.waitReadableFor(left);
                return readiness == TeensySerial::Readiness::Quiet ? TeensySerial::Readiness::Woken : readiness;
            }
            return serial.waitReadableFor(quiet);
        };
        while (link.receiving() && replySlot.waitingTicket() == ticket) {
            if (readTurn(wait) != Turn::Read) break;
        }
    } catch (...) {
        loseLink();
    }
}

void TrelkImpl::loseLink() noexcept {
    try {
        throw;
    } catch (const std::system_error& e) {
        link.lost(e.code());
    } catch (...) {
        link.lost(std::make_error_code(std::errc::io_error));
    }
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

void TrelkImpl::dispatch(const IncomingPacket& packet) noexcept {
    try {
        handleTeensyToPcPacket(packet);
    } catch (...) {
        failInFlight(std::current_exception());
    }
}

namespace {

// A body shorter than its type's layout is refused, never read past its end (the framer passes
// only the lengths of T2P_PACKETS; this guards bytes that reach the dispatch another way).
void requireBodyOf(const PacketView& packet, T2pPktType type) {
    const T2pPacketInfo& info = t2pInfo(type);
    requireBody(packet.bodyLength(), info.minBody, info.name);
}

}  // namespace

void TrelkImpl::handleTeensyToPcPacket(const IncomingPacket& packet) {
    switch (const auto type = static_cast<T2pPktType>(packet.type())) {
        case T2pPktType::Status:
            requireBodyOf(packet, type);
            handleTeensyStatus(packet.body[0], packet.stamp);
            break;
        case T2pPktType::FirmwareVersion:
            requireBodyOf(packet, type);
            route(ReplyKind::FirmwareVersion,
                  PktT2pFirmwareVersion{packet.header, packet.body[0], packet.body[1], packet.body[2]}, packet.stamp);
            break;
        case T2pPktType::Reading:
            requireBodyOf(packet, type);
            route(ReplyKind::Reading, loadBigEndian16(packet.body), packet.stamp);
            break;
        case T2pPktType::Waveform:
            handleTeensyWaveform(packet);
            break;
        case T2pPktType::AerOutput:
        case T2pPktType::AerOutputLast:
            handleTeensyAerOutput(packet);
            break;
        case T2pPktType::C2fOutput:
            handleTeensyC2fOutput(packet);
            break;
        case T2pPktType::TeensySN:
            requireBodyOf(packet, type);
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
        link.stop();
    }
    route(ReplyKind::Status, status, stamp);
}

void TrelkImpl::route(ReplyKind kind, Reply&& reply, std::uint64_t stamp) {
    const TeensyStatus status = kind == ReplyKind::Status ? std::get<TeensyStatus>(reply) : TeensyStatus::Success;
    // The answer is handed over under the routing lock: once the command in flight has disarmed,
    // no reply reaches the slot the next command arms.
    withRouter([&](ReplyRouter& router) {
        switch (router.route(kind, stamp, status)) {
            case ReplyRouter::Verdict::Drop:
                return;
            case ReplyRouter::Verdict::Deliver:
                replySlot.fulfil(std::move(reply));
                break;
            case ReplyRouter::Verdict::UnknownCommand:
                replySlot.fail(std::make_exception_ptr(protocolError("Teensy received unknown command")));
                break;
            case ReplyRouter::Verdict::UnknownStatus:
                replySlot.fail(std::make_exception_ptr(
                    protocolError("received unknown status " + std::to_string(static_cast<int>(status)))));
                break;
        }
        handedAnswer.store(true);
    });
}

void TrelkImpl::failInFlight(const std::exception_ptr& error, bool always) noexcept {
    try {
        LockGuard lock(routeMutex);
        if (!replyRouter.mayFail(always)) return;
        // Its own copy: the exception the command catches is created here and freed on its thread.
        if (replySlot.fail(unsharedCopy(error))) handedAnswer.store(true);
    } catch (...) {
        // Locking a std::mutex can throw in theory; nothing more can be done on this thread.
    }
}

}  // namespace trelk
