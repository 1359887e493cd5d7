#pragma once
// The virtual board's physical model: what the board's outputs hold and what its inputs read.
//
// Pure state and arithmetic, no I/O and no clock: the transport hands it one decoded request at
// a time and sends what it returns. Deterministic under the seed: the same requests in the same
// order give the same bytes. docs/virtual-board.md describes the model for users.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "virtual/packet_codec.hpp"
#include "virtual/virtual_board.hpp"

namespace vboard {

inline constexpr int DAC_CHANNELS = 32;
inline constexpr int ADC_CHANNELS = 32;
inline constexpr int FIRST_CURRENT_INPUT = 16;
inline constexpr double DAC_VOLTS_PER_CODE = 0.001759531;
inline constexpr double ADC_VOLTS_PER_COUNT = 0.0008056640625;
inline constexpr double LOW_RANGE_RATIO = 0.01;

// Amperes per count of a current input in its high range (0 for a voltage input).
double currentAmpsPerCount(int adcChannel);
bool isSwitchableInput(int adcChannel);

// A small deterministic generator (splitmix64): fast, and the same on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // -1, 0, 0 or +1 with equal odds: the ADC's last-count jitter.
    int jitter();

private:
    std::uint64_t state_;
};

// What the transport must do after one request.
struct ModelResult {
    std::vector<std::uint8_t> reply;           // empty: nothing to answer
    std::chrono::microseconds replyDelay{0};   // send the reply this much later
    std::optional<std::uint32_t> eventsForMs;  // stream AER output for this many milliseconds
    std::size_t pulses = 0;                    // pulse events among the chip input events
    bool restart = false;                      // hard reset: vanish after the reply, then come back
};

class BoardModel {
public:
    explicit BoardModel(const BoardOptions& options);

    ModelResult handle(const RequestView& request);

    // Brings the model to its power-on state after a hard-reset restart.
    void restart();

    // Settings.
    void setFirmwareVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
    void setSerialNumber(std::uint32_t serialNumber) { serialNumber_ = serialNumber; }
    void setSerialNumberAfterRestart(std::optional<std::uint32_t> serialNumber) {
        serialAfterRestart_ = serialNumber;
    }
    void setRangeSwitchLow(int adcChannel, bool low);
    void setTimeConstant(std::chrono::microseconds tau) { tau_ = tau; }
    void setSampleCount(int count);
    void setHardResetMode(HardResetMode mode, std::uint8_t status) {
        hardResetMode_ = mode;
        hardResetStatus_ = status;
    }

    // State.
    std::uint32_t serialNumber() const { return serialNumber_; }
    std::tuple<std::uint8_t, std::uint8_t, std::uint8_t> firmwareVersion() const { return {major_, minor_, patch_}; }
    std::uint16_t dacCode(int dacChannel) const;
    const std::vector<std::uint16_t>& storedWaveform() const { return waveform_; }
    std::uint8_t ledIntensity() const { return led_; }
    int bitDepth() const { return bitDepth_; }
    const std::vector<std::uint32_t>& chipEvents() const { return chipEvents_; }
    // Current last set on a current input, in amperes.
    double current(int adcChannel) const;

    // The ranged value one conversion of `adcChannel` gives now (noise included).
    std::uint16_t read(int adcChannel);

private:
    ModelResult reset(std::span<const std::uint8_t> body);
    ModelResult setCurrent(std::span<const std::uint8_t> body);
    ModelResult acquire(int dac, int adc, std::uint16_t intervalUs, std::optional<std::uint16_t> stepCode);
    ModelResult readC2f(std::span<const std::uint8_t> body);
    void clearOutputs();
    // Count of an analogue value already expressed in (fractional) counts: noise, clamp, bit depth.
    std::uint16_t convert(double counts);
    std::size_t sampleCount() const;

    std::uint8_t major_, minor_, patch_;
    std::uint32_t serialNumber_;
    std::optional<std::uint32_t> serialAfterRestart_;
    Rng rng_;
    std::array<std::uint16_t, DAC_CHANNELS> dac_{};
    std::array<double, ADC_CHANNELS> currentAmps_{};
    std::array<bool, ADC_CHANNELS> switchLow_{};
    std::vector<std::uint16_t> waveform_;
    std::uint8_t led_ = 0;
    int bitDepth_ = 12;
    std::chrono::microseconds tau_{500};
    int sampleCount_ = 0;
    HardResetMode hardResetMode_ = HardResetMode::Restart;
    std::uint8_t hardResetStatus_ = 0;
    std::vector<std::uint32_t> chipEvents_;
};

}  // namespace vboard
