#pragma once
// The engine behind one board object: the serial link, the receive thread that frames and
// dispatches the board's packets, the reply slot the command in flight waits on, the record of the
// values last set on the board, and the queue of chip output events.
//
// Threads: every command runs on the caller's thread, at most one at a time per object. The
// receive thread reads the device, frames packets (PacketFramer), hands each reply to the command
// in flight when it is that command's answer, and appends output events.
//
// Replies. The board answers requests one by one, in order. A reply goes to the one command in
// flight when it is of a kind that command waits for (a status may stand in for a reading or a
// waveform); anything else is dropped. While the line is trusted (every earlier request answered
// or known lost) the first such reply is the answer. A command that fails leaves the session as it
// found it, except that a time-out or a failed write makes the line untrusted: a late reply may
// still be on its way, and a request may have gone out in part. So does a reply that no request
// can have asked for (a repeat, or one sent unasked): the board is out of step, more such replies
// may follow, and a command still waiting gets only an answer proven its own. Before the next
// command the session then sends a fence, a firmware-version or serial-number request, and drops
// every reply until the fence's answer is proven to be its own: the first reply of the fence's
// kind that cannot answer an earlier unanswered request of that kind. So no reply to an earlier
// request is ever returned for a later one, and after a glitch on the line one retry is enough.
//
// The framer takes only the packets the board can send now (updateAcceptedTypes): events and a
// status always, any other reply only while a command waits for one of its kind, or while the
// line is untrusted. A reply counts only when its first byte was read after its request went out
// (PacketView::stamp). While bytes are held and the line stays silent for a while, the framer is
// told so (PacketFramer::settle): a packet in transit does not pause halfway.
//
// Errors the receive thread finds in an answer (a refused command, an unknown status, a
// malformed body) fail the command in flight at once. Bytes that cannot be packets are dropped
// by the framer (counted, and shown in the debug trace). A time-out also drops an incomplete
// packet begun before the next request went out. Losing the device ends the thread, fails the
// waiting command and makes every later command fail at once with a system error naming the
// device. Writes end with the command's time-out ("timed out.") when the board stops reading.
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
#include <deque>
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
#include "trelk/packet_framer.hpp"
#include "trelk/protocol.hpp"
#include "trelk/reply_slot.hpp"
#include "trelk/session_timing.hpp"
#include "support/thread_annotations.hpp"
#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"

namespace trelk {

// What a reply is to the command in flight; the kinds of answer a request can have.
enum class ReplyKind : std::uint8_t { None, Status, FirmwareVersion, Reading, Waveform, C2fOutput, SerialNumber };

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
    std::tuple<int, int, int> getFirmwareVersion() const;
    std::uint32_t getTeensySN() const;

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
    float readVoltage(AdcChannel channel) const;
    float readCurrent(AdcChannel channel) const;
    std::vector<float> acquireWaveform(DacChannel output, AdcChannel input, float interval_s) const;
    std::vector<float> acquireTransientResponse(DacChannel output, AdcChannel input, float interval_s,
                                                float stepVolts) const;

    // ---- Chip events and counters
    void sendVorixEvents(const std::vector<vorix::VorixInputEvent>& events) const;
    void requestEvents(float duration_s);
    void readC2fOutput(float duration_s, std::array<std::uint32_t, NUM_C2FS>& counts) const;
    std::vector<VorixOutputEvent> readEvents();
    // The output events with their requests, bound and continuous time (see EventQueue). Refused
    // in a forked child, as every command is.
    EventQueue& eventQueue();

private:
    // ---- Internal, for the tests, the fuzzer, the benchmarks and the drills ----------------------
    // Reached only through SessionProbe (trelk/testing/session_probe.hpp), which no production
    // source includes.
    friend class SessionProbe;
    // Frames and dispatches `bytes` as the receive thread does with what it reads, then clears
    // `bytes`; an incomplete tail stays in the session's own framer for the next call. Errors go
    // to the reply awaited; none escapes. Only for a session without a receive thread.
    void handleIncomingBytes(std::vector<std::uint8_t>& bytes);
    // The same, taking the bytes where they are (they are copied once, as a read copies them).
    void handleIncomingBytes(const std::uint8_t* bytes, std::size_t size);
    // Routes the next replies as if a command awaiting `kind` were in flight on a trusted line
    // (None: as if none were); any earlier reply is forgotten.
    void testAwait(ReplyKind kind);
    // Every later reply time-out is its constant times `scale` (as SessionTiming::timeoutScale).
    void testSetTimeoutScale(double scale) noexcept { timeoutScale = scale; }
    // Bytes the receive path has dropped as not being packets (or as stale).
    std::uint64_t testDroppedBytes() const noexcept { return droppedBytes.load(std::memory_order_relaxed); }

    class InFlight;
    enum class Fence : bool { Skip, IfUntrusted };

    // ---- Session core
    void receive();
    // A framed packet where it lies in the receive buffer (see PacketView).
    using IncomingPacket = PacketView;
    void dispatch(const IncomingPacket& packet) noexcept;
    void handleTeensyToPcPacket(const IncomingPacket& packet);
    void handleTeensyStatus(std::uint8_t status, std::uint64_t stamp);
    void handleTeensyWaveform(const IncomingPacket& packet);
    void handleTeensyAerOutput(const IncomingPacket& packet);
    void handleTeensyC2fOutput(const IncomingPacket& packet);
    // Hands `reply` (of kind `kind`) to the command in flight when it is that command's answer.
    // `stamp`: the number of requests sent when the reply's first byte was read (PacketView::stamp).
    void route(ReplyKind kind, Reply&& reply, std::uint64_t stamp) EXCLUDES(routeMutex);
    // What the framers may take for a packet now (PacketFramer::accept): the events of a stream,
    // a status, the reply the command in flight waits for, and while the line is untrusted any
    // reply, as a late one may come.
    void updateAcceptedTypes() const REQUIRES(routeMutex);
    // Ends the wait of the command in flight with `error` when the line is trusted (or `always`).
    void failInFlight(const std::exception_ptr& error, bool always = false) noexcept EXCLUDES(routeMutex);
    // Takes every packet the framer can frame now (with the types accepted now) and dispatches it.
    void frameAndDispatch(PacketFramer& framer);
    void traceDropped(PacketFramer& framer);

    void transmit(const Pkt& packet) const;
    void transmit(const Pkt& packet, std::chrono::steady_clock::time_point deadline) const;
    // Sends `packet` (after a fence when the line is untrusted and `fence` says so) and waits at
    // most `timeout` for the answer of `kind`. Throws "timed out." when none came.
    Reply exchange(const Pkt& packet, ReplyKind kind, std::chrono::nanoseconds timeout,
                   Fence fence = Fence::IfUntrusted) const;
    template <class P>
    Reply exchange(const P& packet, ReplyKind kind, std::chrono::nanoseconds timeout) const;
    // Makes the line trusted again before a command awaiting `kind` (see the header comment).
    void establishTrust(ReplyKind kind) const EXCLUDES(routeMutex);
    // Whether a request of `kind` is still unanswered.
    bool unansweredOf(ReplyKind kind) const REQUIRES(routeMutex);
    void requireUsable() const;
    void refuseInForkedChild() const;
    [[noreturn]] void _throwTeensyStatusError(const std::string& operationName, TeensyStatus status) const;
    // The status of a command that waits for one (anything else ends in the protocol error).
    TeensyStatus statusOf(Reply&& reply) const;

    std::chrono::nanoseconds scaled(std::chrono::seconds timeout) const noexcept;
    void startReceiveThread();
    void stopReceiveThread() noexcept;
    void markLinkLost(std::error_code code, const char* detail = "") noexcept EXCLUDES(lostMutex);
    void throwIfLinkLost() const EXCLUDES(lostMutex);
    bool inForkedChild() const noexcept;

    // ---- Commands' private steps
    TeensyStatus softReset(PktP2tReset& request);
    TeensyStatus hardReset(PktP2tReset& request);
    float reqOneReading(AdcChannel channel, const std::chrono::seconds& timeout) const;
    template <class P>
    std::vector<float> sendPacketAndGetWform(const P& request, const std::chrono::seconds& timeout,
                                             AdcChannel input) const;

    // Test-only timing; every user runs with the compiled-in constants.
    const SessionTiming timing;
    double timeoutScale;  // caller's thread only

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
    std::atomic<bool> running{false};
    EventQueue outputQueue;  // the requests' flag, the output events and their time
    std::thread receiveThread;

    // ---- Routing of replies. The caller arms and disarms; the receive thread routes.
    struct Unanswered {
        ReplyKind kind;
        std::uint64_t request;
    };
    mutable ReplySlot<Reply> replySlot;
    mutable Mutex routeMutex;
    mutable ReplyKind awaited GUARDED_BY(routeMutex) = ReplyKind::None;  // what the command in flight waits for
    mutable std::uint64_t awaitedRequest GUARDED_BY(routeMutex) = 0;     // the number of its request
    mutable bool awaitsAnyAnswer GUARDED_BY(routeMutex) = false;         // any reply of its kind will do
    mutable bool lineTrusted GUARDED_BY(routeMutex) = true;
    // Firmware-version and serial-number requests whose answers have not been seen since the line
    // was last proven, oldest first.
    mutable std::deque<Unanswered> unanswered GUARDED_BY(routeMutex);

    // Set by updateAcceptedTypes(), read by the receive thread before it frames what it read.
    static constexpr std::uint16_t kAlwaysAccepted = PacketFramer::typeBit(1) | PacketFramer::typeBit(5) | PacketFramer::typeBit(6);
    mutable std::atomic<std::uint16_t> acceptedTypes{kAlwaysAccepted};
    // Lets the caller stop the receive thread without the board's help.
    WakeupEvent wakeup;
    // The framer of handleIncomingBytes (the receive thread has its own).
    PacketFramer hookFramer;
    std::atomic<std::uint64_t> droppedBytes{0};
    // Set once the device is gone for good; every later command fails with lostError.
    std::atomic<bool> linkLost{false};
    // Requests written so far, and the count at the last time-out: an incomplete packet that the
    // receive thread held before the next request went out is dropped (see receive()).
    mutable std::atomic<std::uint64_t> requestsSent{0};
    mutable std::atomic<std::uint64_t> resyncBefore{0};
    // True while a receive thread is there to answer; a request sent without one could only time out.
    std::atomic<bool> receiving{false};
    // Set by the destructor: its one wake-up request goes out even when the thread has already ended.
    bool destroying = false;
    mutable Mutex lostMutex;
    std::error_code lostError GUARDED_BY(lostMutex);
    std::string lostDetail GUARDED_BY(lostMutex);
};

// One trace line on the error stream: the label, then " xx" per byte, then an end of line.
void dumpBuffer(std::string_view label, const std::uint8_t* bytes, std::size_t size);
void dumpBuffer(std::string_view label, const std::vector<std::uint8_t>& bytes);

}  // namespace trelk
