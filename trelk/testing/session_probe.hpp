#pragma once
// SessionProbe: the way in to a session's internals for the tests, the fuzzer, the benchmarks and
// the fault drills, and for nothing else. It lets them feed the receive path bytes without a
// device, route replies as if a command were in flight, request events, shorten the reply
// time-outs, step into a hard reset while the board restarts and read the count of dropped bytes,
// all on a TrelkImpl built without a receive thread or beside one as each function says.
//
// Only code under tests/, bench/ and fuzz/ includes this header. No source of the library or of
// the Python modules may, and it is not installed: a user's session has no such entry.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "trelk/event_queue.hpp"
#include "trelk/trelkimpl.hpp"

namespace trelk {

class SessionProbe {
public:
    SessionProbe() = delete;

    // Frames and dispatches `bytes` as the receive thread does with what it reads, then clears
    // `bytes`; an incomplete tail stays in the session's framer for the next call. Errors go to the
    // reply awaited; none escapes. Only for a session without a receive thread.
    static void feed(TrelkImpl& session, std::vector<std::uint8_t>& bytes) {
        feed(session, bytes.data(), bytes.size());
        bytes.clear();
    }
    // The same, taking the bytes where they are (they are copied once, as a read copies them).
    static void feed(TrelkImpl& session, const std::uint8_t* bytes, std::size_t size) {
        if (!session.receiveFramer) session.receiveFramer.emplace();
        PacketFramer& framer = *session.receiveFramer;
        const auto arrival = std::chrono::steady_clock::now();
        for (std::size_t done = 0; done < size;) {
            framer.accept(session.acceptedTypes.load());
            done += framer.feed(bytes + done, size - done, arrival, session.requestsSent.load());
            while (const std::optional<PacketView> packet = framer.next()) session.dispatch(*packet);
        }
        // As after a read that nothing follows at once: the line is idle for a moment.
        if (size != 0) {
            framer.idle();
            while (const std::optional<PacketView> packet = framer.next()) session.dispatch(*packet);
        }
        session.droppedBytes.store(framer.droppedBytes(), std::memory_order_relaxed);
    }

    // Routes the next replies as if a command awaiting `kind` were in flight on a trusted line
    // (ReplyKind::None: as if none were); any earlier reply is forgotten.
    static void awaitReply(TrelkImpl& session, ReplyKind kind) {
        session.withRouter([&](ReplyRouter& router) {
            session.replySlot.disarm();
            router.restart();
            router.disarm(true);
            if (kind == ReplyKind::None) return;
            // As if its request went out now: what was read before cannot answer it.
            router.arm(kind, session.requestsSent.fetch_add(1) + 1, false);
            (void)session.replySlot.arm();
        });
    }

    // Output events are queued (true) or dropped (false) as if a stream of them were running: until
    // a last packet, a request for events or a board restart, with no bound (EventQueue's late tail
    // of a stream).
    static void setAwaitingEvents(TrelkImpl& session, bool awaiting) { setAwaiting(session.outputQueue, awaiting); }
    // The same on a queue of its own.
    static void setAwaiting(EventQueue& queue, bool awaiting) { queue.testSetAwaiting(awaiting); }
    // The queue's board ticks every `tick` (for many wraps in little time); its clock starts afresh.
    static void setTick(EventQueue& queue, std::chrono::nanoseconds tick) { queue.testSetTick(tick); }

    // How many commands read their own answers (took the link from a parked receive thread).
    static std::uint64_t commandsThatReadTheLink(const TrelkImpl& session) { return session.linkReader.taken(); }
    // Whether the receive thread has left the link and nobody reads it.
    static bool linkLiesUnused(const TrelkImpl& session) { return session.linkReader.unused(); }

    // Every later reply time-out is its constant times `scale` (as SessionTiming::timeoutScale).
    // On the thread that runs the commands, between them.
    static void setTimeoutScale(TrelkImpl& session, double scale) noexcept { session.timeoutScale = scale; }

    // Runs `then` in every later hard reset of `session` after its pause for the board's restart,
    // just before it reopens the device (to put another process on the device at that moment).
    // Before the session's first command.
    static void afterRestartPause(TrelkImpl& session, std::function<void()> then) {
        session.pauseForRestart = [pause = std::move(session.pauseForRestart), then = std::move(then)] {
            pause();
            then();
        };
    }

    // Bytes the receive path has dropped as not being packets (or as stale), either path.
    static std::uint64_t droppedBytes(const TrelkImpl& session) noexcept {
        return session.droppedBytes.load(std::memory_order_relaxed);
    }
};

}  // namespace trelk
