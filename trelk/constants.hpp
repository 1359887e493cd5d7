#pragma once
// The board's analogue side and the protocol's numeric limits: channel counts, scaling,
// resolutions, time-outs, and the conversions every analogue command uses. Immutable; any
// thread may use it.
#include <array>
#include <chrono>
#include <cstdint>

#include "trelk/protocol.hpp"

namespace trelk {

// ---- Channels, scaling and limits
constexpr int NUM_DACS = 32;
constexpr int NUM_ADCS = 32;
constexpr int FIRST_CURRENT_ADC = 16;

// Volts per count (voltage inputs) or amperes per count (current inputs), on the 12-bit scale.
extern const std::array<double, NUM_ADCS> AdcLsb;

constexpr double DAC_LSB_V = 0.001759531;
// Highest voltage any output, waveform point or step may be set to; Trelk::MaxSettableVoltage_V.
constexpr float MAX_SETTABLE_VOLTAGE_V = 1.8f;
constexpr float TEENSY_REF_VOLTAGE_V = 3.313f;

constexpr int RANGED_VALUE_VALUE_BITS = 12;
constexpr std::uint16_t RANGED_VALUE_VALUE_MASK = 0x0FFF;
constexpr std::uint16_t RANGED_VALUE_RANGE_MASK = 0x1000;
constexpr std::uint16_t MAX_RANGED_VALUE_VALUE = 4095;
constexpr std::uint16_t RANGED_VALUE_ERROR = 0xFFFF;

constexpr float R_HIGH_RANGE_Ohm = 330.0f;
constexpr float R_LOW_RANGE_Ohm = 33000.0f;
constexpr float LOW_RANGE_FACTOR = 0.01f;

constexpr int DEFAULT_BIT_DEPTH = 12;
// MAX_WAVEFORM_VALUES, MAX_SEND_VORIX_EVENTS, MAX_AERO_EVENTS, AERO_ADDRESS_SHIFT,
// AERO_TIMESTAMP_MASK, NUM_C2FS, MAX_PKT_LEN, MAX_PKT_BODY_LEN and the header masks live with
// the packet layouts in protocol.hpp.

// ---- Times, in seconds
constexpr float WAVEFORM_DELAY_RESOLUTION_S = 1e-6f;
constexpr float MAX_WAVEFORM_DELAY_S = 0.065535f;
constexpr float MIN_WAVEFORM_DELAY_10BIT_S = 8.2e-5f;
constexpr float MIN_WAVEFORM_DELAY_12BIT_S = 9.8e-5f;
constexpr float TRANS_RESP_DELAY_RESOLUTION_S = 1e-6f;
constexpr float MAX_TRANS_RESP_DELAY_S = 0.065535f;
constexpr float MIN_TRANS_RESP_DELAY_10BIT_S = 6e-6f;
constexpr float MIN_TRANS_RESP_DELAY_12BIT_S = 2.2e-5f;
constexpr float AER_OP_DURATION_RESOLUTION_S = 0.001f;
constexpr float MAX_AER_OP_DURATION_S = 65.535f;
constexpr float C2F_OP_DURATION_RESOLUTION_S = 0.001f;
constexpr float MAX_C2F_OP_DURATION_S = 65.535f;

// ---- Time-outs and delays, whole seconds
using std::chrono::seconds;
constexpr seconds ResetTimeout{5};
constexpr seconds GetFirmwareVersionTimeout{5};
constexpr seconds GetTeensySNTimeout{5};
constexpr seconds SetVoltageTimeout{5};
constexpr seconds SetVoltageWaveformTimeout{5};
constexpr seconds SetLedIntensityTimeout{5};
constexpr seconds SetBitDepthTimeout{5};
constexpr seconds SetCurrentTimeout{25};
constexpr seconds ReadVoltageTimeout{5};
constexpr seconds ReadCurrentTimeout{5};
constexpr seconds AcqWaveformTimeoutBase{5};
constexpr seconds AcqTransRespTimeoutBase{5};
constexpr seconds ReqC2fOutputTimeoutBase{5};
constexpr seconds SendVorixEventsTimeout{5};
constexpr seconds HardResetDelay{10};

// ---- Conversions

// True exactly for the four current inputs whose range is chosen by a switch on the board.
bool IsSwitchableAdc(AdcChannel channel) noexcept;

// Returns when 0 <= volts <= 1.8; otherwise (not-a-number included) throws std::invalid_argument
// "attempting to set a voltage that is either negative or greater than the maximum settable voltage.".
void validateVoltage(float volts);

// A ranged value from `channel` in volts or amperes: count times AdcLsb in double precision,
// narrowed to float, times LOW_RANGE_FACTOR when the channel is switchable and the range bit set.
float rangedValueToFloat(std::uint16_t rangedValue, AdcChannel channel) noexcept;

// The DAC code rule: code = low 16 bits of trunc(double(volts) / DAC_LSB_V), for a voltage that
// validateVoltage accepted; the voltage of a code is float(code * DAC_LSB_V).
inline std::uint16_t dacCodeFromVoltage(float volts) noexcept {
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(static_cast<double>(volts) / DAC_LSB_V));
}
inline float voltageFromDacCode(std::uint16_t code) noexcept {
    return static_cast<float>(code * DAC_LSB_V);
}

// Whether an enumeration value is one of its enumerators (Python can build any int).
constexpr bool isValidChannel(DacChannel c) noexcept {
    return static_cast<int>(c) >= 0 && static_cast<int>(c) < NUM_DACS;
}
constexpr bool isValidChannel(AdcChannel c) noexcept {
    return static_cast<int>(c) >= 0 && static_cast<int>(c) < NUM_ADCS;
}

}  // namespace trelk
