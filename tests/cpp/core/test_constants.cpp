// Scaling, the DAC code rule and the voltage check, at the values the board's documentation fixes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "trelk/constants.hpp"
#include "trelk/trelk.hpp"

using namespace trelk;

// EXPECT_EQ compares floats and doubles exactly here, so each literal must be the very value the
// header holds, not one close to it; AdcLsb has one entry per ADC channel index, as the conversion
// test indexes it by the channel's number.
TEST(Constants, HaveTheirDeclaredTypesAndValues) {
    // Checked at compile time, so a change of type stops the build instead of failing a test.
    static_assert(std::is_same_v<decltype(Trelk::MaxSettableVoltage_V), const float>);
    EXPECT_EQ(Trelk::MaxSettableVoltage_V, 1.8f);
    EXPECT_EQ(TEENSY_REF_VOLTAGE_V, 3.313f);
    EXPECT_EQ(MAX_PKT_LEN, 1024u);
    EXPECT_EQ(MAX_PKT_BODY_LEN, 1022u);
    EXPECT_EQ(SetCurrentTimeout.count(), 25);
    EXPECT_EQ(HardResetDelay.count(), 10);
    // The tick count of ResetTimeout must be a signed 64-bit integer, which fixes how wide any
    // arithmetic on it is.
    static_assert(std::is_same_v<decltype(ResetTimeout.count()), std::int64_t>);
    EXPECT_EQ(AdcLsb.size(), 32u);
    EXPECT_EQ(AdcLsb[0], 0.0008056640625);
    EXPECT_EQ(AdcLsb[16], 8.056640625e-09);
    // This literal has fewer digits than its neighbours, and the comparison is still exact: the
    // table must hold the double this literal rounds to.
    EXPECT_EQ(AdcLsb[22], 8.05664063e-10);
    EXPECT_EQ(AdcLsb[31], 2.44140625e-08);
}

// Walks every channel number below NUM_ADCS, so a fifth switchable input, or one of the four
// losing its switch, fails on the channel it concerns.
TEST(Constants, ExactlyFourInputsAreSwitchable) {
    for (int ch = 0; ch < NUM_ADCS; ++ch) {
        const bool expected = ch == 20 || ch == 21 || ch == 30 || ch == 31;
        // The streamed channel number labels a failure with the input that broke.
        EXPECT_EQ(IsSwitchableAdc(static_cast<AdcChannel>(ch)), expected) << ch;
    }
}

TEST(RangedValueToFloat, ConvertsCountsRangesAndIgnoresHighBits) {
    struct Case {
        std::uint16_t value;
        AdcChannel channel;
        float expected;
    };
    // The expected values are worked by hand: 0x0800 keeps 2048 counts, and 2048 × 0.0008056640625
    // = 1.65, whose nearest float is 1.6499999761581421; 0x0FFF gives 4095 counts,
    // 3.2991943359375. 0x1800 on GO23 has bit 12 set on a switchable input, so the 5e-5 of 0x0800
    // drops to 5e-7.
    const Case cases[] = {
        {0x0800, AdcChannel::AOUT0, 1.6499999761581421f},
        {0x0FFF, AdcChannel::AOUT0, 3.2991943359375f},
        {0x2800, AdcChannel::AOUT0, 1.6499999761581421f},  // bits 13-15 play no part
        {0x1800, AdcChannel::GO23, 5.0e-7f},               // low range on a switchable input
        {0x0800, AdcChannel::GO23, 5.0e-5f},
        {0x1800, AdcChannel::GO0_P, 1.65e-5f},             // range bit ignored without a switch
        {0xFFFF, AdcChannel::GO23, 9.9975580e-7f},         // the error marker converts like any value
        {0x0000, AdcChannel::GO5, 0.0f},
    };
    for (const auto& c : cases) {
        // Mirrors the rule step by step: keep the low 12 bits, scale by the channel's LSB in
        // double, narrow to float, then apply LOW_RANGE_FACTOR only when the input is switchable
        // and bit 12 is set.
        const float expected = static_cast<float>(
            static_cast<float>(AdcLsb[static_cast<std::size_t>(c.channel)] * (c.value & 0x0FFF)) *
            ((IsSwitchableAdc(c.channel) && (c.value & 0x1000)) ? LOW_RANGE_FACTOR : 1.0f));
        // An exact match against the mirrored formula pins the order of the narrowing and the
        // multiplication, not just the size of the result.
        EXPECT_EQ(rangedValueToFloat(c.value, c.channel), expected) << std::hex << c.value;
        // The tolerance is relative to the expected value, so the 0x0000 case gets zero tolerance
        // and must convert to exactly 0.
        EXPECT_NEAR(rangedValueToFloat(c.value, c.channel), c.expected, std::fabs(c.expected) * 1e-6f);
    }
    EXPECT_EQ(rangedValueToFloat(0x0800, AdcChannel::AOUT0), 1.6499999761581421f);
    EXPECT_EQ(rangedValueToFloat(0x0FFF, AdcChannel::AOUT0), 3.2991943359375f);
}

// One code stands for 0.001759531 V. 1.8 V over that step is about 1022.9998, so it truncates to
// 1022, the highest code the 1.8 V limit allows; 0.5 V gives about 284.17, so 284.
TEST(DacCodeRule, TruncatesAfterWideningToDouble) {
    struct Case {
        float volts;
        std::uint16_t code;
    };
    // The float nearest 0.001759531, widened to double, falls just short of the double step, which
    // the expected 0 shows: the division lands under 1 and truncates to 0, not 1.
    const Case cases[] = {
        {1.8f, 1022}, {0.5f, 284}, {0.001759531f, 0}, {0.0f, 0}, {1.7982407f, 1021},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dacCodeFromVoltage(c.volts), c.code) << c.volts;
    }
    // The inverse multiplies in double and narrows only the product to float, so it must match
    // this expression bit for bit.
    EXPECT_EQ(voltageFromDacCode(1022), static_cast<float>(1022 * 0.001759531));
    EXPECT_NEAR(voltageFromDacCode(1022), 1.7982407f, 1e-7f);
    EXPECT_NEAR(voltageFromDacCode(284), 0.4997068f, 1e-7f);
    // The voltage a code stands for, fed back in, lands one code lower.
    EXPECT_EQ(dacCodeFromVoltage(voltageFromDacCode(1022)), 1021);
}

// Both ends are inclusive. NaN compares false with everything, so only a check that accepts values
// inside the range, rather than one that refuses values outside it, turns it away, as the list
// requires.
TEST(ValidateVoltage, AcceptsBothEndsAndRefusesTheRest) {
    EXPECT_NO_THROW(validateVoltage(0.0f));
    EXPECT_NO_THROW(validateVoltage(1.8f));
    const float refused[] = {-0.001f, 1.8000001f, 2.0f, -1e-30f,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};
    for (float v : refused) {
        try {
            validateVoltage(v);
            // Reached only when no exception was thrown; the loop then goes on with the remaining
            // values.
            ADD_FAILURE() << "accepted " << v;
        } catch (const std::invalid_argument& e) {
            // Every refused value, NaN and infinity included, gets the same message text.
            EXPECT_STREQ(e.what(),
                         "attempting to set a voltage that is either negative or greater than the maximum "
                         "settable voltage.");
        }
    }
}

TEST(ChannelGuard, OnlyEnumeratorsAreValid) {
    EXPECT_TRUE(isValidChannel(DacChannel::TP));
    // 32 is one past TP, the highest DAC enumerator at 31, and -1 lies below the lowest.
    EXPECT_FALSE(isValidChannel(static_cast<DacChannel>(32)));
    EXPECT_FALSE(isValidChannel(static_cast<DacChannel>(-1)));
    EXPECT_TRUE(isValidChannel(AdcChannel::AOUT0));
    EXPECT_FALSE(isValidChannel(static_cast<AdcChannel>(99)));
}
