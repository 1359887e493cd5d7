#pragma once
// The engine behind one board object: the serial link, the receive thread that frames and
// dispatches the board's packets, the reply slot the command in flight waits on, the record of the
// values last set on the board, and the queue of chip output events.
//
// Threads: every command runs on the caller's thread, at most one at a time per object. The
// receive thread reads the device, frames packets (PacketFramer), hands each reply to the command
// in flight when it is that command's answer, and appends output events. Once it has handed a
// command its answer and no stream of events is due, it leaves the link to the commands that
// follow: each reads the device itself until its own answer is in, framing and dispatching
// whatever arrives by the same rules, so a round trip costs one wake-up as a blocking client's
// does. The receive thread takes the link back once it has lain unused for a moment
// (SessionTiming::linkLeftFor), when a stream is requested, or to end (LinkReader,
// trelk/link_reader.hpp).
//
// Replies go to the command in flight by the rules of ReplyRouter (trelk/reply_router.hpp), which
// this session consults under its routing lock (withRouter) for every command armed and every reply
// routed, and which says what packet types the framer takes now. A reply counts only when its first
// byte was read after its request went out (PacketView::stamp). While bytes are held and the line
// stays silent for a while, the framer is told so (PacketFramer::settle): a packet in transit does
// not pause halfway.
//
// Errors the receive thread finds in an answer (a refused command, an unknown status, a
// malformed body) fail the command in flight at once. Bytes that cannot be packets are dropped
// by the framer (counted, and shown in the debug trace). A time-out also drops an incomplete
// packet begun before the next request went out. Losing the device ends the thread, fails the
// waiting command and makes every later command fail at once with a system error naming the
// device (the link's life: LinkLife, trelk/link_state.hpp). Writes end with the command's time-out
// ("timed out.") when the board stops reading.
//
// A hard reset reopens the absolute path opened first, waiting at most
// SessionTiming::reopenLockTimeout (three restart delays) for a process that took the device
// meanwhile. A session used in a child made by fork() refuses every command, and its destructor
// there sends nothing and joins nothing.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "serial/teensy_serial.hpp"
#include "serial/wakeup_event.hpp"
#include "trelk/constants.hpp"
#include "trelk/event_queue.hpp"
#include "trelk/link_reader.hpp"
#include "trelk/link_state.hpp"
#include "trelk/packet_framer.hpp"
#include "trelk/protocol.hpp"
#include "trelk/reply_router.hpp"
#include "trelk/reply_slot.hpp"
#include "trelk/session_timing.hpp"
#include "support/thread_annotations.hpp"
#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"

namespace trelk {

// An answer as the receive thread hands it over: the value the command asked for, or the board
// status that came in its place (for a reading or a waveform), or the status a status request asked for.
using Reply = std::variant<TeensyStatus, PktT2pFirmwareVersion, std::uint16_t, std::vector<std::uint16_t>,
                           std::array<std::uint32_t, NUM_C2FS>, std::uint32_t>;

class TrelkImpl {
public:
    explicit TrelkImpl(const SessionTiming& timing = {});
    // Stops the receive thread: when it runs, one firmware-version request (its answer wakes the
    // thread), then the wake-up event, then join. Never throws; bounded whatever the board does
    // (reading nothing, answering nothing, gone). In a forked child: nothing is sent or joined.
    ~TrelkImpl();
    TrelkImpl(const TrelkImpl&) = delete;
    TrelkImpl& operator=(const TrelkImpl&) = delete;

    void setDebug(bool on) noexcept { debug.store(on, std::memory_order_relaxed); }
    bool getDebug() const noexcept { return debug.load(std::memory_order_relaxed); }

    // A path with a NUL byte is refused (std::invalid_argument) before anything is opened.
    void open(const std::string& device);
    const char* getDeviceName() const noexcept;

    // ---- Reset
    TeensyStatus reset(ResetType type);

    // ---- Identity
    std::tuple<int, int, int> getFirmwareVersion();
    std::uint32_t getTeensySN();

    // ---- Voltage outputs, waveform, LED, bit depth
    float setVoltage(DacChannel channel, float volts);
    float getSetVoltage(DacChannel channel) const;
    void setVoltageWaveform(const std::vector<float>& volts);
    std::vector<float> getVoltageWaveform() const;
    void setLedIntensity(std::uint8_t intensity);
    std::uint8_t getLedIntensity() const noexcept { return ledIntensity; }
    void setBitDepth(BitDepth depth);
    BitDepth getBitDepth() const noexcept { return bitDepth; }

    // ---- Currents
    float getMaxCurrent(AdcChannel channel) const;
    float setCurrent(AdcChannel adcChannel, DacChannel dacChannel, float amps);
    float getSetCurrent(AdcChannel channel) const;

    // ---- Readings and acquisitions
    float readVoltage(AdcChannel channel);
    float readCurrent(AdcChannel channel);
    std::vector<float> acquireWaveform(DacChannel output, AdcChannel input, float interval_s);
    std::vector<float> acquireTransientResponse(DacChannel output, AdcChannel input, float interval_s,
                                                float stepVolts);

    // ---- Chip events and counters
    void sendVorixEvents(const std::vector<vorix::VorixInputEvent>& events);
    void requestEvents(float duration_s);
    void readC2fOutput(float duration_s, std::array<std::uint32_t, NUM_C2FS>& counts);
    std::vector<VorixOutputEvent> readEvents();
    // The output events with their requests, bound and continuous time (see EventQueue). Refused
    // in a forked child, as every command is.
    EventQueue& eventQueue();

private:
    // The tests, the fuzzer, the benchmarks and the drills reach the internals through
    // SessionProbe (trelk/testing/session_probe.hpp) only, which no production source includes.
    friend class SessionProbe;

    class InFlight;
    class Lease;
    enum class Fence : bool { Skip, IfUntrusted };

    // ---- Receive path (receive.cpp)
    void receive();
    // How one turn of reading the link ended: it read (or handled a silence), the wait was woken
    // (or, for a command, its deadline came), or the device is gone.
    enum class Turn : std::uint8_t { Read, Woken, Gone };
    // One turn of whoever holds the link: drops stale bytes after a time-out, waits with `wait`
    // (given the silence that counts now, -1 for none; returns TeensySerial::Readiness), reads what
    // came and frames and dispatches it.
    template <class Wait>
    Turn readTurn(Wait&& wait);
    // After it handed a command its answer, the receive thread leaves the link to the commands
    // that follow and parks until it lay unused for a moment, a stream is due, or the link stops.
    void parkWhileCommandsRead();
    // Reads what the board sent while nobody read the link, before the command's request goes out:
    // those bytes were sent before it, and are stamped so (a reply counts only when its first byte
    // was read after its request went out).
    void readWhatCameMeanwhile() noexcept;
    // The command in flight reads the link itself until the slot's arming `ticket` has its outcome,
    // `deadline` comes, or the link stops or is lost (giving the link back then wakes the receive
    // thread to end).
    void readUntilAnswered(ReplySlot<Reply>::Ticket ticket, std::chrono::steady_clock::time_point deadline) noexcept;
    // A framed packet where it lies in the receive buffer (see PacketView).
    using IncomingPacket = PacketView;
    void dispatch(const IncomingPacket& packet) noexcept;
    void handleTeensyToPcPacket(const IncomingPacket& packet);
    void handleTeensyStatus(std::uint8_t status, std::uint64_t stamp);
    void handleTeensyWaveform(const IncomingPacket& packet);
    void handleTeensyAerOutput(const IncomingPacket& packet);
    void handleTeensyC2fOutput(const IncomingPacket& packet);
    // Hands `reply` (of kind `kind`) to the command in flight when the router says it is that
    // command's answer. `stamp`: the number of requests sent when the reply's first byte was read.
    void route(ReplyKind kind, Reply&& reply, std::uint64_t stamp) EXCLUDES(routeMutex);
    // Ends the wait of the command in flight with `error` when the router lets it (ReplyRouter::mayFail).
    void failInFlight(const std::exception_ptr& error, bool always = false) noexcept EXCLUDES(routeMutex);
    // Inside a catch block: what reading the link threw ends it for good (its system error, or an
    // I/O error).
    void loseLink() noexcept;
    // Takes every packet the framer can frame now (with the types accepted now) and dispatches it.
    void frameAndDispatch(PacketFramer& framer);
    void traceDropped(PacketFramer& framer);

    // Runs `change(router)` under the routing lock, then tells the framer what the board can send
    // now: every change of the routing goes through here, so the two never disagree.
    template <class Change>
    void withRouter(Change&& change) EXCLUDES(routeMutex) {
        LockGuard lock(routeMutex);
        change(replyRouter);
        acceptedTypes.store(replyRouter.acceptedTypes());
    }

    // ---- Requests (trelkimpl.cpp)
    void transmit(const Pkt& packet);
    void transmit(const Pkt& packet, std::chrono::steady_clock::time_point deadline);
    // Sends `packet` (after a fence when the line is untrusted and `fence` says so) and waits at
    // most `timeout` for the answer of `kind`. Throws "timed out." when none came.
    Reply exchange(const Pkt& packet, ReplyKind kind, std::chrono::nanoseconds timeout, Fence fence = Fence::IfUntrusted);
    template <class P>
    Reply exchange(const P& packet, ReplyKind kind, std::chrono::nanoseconds timeout);
    // Makes the line trusted again before a command awaiting `kind` (ReplyRouter::fenceBefore).
    void establishTrust(ReplyKind kind) EXCLUDES(routeMutex);
    void requireUsable() const;
    void refuseInForkedChild() const;
    [[noreturn]] void _throwTeensyStatusError(const std::string& operationName, TeensyStatus status) const;
    // The status of a command that waits for one (anything else ends in the protocol error).
    TeensyStatus statusOf(Reply&& reply) const;

    std::chrono::nanoseconds scaled(std::chrono::seconds timeout) const noexcept;
    void startReceiveThread();
    void stopReceiveThread() noexcept;
    bool inForkedChild() const noexcept;

    // ---- Commands' private steps
    TeensyStatus softReset(PktP2tReset& request);
    TeensyStatus hardReset(PktP2tReset& request);
    float reqOneReading(AdcChannel channel, const std::chrono::seconds& timeout);
    template <class P>
    std::vector<float> sendPacketAndGetWform(const P& request, const std::chrono::seconds& timeout, AdcChannel input);

    // Every user runs with the compiled-in timing; tests build sessions with shorter time-outs.
    const SessionTiming timing;
    double timeoutScale;  // caller's thread only
    // The hard reset's pause while the board restarts, between closing the link and reopening it.
    std::function<void()> pauseForRestart;

    // The members of the session, in this order.
    std::atomic<bool> debug{false};  // read by the receive thread while the caller may change it
    TeensySerial serial;
    std::string deviceName;  // as the caller gave it
    std::string devicePath;  // the same, absolute: a hard reset reopens it whatever the working directory
    int openedBy = 0;        // the process that opened the session; 0 before
    std::array<float, NUM_DACS> setVoltages{};
    std::array<float, NUM_ADCS> setCurrents{};
    std::vector<float> voltageWaveform;
    std::uint8_t ledIntensity = 0;
    BitDepth bitDepth = static_cast<BitDepth>(DEFAULT_BIT_DEPTH);
    // Whether a receive thread answers, has been told to stop, or the device is gone for good.
    LinkLife link;
    EventQueue outputQueue;  // the requests' flag, the output events and their time
    std::thread receiveThread;
    // The framer of the receive side: the receive thread's while one runs (a fresh one for each
    // thread), or on a session without one, SessionProbe::feed's.
    std::optional<PacketFramer> receiveFramer;
    // What the holder of the link knows beyond the framer's bytes; moves with the framer.
    struct ReadState {
        std::uint64_t resyncHandled = 0;  // the last time-out whose stale bytes were dropped
        bool readOn = false;              // the last read filled its chunk: more is most likely waiting
        bool idled = false;               // since the last read, the framer was told the line went idle,
        bool settled = false;             // and quiet
    };
    ReadState readState;
    // Who reads the link now: the receive thread, or a command waiting for its answer.
    LinkReader linkReader;
    // The routing handed a command its answer: the receive thread may leave the link to the next.
    std::atomic<bool> handedAnswer{false};
    // A receive thread runs and has not yet begun its end (set before it starts, cleared before its
    // end fails the command in flight).
    std::atomic<bool> threadAnswers{false};

    // ---- Routing of replies. The caller arms and disarms; the receive thread routes.
    ReplySlot<Reply> replySlot;
    Mutex routeMutex;
    ReplyRouter replyRouter GUARDED_BY(routeMutex);
    // The router's acceptedTypes(), set by withRouter, read by the receive thread before it frames
    // what it read.
    std::atomic<T2pTypeSet> acceptedTypes{ReplyRouter::kAlwaysAccepted};
    // Lets the caller stop the receive thread without the board's help.
    WakeupEvent wakeup;
    std::atomic<std::uint64_t> droppedBytes{0};
    // Requests written so far, and the count at the last time-out: an incomplete packet that the
    // receive thread held before the next request went out is dropped (see receive()).
    std::atomic<std::uint64_t> requestsSent{0};
    std::atomic<std::uint64_t> resyncBefore{0};
};

// One trace line on the error stream: the label, then " xx" per byte, then an end of line.
void dumpBuffer(std::string_view label, const std::uint8_t* bytes, std::size_t size);
void dumpBuffer(std::string_view label, const std::vector<std::uint8_t>& bytes);

}  // namespace trelk
