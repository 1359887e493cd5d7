#pragma once
// The public board class. A Trelk owns one session with one board: open it on the board's
// serial device, then call the commands. Every command runs on the caller's thread and blocks
// until the board answers or its time-out ends; at most one command may be in flight per object.
//
// Errors: std::invalid_argument / std::length_error for bad arguments (nothing is sent),
// std::runtime_error for time-outs ("timed out.") and board refusals, std::system_error for
// failures of the serial link, of the lock file and of the protocol. No command ever returns the
// answer to another; after a "timed out." one retry is enough. An object used in a child made by
// fork() refuses every command at once (open the device in the child).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "trelk/constants.hpp"
#include "trelk/protocol.hpp"
#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"

namespace trelk {

class TrelkImpl;
class EventQueue;

class Trelk {
public:
    static constexpr float MaxSettableVoltage_V = MAX_SETTABLE_VOLTAGE_V;

    Trelk();
    ~Trelk();
    Trelk(const Trelk&) = delete;
    Trelk& operator=(const Trelk&) = delete;

    void setDebug(bool debug);
    bool getDebug() const;

    // Opens, locks and configures the device and starts the receive thread. Opening the same
    // device again is a no-op; another device is refused; a path with a NUL byte is refused
    // (std::invalid_argument) before anything is opened.
    void open(const std::string& device) const;
    // The device path given to the first successful open, or nullptr before it.
    const char* getDeviceName() const;

    TeensyStatus reset(ResetType type) const;
    // (major, minor, patch); (255, 255, 255) when the board does not answer in time.
    std::tuple<int, int, int> getFirmwareVersion() const;

    float setVoltage(DacChannel channel, float volts) const;
    float getSetVoltage(DacChannel channel) const;
    void setVoltageWaveform(const std::vector<float>& volts) const;
    std::vector<float> getVoltageWaveform() const;

    float getMaxCurrent(AdcChannel channel) const;
    float setCurrent(AdcChannel adcChannel, DacChannel dacChannel, float amps) const;
    float getSetCurrent(AdcChannel channel) const;

    void setLedIntensity(std::uint8_t intensity) const;
    std::uint8_t getLedIntensity() const;
    void setBitDepth(BitDepth depth) const;
    BitDepth getBitDepth() const;

    float readVoltage(AdcChannel channel) const;
    float readCurrent(AdcChannel channel) const;

    std::vector<float> acquireWaveform(DacChannel output, AdcChannel input, float interval_s) const;
    std::vector<float> acquireTransientResponse(DacChannel output, AdcChannel input, float interval_s,
                                                float stepVolts) const;

    void sendVorixEvents(const std::vector<vorix::VorixInputEvent>& events) const;
    void requestEvents(float duration_s) const;
    std::array<std::uint32_t, NUM_C2FS> readC2fOutput(float duration_s) const;
    std::vector<VorixOutputEvent> readEvents() const;
    // The output event queue behind readEvents, for readers that want more than it gives
    // (continuous time, bulk records, the state of the stream). Refused in a forked child.
    EventQueue& eventQueue() const;

    std::uint32_t getTeensySN() const;

private:
    std::unique_ptr<TrelkImpl> impl;
};

}  // namespace trelk
