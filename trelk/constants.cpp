/*
 * Holds the per-channel ADC scale table and the checks and conversions for board readings and
 * requested voltages. AdcLsb is indexed by the AdcChannel integer value, so its order must follow
 * the enumeration. rangedValueToFloat reads it and asks IsSwitchableAdc whether the range bit
 * applies.
 */
#include "trelk/constants.hpp"

#include <stdexcept>

namespace trelk {

namespace {
constexpr double kVoltLsb = 0.0008056640625;       // AOUT0..AOUT15
constexpr double kGo0Go2Lsb = 8.056640625e-09;     // GO0_P, GO0_N, GO2_P, GO2_N
constexpr double kHundredMicroLsb = 2.44140625e-08; // the 100 uA inputs
constexpr double kGo5Go3Lsb = 8.05664063e-10;      // GO5, GO3
}  // namespace

// Voltage inputs fill indices 0 to 15 and current inputs start at FIRST_CURRENT_ADC.
const std::array<double, NUM_ADCS> AdcLsb = {
    kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb,
    kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb, kVoltLsb,
    kGo0Go2Lsb,        // GO0_P
    kGo0Go2Lsb,        // GO0_N
    kGo0Go2Lsb,        // GO2_P
    kGo0Go2Lsb,        // GO2_N
    kHundredMicroLsb,  // GO23
    kHundredMicroLsb,  // GO22
    kGo5Go3Lsb,        // GO5
    kGo5Go3Lsb,        // GO3
    kHundredMicroLsb,  // NCVDD1
    kHundredMicroLsb,  // PLUG
    kHundredMicroLsb,  // NCVDD3
    kHundredMicroLsb,  // NCVDD2
    kHundredMicroLsb,  // NCVDD5
    kHundredMicroLsb,  // NCVDD4
    kHundredMicroLsb,  // GO21_N
    kHundredMicroLsb,  // GO20_N
};

bool IsSwitchableAdc(AdcChannel channel) noexcept {
    return channel == AdcChannel::GO23 || channel == AdcChannel::GO22 || channel == AdcChannel::GO21_N ||
           channel == AdcChannel::GO20_N;
}

void validateVoltage(float volts) {
    // Written so that not-a-number fails too.
    if (!(volts >= 0.0f && volts <= MAX_SETTABLE_VOLTAGE_V)) {
        throw std::invalid_argument(
            "attempting to set a voltage that is either negative or greater than the maximum settable voltage.");
    }
}

float rangedValueToFloat(std::uint16_t rangedValue, AdcChannel channel) noexcept {
    const unsigned count = rangedValue & RANGED_VALUE_VALUE_MASK;
    float value = static_cast<float>(AdcLsb[static_cast<std::size_t>(channel)] * count);
    // For example, 0x1800 on GO23 has count 2048, and 2048 × 2.44140625e-08 = 5e-05, which the set
    // range bit scales to 5e-07. On other channels the bit is ignored.
    if (IsSwitchableAdc(channel) && (rangedValue & RANGED_VALUE_RANGE_MASK) != 0) {
        value *= LOW_RANGE_FACTOR;
    }
    return value;
}

}  // namespace trelk
