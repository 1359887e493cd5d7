#pragma once
// ReplyRouter: which reply the board sends is the answer of the command in flight, and which packet
// types the board can send now. Pure bookkeeping: no I/O, no thread, no lock of its own (the session
// holds one lock around every call, see TrelkImpl::withRouter).
//
// Requests are numbered from 1 in the order they are written; a reply carries the number of
// requests written when its first byte was read (its stamp, PacketView::stamp).
//
// The rules it enforces:
// - Order. The board answers requests one by one, in order. A reply goes to the one command in
//   flight when it is of a kind that command waits for (a status may stand in for a reading or a
//   waveform); anything else is dropped. A reply counts only when its first byte was read after its
//   request went out: bytes read before answer nothing that is waited for now.
// - Trust. While the line is trusted (every earlier request answered or known lost) the first such
//   reply is the answer. A command that fails leaves the router as it found it, except that a
//   time-out or a failed write makes the line untrusted (disarm(false), distrust()): a late reply
//   may still be on its way, and a request may have gone out in part. So does a reply that no
//   request can have asked for (a repeat, or one sent unasked): the board is out of step, more such
//   replies may follow, and a command still waiting gets only an answer proven its own.
// - Fences. Before the next command on an untrusted line the session sends a fence, a
//   firmware-version or serial-number request (fenceBefore), and every reply is dropped until the
//   fence's answer is proven to be its own: the first reply of the fence's kind that cannot answer
//   an earlier unanswered request of that kind. Requests of those two kinds are remembered until
//   answered, so that proof can be had. So no reply to an earlier request is ever returned for a
//   later one, and after a glitch on the line one retry is enough.
// - Refusals. A status that says the board refused the request (or one no board sends) fails the
//   command in flight, whatever it waited for, unless a status can stand in for its answer.
// - Accepted types. The framer takes only the packets the board can send now (acceptedTypes): the
//   events of a stream and a status always (a status answers any request the board refuses, and the
//   board announces a restart with one whoever asked), any other reply only while a command waits
//   for one of its kind, or while the line is untrusted, as a late one may come.
// - Errors found in an answer (a malformed body) fail the command in flight at once, when the line
//   is trusted (mayFail): on an untrusted line the bytes may be a late answer of another request.
#include <cstdint>
#include <deque>
#include <optional>

#include "trelk/protocol.hpp"

namespace trelk {

// What a reply is to the command in flight; the kinds of answer a request can have.
enum class ReplyKind : std::uint8_t { None, Status, FirmwareVersion, Reading, Waveform, C2fOutput, SerialNumber };

class ReplyRouter {
public:
    // ---- The command in flight (the caller's thread)

    // A command that waits for `kind` is about to write request number `request`; whatever an
    // earlier one left armed is forgotten. With `anyAnswer` any reply of its kind will do, proven
    // or not (a fence, whose answer may be the late one of its kind; the destructor's wake-up).
    void arm(ReplyKind kind, std::uint64_t request, bool anyAnswer);
    // The command ended. `answered`: the board answered (or the receive thread ended the wait), and
    // the line is as trusted as it was; otherwise its request went out unanswered or in part.
    void disarm(bool answered) noexcept;
    // A request may have gone out in part: what comes back can no longer be matched to what was asked.
    void distrust() noexcept;
    // A fresh link: nothing written earlier can answer on it. The line is trusted.
    void restart() noexcept;

    // The fence to send before a command awaiting `kind`, or nothing when the line needs none. One
    // fence proves the line unless both fence kinds wait for answers: then its answer may be the
    // late one of its kind, and the fence after it (of the other kind) proves it.
    std::optional<ReplyKind> fenceBefore(ReplyKind kind) const noexcept;

    // ---- Replies (the receive thread)

    enum class Verdict : std::uint8_t {
        Drop,            // no answer of the command in flight
        Deliver,         // its answer
        UnknownCommand,  // a status saying the board refused the request: fails the command
        UnknownStatus,   // a status no board sends: fails the command
    };
    // A reply of `kind` whose first byte was read at `stamp`; `status` is read for a status only.
    Verdict route(ReplyKind kind, std::uint64_t stamp, TeensyStatus status = TeensyStatus::Success) noexcept;

    // Whether an error found in an answer ends the wait of the command in flight: when one waits
    // and the line is trusted, or `always` (the receive thread ends: nobody is left to answer).
    bool mayFail(bool always) const noexcept { return awaited_ != ReplyKind::None && (trusted_ || always); }

    // The packet types the board can send now (PacketFramer::accept).
    T2pTypeSet acceptedTypes() const noexcept;

    bool trusted() const noexcept { return trusted_; }
    ReplyKind awaited() const noexcept { return awaited_; }

    // Events and a status: what the board can send whatever was asked.
    static constexpr T2pTypeSet kAlwaysAccepted = t2pBit(T2pPktType::Status) | t2pTypes(T2pPacketInfo::Role::Stream);

private:
    // Firmware-version and serial-number requests prove the line: their answers are told apart by kind.
    static constexpr bool provesLine(ReplyKind kind) noexcept {
        return kind == ReplyKind::FirmwareVersion || kind == ReplyKind::SerialNumber;
    }
    bool unansweredOf(ReplyKind kind) const noexcept;
    Verdict routeProving(ReplyKind kind, std::uint64_t stamp) noexcept;
    Verdict stray() noexcept;

    struct Unanswered {
        ReplyKind kind;
        std::uint64_t request;
    };

    ReplyKind awaited_ = ReplyKind::None;  // what the command in flight waits for
    std::uint64_t awaitedRequest_ = 0;     // the number of its request
    bool anyAnswer_ = false;               // any reply of its kind will do
    bool trusted_ = true;
    // Firmware-version and serial-number requests whose answers have not been seen since the line
    // was last proven, oldest first.
    std::deque<Unanswered> unanswered_;
};

}  // namespace trelk
