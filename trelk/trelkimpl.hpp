#pragma once
// The engine behind one board object: the serial link, the receive thread that frames and
// dispatches the board's packets, the reply slots the commands wait on, the record of the values
// last set on the board, and the queue of chip output events.
//
// Threads: every command runs on the caller's thread, at most one at a time per object. The
// receive thread reads the device, frames packets, fulfils reply slots, stores the last status and
// appends output events. Errors it finds (unknown packet types, refused commands, unknown
// statuses, bad C2F packets, truncated packets) fail the command that waits, at once, with that
// error. Losing the device ends the thread, fails the waiting command and makes every later
// command fail at once with a system error naming the device. A command that times out has the
// thread drop an incomplete packet begun before its request, so a glitch on the line costs one
// time-out rather than every later reply.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "serial/teensy_serial.hpp"
#include "serial/wakeup_event.hpp"
#include "trelk/constants.hpp"
#include "trelk/protocol.hpp"
#include "trelk/reply_slot.hpp"
#include "trelk/session_timing.hpp"
#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"

namespace trelk {

// Value of lastTeensyStatus before the board has sent any status.
constexpr std::uint8_t NO_TEENSY_STATUS_YET = 0xFF;

class TrelkImpl {
public:
    explicit TrelkImpl(const SessionTiming& timing = {});
    // Stops the receive thread: when it runs, one firmware-version request (its answer wakes the
    // thread), then the wake-up event, then join. Never throws, never hangs on a silent board.
    ~TrelkImpl();
    TrelkImpl(const TrelkImpl&) = delete;
    TrelkImpl& operator=(const TrelkImpl&) = delete;

    void setDebug(bool on) noexcept { debug.store(on, std::memory_order_relaxed); }
    bool getDebug() const noexcept { return debug.load(std::memory_order_relaxed); }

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

    // ---- Internal, for the fuzzer and the benchmarks (no device needed) -------------------------
    // Frames and dispatches every complete packet at the front of `buffer` exactly as the receive
    // thread does, removes them and leaves an incomplete tail. Errors go to the armed slots; none
    // escapes.
    void handleIncomingBytes(std::vector<std::uint8_t>& buffer);
    // The same on raw bytes: returns how many bytes of complete packets it dispatched.
    std::size_t dispatchPackets(const std::uint8_t* bytes, std::size_t size,
                                std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now());
    // Arms the slots whose bit is set (0 status, 1 firmware version, 2 reading, 3 waveform, 4 C2F,
    // 5 serial number) with fresh promises and disarms the others.
    void testArmSlots(unsigned mask);
    void testSetAwaitingEvents(bool awaiting);

private:
    // ---- Session core
    void receive();
    // A framed packet where it lies in the receive buffer: the header in host order, the body
    // still in wire order (each handler converts the fields it reads, never past bodyLength()).
    struct IncomingPacket {
        std::uint16_t header;
        const std::uint8_t* body;
        // When the read that completed this packet returned.
        std::chrono::steady_clock::time_point arrival;
        std::size_t bodyLength() const noexcept { return getPktSizeFromHeader(header) - 2; }
        std::uint16_t type() const noexcept { return static_cast<std::uint16_t>(header & PKT_HDR_PKT_TYPE_MASK); }
    };
    void handleTeensyToPcPacket(const IncomingPacket& packet);
    void handleTeensyStatus(std::uint8_t status);
    void handleTeensyWaveform(const IncomingPacket& packet);
    void handleTeensyAerOutput(const IncomingPacket& packet);
    void handleTeensyC2fOutput(const IncomingPacket& packet);
    void resynchronise() const noexcept;
    void transmit(const Pkt& packet) const;
    template <class T, class P>
    T sendPacketAndGetReply(ReplySlot<T>& slot, const P& packet, const std::chrono::seconds& timeout) const;
    [[noreturn]] void _throwTeensyStatusError(const std::string& operationName) const;

    std::chrono::nanoseconds scaled(std::chrono::seconds timeout) const noexcept;
    void startReceiveThread();
    void stopReceiveThread() noexcept;
    void failWaitingSlots(const std::exception_ptr& error) noexcept;
    void markLinkLost(std::error_code code, const char* detail = "") noexcept;
    void throwIfLinkLost() const;

    // ---- Commands' private steps
    TeensyStatus softReset(PktP2tReset& request);
    TeensyStatus hardReset(PktP2tReset& request);
    float reqOneReading(AdcChannel channel, const std::chrono::seconds& timeout) const;
    template <class P>
    std::vector<float> sendPacketAndGetWform(const P& request, const std::chrono::seconds& timeout,
                                             AdcChannel input) const;

    // Test-only timing; every user runs with the compiled-in constants.
    const SessionTiming timing;

    // The members of the session, in this order.
    std::atomic<bool> debug{false};  // read by the receive thread while the caller may change it
    TeensySerial serial;
    std::string deviceName;
    mutable ReplySlot<TeensyStatus> statusSlot;
    mutable ReplySlot<PktT2pFirmwareVersion> firmwareVersionSlot;
    mutable ReplySlot<std::uint16_t> readingSlot;
    mutable ReplySlot<std::vector<std::uint16_t>> waveformSlot;
    mutable ReplySlot<std::array<std::uint32_t, NUM_C2FS>> c2fSlot;
    mutable ReplySlot<std::uint32_t> teensySNSlot;
    std::array<float, NUM_DACS> setVoltages{};
    std::array<float, NUM_ADCS> setCurrents{};
    std::vector<float> voltageWaveform;
    std::uint8_t ledIntensity = 0;
    BitDepth bitDepth = static_cast<BitDepth>(DEFAULT_BIT_DEPTH);
    std::atomic<std::uint8_t> lastTeensyStatus{NO_TEENSY_STATUS_YET};
    std::atomic<bool> running{false};
    std::mutex eventMutex;
    bool awaitingEvents = false;                  // guarded by eventMutex
    std::vector<VorixOutputEvent> outputEvents;   // guarded by eventMutex
    std::size_t eventCapacityHint = 0;            // guarded by eventMutex
    std::thread receiveThread;

    // Lets the caller stop the receive thread without the board's help.
    WakeupEvent wakeup;
    // Set once the device is gone for good; every later command fails with lostError.
    std::atomic<bool> linkLost{false};
    // Requests written so far, and the count at the last time-out: an incomplete packet that the
    // receive thread began before that request was sent is dropped (see receive()).
    mutable std::atomic<std::uint64_t> requestsSent{0};
    mutable std::atomic<std::uint64_t> resyncBefore{0};
    // True while a receive thread is there to answer; a request sent without one could only time out.
    std::atomic<bool> receiving{false};
    // Set by the destructor: its one wake-up request goes out even when the thread has already ended.
    bool destroying = false;
    mutable std::mutex lostMutex;
    std::error_code lostError;    // guarded by lostMutex
    const char* lostDetail = "";  // guarded by lostMutex
};

// One trace line on the error stream: the label, then " xx" per byte, then an end of line.
void dumpBuffer(std::string_view label, const std::uint8_t* bytes, std::size_t size);
void dumpBuffer(std::string_view label, const std::vector<std::uint8_t>& bytes);

}  // namespace trelk
