// Every board command against the virtual board: its result, the exact request bytes the board
// received, the record before and after, and its errors with their exact messages.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "session_support.hpp"
#include "trelk/trelk.hpp"

namespace sessiontest {
namespace {

using trelk::AdcChannel;
using trelk::BitDepth;
using trelk::DacChannel;

// NaN fails every ordered comparison, so a range check such as `v < 0 || v > max` would let it
// through. The cases below use kNaN to require that each check refuses NaN explicitly.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// One message is shared by setVoltage, setVoltageWaveform and the step voltage of
// acquireTransientResponse, so the same voltage bound guards all three.
const std::string kVoltageMessage =
    "attempting to set a voltage that is either negative or greater than the maximum settable voltage.";

// Runs `call`, expects exception E with `message`, and that the board received nothing.
template <class E, class F>
void expectRefusedBeforeSending(const vboard::VirtualBoard& board, F&& call, const std::string& message) {
    // The request count is taken before the call so the check below measures only what this one
    // call sent.
    const auto before = board.requests().size();
    expectThrowWithMessage<E>(std::forward<F>(call), message);
    // An unchanged count means validation ran before any bytes were written. It also means no
    // reply is left pending that could confuse the next call on the same session.
    EXPECT_EQ(board.requests().size(), before) << "nothing may be sent";
}

// ---- Record of a new object ---------------------------------------------------------------------

TEST_F(BoardSession, NewObjectRecordHoldsTheStartValuesWithoutAskingTheBoard) {
    // A fresh session reports zero for every DAC voltage and ADC current, an empty waveform, LED 0
    // and 12-bit depth.
    for (int c = 0; c < trelk::NUM_DACS; ++c) EXPECT_EQ(session->getSetVoltage(static_cast<DacChannel>(c)), 0.0f);
    for (int c = 0; c < trelk::NUM_ADCS; ++c) EXPECT_EQ(session->getSetCurrent(static_cast<AdcChannel>(c)), 0.0f);
    EXPECT_TRUE(session->getVoltageWaveform().empty());
    EXPECT_EQ(session->getLedIntensity(), 0);
    EXPECT_EQ(session->getBitDepth(), BitDepth::BitDepth12);
    // An empty request log proves these getters answer from the session's record rather than by
    // asking the board.
    EXPECT_TRUE(board.requests().empty());
}

// Each operation must name the offending kind of channel. Where one argument is valid and the
// other is not, the message must be about the bad one.
TEST_F(BoardSession, ChannelsOutsideTheirEnumerationAreRefusedByEveryOperation) {
    const std::string dac = "DAC channel out of range.";
    const std::string adc = "ADC channel out of range.";
    // -1 lies below both enumerations. The expected messages show that 32 and 99 are out of range
    // for both DAC and ADC channels.
    for (const int bad : {-1, 32, 99}) {
        SCOPED_TRACE(bad);
        const auto d = static_cast<DacChannel>(bad);
        const auto a = static_cast<AdcChannel>(bad);
        auto& s = *session;
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.setVoltage(d, 1.0f); }, dac);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.getSetVoltage(d); }, dac);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.getMaxCurrent(a); }, adc);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.setCurrent(a, DacChannel::AIN0, 1e-6f); }, adc);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.setCurrent(AdcChannel::GO0_P, d, 1e-6f); }, dac);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.getSetCurrent(a); }, adc);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.readVoltage(a); }, adc);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.readCurrent(a); }, adc);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.acquireWaveform(d, AdcChannel::AOUT0, 1e-3f); }, dac);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { s.acquireWaveform(DacChannel::AIN0, a, 1e-3f); }, adc);
        expectRefusedBeforeSending<std::invalid_argument>(
            board, [&] { s.acquireTransientResponse(d, AdcChannel::AOUT0, 1e-3f, 1.0f); }, dac);
        expectRefusedBeforeSending<std::invalid_argument>(
            board, [&] { s.acquireTransientResponse(DacChannel::AIN0, a, 1e-3f, 1.0f); }, adc);
    }
}

// ---- Voltages ---------------------------------------------------------------------------------------

TEST_F(BoardSession, SetVoltageSendsTheTruncatedCodeAndRecordsItsVoltage) {
    // `bytes` is the exact request in hex, and `expected` is the voltage the session returns and
    // records after truncating to a DAC code.
    struct Case {
        DacChannel channel;
        float volts;
        const char* bytes;
        float expected;
    };
    // The codes show one step of 1.8/1023 V. 1.8 V becomes code 0x3fe = 1022, which is 1.7982407
    // V. 0.5 V becomes 0x11c = 284, which is 0.4997068 V. Sending 1.7982407 back yields 1021, not
    // 1022, so re-sending a recorded value can lose one step. The value 0.001759531 still
    // truncates to code 0. The last byte is the channel, so TP is sent as 0x1f.
    const Case cases[] = {
        {DacChannel::AIN0, 1.8f, "0c 03 03 fe 00", 1.7982407f},
        {DacChannel::AIN0, 0.5f, "0c 03 01 1c 00", 0.4997068f},
        {DacChannel::AIN0, 1.7982407f, "0c 03 03 fd 00", 1.7964811f},
        {DacChannel::AIN0, 0.0f, "0c 03 00 00 00", 0.0f},
        {DacChannel::AIN0, 0.001759531f, "0c 03 00 00 00", 0.0f},
        {DacChannel::TP, 1.0f, "0c 03 02 38 1f", 0.99941361f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const float set = session->setVoltage(c.channel, c.volts);
        // The returned value is the voltage of the truncated code, not the requested one.
        EXPECT_FLOAT_EQ(set, c.expected);
        EXPECT_EQ(hex(lastRequest()), c.bytes);
        EXPECT_EQ(session->getSetVoltage(c.channel), set);
        // Bytes 2 and 3 of the request are the code, big-endian: "03 fe" is 0x03 << 8 | 0xfe =
        // 1022, and the board must hold exactly that.
        EXPECT_EQ(board.dacCode(static_cast<int>(c.channel)), unhex(c.bytes)[2] << 8 | unhex(c.bytes)[3]);
    }
}

// A known value is set first so the test can show that every refusal below leaves it in place.
TEST_F(BoardSession, SetVoltageRefusalsLeaveTheRecord) {
    session->setVoltage(DacChannel::AIN5, 1.0f);
    const float before = session->getSetVoltage(DacChannel::AIN5);
    // The upper bound is 1.8 V exactly: 1.8000001 is already refused. Negative values, NaN and
    // infinity share the same message.
    for (const float bad : {-0.001f, 1.81f, 1.8000001f, kNaN, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { session->setVoltage(DacChannel::AIN5, bad); },
                                                          kVoltageMessage);
    }
    // The board answers the next request with status 1 instead of success. The session must throw
    // and keep the previous recorded voltage.
    board.replaceNextReplyWithStatus(1);
    expectThrowWithMessage<std::runtime_error>([&] { session->setVoltage(DacChannel::AIN5, 0.5f); },
                                               "setVoltage() received unexpected Teensy error status 1");
    EXPECT_EQ(session->getSetVoltage(DacChannel::AIN5), before);
}

// The waveform request carries one big-endian code per point, truncated as in setVoltage. The
// record keeps the voltages of the codes sent, not the inputs.
TEST_F(BoardSession, VoltageWaveformIsSentAsCodesAndRecordedAsSent) {
    session->setVoltageWaveform({1.8f, 0.5f});
    EXPECT_EQ(hex(lastRequest()), "10 04 03 fe 01 1c");
    EXPECT_EQ(session->getVoltageWaveform(), (std::vector<float>{1.7982407f, 0.4997068f}));
    EXPECT_EQ(board.storedWaveform(), (std::vector<std::uint16_t>{1022, 284}));

    std::vector<float> longest(511);
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<float>(i) * 1.8f / 511.0f;
    session->setVoltageWaveform(longest);
    const Bytes sent = lastRequest();
    ASSERT_EQ(sent.size(), 1024u);
    // The body is 511 × 2 = 1022 bytes. Its length exceeds one byte, so its top two bits sit in
    // the low bits of the first byte: 0x10 | 3 = 0x13, then 0xfe, giving 0x3fe = 1022.
    EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + 2)), "13 fe");
    EXPECT_EQ(session->getVoltageWaveform().size(), 511u);
    EXPECT_EQ(board.storedWaveform().size(), 511u);

    // An empty waveform is allowed. It sends a zero-length body and clears the record.
    session->setVoltageWaveform({});
    EXPECT_EQ(hex(lastRequest()), "10 00");
    EXPECT_TRUE(session->getVoltageWaveform().empty());
}

TEST_F(BoardSession, VoltageWaveformRefusalsLeaveTheRecord) {
    session->setVoltageWaveform({1.8f, 0.5f});
    const auto before = session->getVoltageWaveform();
    expectRefusedBeforeSending<std::length_error>(
        board, [&] { session->setVoltageWaveform(std::vector<float>(512, 1.0f)); },
        "attempting to set a waveform with more than the maximum possible number of points.");
    // One bad point (2.0) refuses the whole waveform, even though the points before it are valid;
    // nothing is sent.
    expectRefusedBeforeSending<std::invalid_argument>(board, [&] { session->setVoltageWaveform({1.0f, 1.0f, 2.0f}); },
                                                      kVoltageMessage);
    expectRefusedBeforeSending<std::invalid_argument>(board, [&] { session->setVoltageWaveform({kNaN}); },
                                                      kVoltageMessage);
    board.replaceNextReplyWithStatus(6);
    expectThrowWithMessage<std::runtime_error>([&] { session->setVoltageWaveform({0.1f}); },
                                               "setVoltageWaveform() received unexpected Teensy error status 6");
    EXPECT_EQ(session->getVoltageWaveform(), before);
}

TEST_F(BoardSession, LedIntensityAndBitDepthAreSentUnchangedAndRecordedOnSuccess) {
    // The LED value goes out as the single body byte: 200 is 0xc8, 255 is 0xff.
    session->setLedIntensity(200);
    EXPECT_EQ(hex(lastRequest()), "18 01 c8");
    EXPECT_EQ(session->getLedIntensity(), 200);
    EXPECT_EQ(board.ledIntensity(), 200);
    session->setLedIntensity(255);
    EXPECT_EQ(hex(lastRequest()), "18 01 ff");

    board.replaceNextReplyWithStatus(1);
    expectThrowWithMessage<std::runtime_error>([&] { session->setLedIntensity(7); },
                                               "setLedIntensity() received unexpected Teensy error status 1");
    // After the status-1 refusal the record still holds 255, the last value the board accepted.
    EXPECT_EQ(session->getLedIntensity(), 255);

    session->setBitDepth(BitDepth::BitDepth10);
    // The depth is sent as its bit count: 10 is 0x0a.
    EXPECT_EQ(hex(lastRequest()), "1c 01 0a");
    EXPECT_EQ(session->getBitDepth(), BitDepth::BitDepth10);
    EXPECT_EQ(board.bitDepth(), 10);

    // A depth the board does not know is the board's to refuse (with status 9, an unknown status).
    try {
        // 11 is no BitDepth enumerator, yet the session sends it unchecked as 0x0b and leaves the
        // refusal to the board.
        session->setBitDepth(static_cast<BitDepth>(11));
        ADD_FAILURE() << "expected the board's refusal";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "received unknown status 9: Input/output error");
    }
    EXPECT_EQ(hex(lastRequest()), "1c 01 0b");
    // A refused depth is never recorded; the record keeps the last accepted 10-bit setting.
    EXPECT_EQ(session->getBitDepth(), BitDepth::BitDepth10);

    board.replaceNextReplyWithStatus(2);
    expectThrowWithMessage<std::runtime_error>([&] { session->setBitDepth(BitDepth::BitDepth12); },
                                               "setBitDepth() received unexpected Teensy error status 2");
    EXPECT_EQ(session->getBitDepth(), BitDepth::BitDepth10);
}

// ---- Currents ---------------------------------------------------------------------------------------

TEST_F(BoardSession, MaxCurrentIsTheHighRangeFullScale) {
    // 3.2991942e-05 is 4095/4096 of 3.3e-5, so one GO0_P step is 3.3e-5/4096 A. GO23's
    // 9.9975587e-05 is 4095 × 2.44140625e-08.
    EXPECT_FLOAT_EQ(session->getMaxCurrent(AdcChannel::GO0_P), 3.2991942e-05f);
    EXPECT_FLOAT_EQ(session->getMaxCurrent(AdcChannel::GO23), 9.9975587e-05f);
    board.setRangeSwitchLow(20, true);
    // Switching GO23's range low does not change its reported maximum; only the high range's full
    // scale is reported.
    EXPECT_FLOAT_EQ(session->getMaxCurrent(AdcChannel::GO23), 9.9975587e-05f);
    EXPECT_FLOAT_EQ(session->getMaxCurrent(AdcChannel::GO5), 3.2991943e-06f);
    expectThrowWithMessage<std::invalid_argument>([&] { session->getMaxCurrent(AdcChannel::AOUT0); },
                                                  "attempting to get the maximum current for a voltage channel.");
    expectThrowWithMessage<std::invalid_argument>([&] { session->getMaxCurrent(AdcChannel::AOUT15); },
                                                  "attempting to get the maximum current for a voltage channel.");
    // Every check here is answered from constants, without any request.
    EXPECT_TRUE(board.requests().empty());
}

// The request body is the 16-bit target count, then the DAC channel, then the ADC channel. Bit 12
// (0x1000) marks the low range. Switch 20 is the one for GO23.
TEST_F(BoardSession, SetCurrentEncodesTheTargetInTheRangeItChooses) {
    board.setRangeSwitchLow(20, true);  // GO23
    struct Case {
        AdcChannel channel;
        float amps;
        const char* bytes;
    };
    // In the low range a GO23 step is 2.44140625e-10 A, so 5e-7 A is 2048 = 0x800, sent as 0x1800.
    // For GO0_P, 1e-5 / (3.3e-5/4096) = 1241.2, which truncates to 0x4d9 and carries no range bit.
    const Case cases[] = {
        {AdcChannel::GO23, 5e-7f, "14 04 18 00 10 14"},  // low range, count 2048
        {AdcChannel::GO23, 0.0f, "14 04 10 00 10 14"},   // low range, count 0
        {AdcChannel::GO0_P, 1e-5f, "14 04 04 d9 10 10"}, // no switch: never the range bit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const float reached = session->setCurrent(c.channel, DacChannel::GO23, c.amps);
        EXPECT_EQ(hex(lastRequest()), c.bytes);
        EXPECT_EQ(session->getSetCurrent(c.channel), reached);
        // The returned value must lie within two least steps of the target, taken from AdcLsb for
        // that channel.
        EXPECT_NEAR(reached, c.amps, 2 * trelk::AdcLsb[static_cast<std::size_t>(c.channel)]);
    }
    board.setRangeSwitchLow(20, false);
    // With the switch high, 5e-5 A goes out as 0x800 × 2.44140625e-08. 1e-6 A is just above 1 % of
    // 9.9975587e-05, so it stays in the high range as 40 (40.96 truncated).
    for (const auto& [amps, bytes] : {std::pair{5e-5f, "14 04 08 00 10 14"}, std::pair{1e-6f, "14 04 00 28 10 14"}}) {
        SCOPED_TRACE(bytes);
        session->setCurrent(AdcChannel::GO23, DacChannel::GO23, amps);
        EXPECT_EQ(hex(lastRequest()), bytes) << "at or above 1 % of full scale: high range only";
    }
}

TEST_F(BoardSession, SetCurrentReturnsTheBoardsReadingWithItsRangeBit) {
    // The board's reply decides the result, not the target: a reading of 0x1800 is decoded in the
    // low range as 5e-7 A, even though 5e-5 was asked for.
    board.replaceNextReplyWithBytes(readingPacket(0x1800));
    EXPECT_FLOAT_EQ(session->setCurrent(AdcChannel::GO23, DacChannel::GO23, 5e-5f), 5.0e-7f);
    EXPECT_FLOAT_EQ(session->getSetCurrent(AdcChannel::GO23), 5.0e-7f);
}

TEST_F(BoardSession, SetCurrentFallsBackToTheHighRangeOnceWhenTheSwitchDisagrees) {
    // Switch high (the board's default): the low-range attempt is refused with status 2.
    const float reached = session->setCurrent(AdcChannel::GO23, DacChannel::GO23, 5e-7f);
    auto log = requestLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "14 04 18 00 10 14");
    EXPECT_EQ(log[1], "14 04 00 14 10 14");
    // The retry sends 5e-7 / 2.44140625e-08 = 20.48 truncated to 20 (0x14) in the high range, so
    // the result is near 20 high-range steps.
    EXPECT_NEAR(reached, 20 * 2.44140625e-08, 2 * 2.44140625e-08);
    EXPECT_EQ(session->getSetCurrent(AdcChannel::GO23), reached);

    // Both attempts refused: the first by a replaced status, the second by the switch (now low).
    board.clearRequests();
    // The switch now refuses the high-range retry, and the replaced status 2 refuses the low-range
    // first attempt. Both requests are sent before the switch message is thrown.
    board.setRangeSwitchLow(20, true);
    board.replaceNextReplyWithStatus(2);
    expectThrowWithMessage<std::runtime_error>(
        [&] { session->setCurrent(AdcChannel::GO23, DacChannel::GO23, 5e-7f); },
        "error occurred trying to set current. Incorrect current range set on switch.");
    EXPECT_EQ(board.requests().size(), 2u);
    // The failed pair leaves the record at the value reached by the earlier successful fallback.
    EXPECT_EQ(session->getSetCurrent(AdcChannel::GO23), reached);

    // A high-range attempt refused by the switch is not retried.
    board.clearRequests();
    // 5e-5 A starts in the high range; the switch being low refuses it, and no low-range retry
    // follows.
    expectThrowWithMessage<std::runtime_error>(
        [&] { session->setCurrent(AdcChannel::GO23, DacChannel::GO23, 5e-5f); },
        "error occurred trying to set current. Incorrect current range set on switch.");
    EXPECT_EQ(requestLog(), (std::vector<std::string>{"14 04 08 00 10 14"}));
}

TEST_F(BoardSession, SetCurrentRefusalsCarryTheirMessagesAndLeaveTheRecord) {
    // `before` is the result of a successful call and must survive every refusal below.
    const float before = session->setCurrent(AdcChannel::GO0_P, DacChannel::GO0, 1e-5f);
    // Statuses 3 and 4 have messages of their own. 0 is treated here as unexpected, because a
    // successful setCurrent is answered with a reading, not a status.
    const std::pair<std::uint8_t, std::string> statuses[] = {
        {3, "error occurred trying to set current. Target current outside range settable with allowable DAC values."},
        {4, "error occurred trying to set current. Target current outside of search range."},
        {0, "setCurrent() received unexpected Teensy error status 0"},
        {6, "setCurrent() received unexpected Teensy error status 6"},
    };
    for (const auto& [status, message] : statuses) {
        SCOPED_TRACE(message);
        board.replaceNextReplyWithStatus(status);
        expectThrowWithMessage<std::runtime_error>(
            [&] { session->setCurrent(AdcChannel::GO0_P, DacChannel::GO0, 2e-5f); }, message);
        EXPECT_EQ(session->getSetCurrent(AdcChannel::GO0_P), before);
    }
    // 3.3e-5 is just above GO0_P's maximum of 3.2991942e-05. Negative values and NaN share one
    // message, and all are refused before sending.
    const std::pair<float, std::string> targets[] = {
        {3.3e-5f, "attempting to set a current that is outside the range of settable currents for this ADC."},
        {-1e-6f, "current must not be negative or NaN."},
        {kNaN, "current must not be negative or NaN."},
    };
    for (const auto& [target, message] : targets) {
        SCOPED_TRACE(message);
        // A structured binding cannot be captured by a lambda before C++20, so the value is copied
        // to a plain local first.
        const float amps = target;
        expectRefusedBeforeSending<std::invalid_argument>(
            board, [&] { session->setCurrent(AdcChannel::GO0_P, DacChannel::GO0, amps); }, message);
    }
    // A voltage ADC channel is refused for setCurrent with its own message.
    expectRefusedBeforeSending<std::invalid_argument>(
        board, [&] { session->setCurrent(AdcChannel::AOUT3, DacChannel::GO0, 1e-6f); },
        "attempting to set a current on a voltage ADC channel.");
    EXPECT_EQ(session->getSetCurrent(AdcChannel::GO0_P), before);
}

// ---- Readings ---------------------------------------------------------------------------------------

TEST_F(BoardSession, ReadingsConvertTheRangedValueOfTheirChannel) {
    struct Case {
        AdcChannel channel;
        std::uint16_t reply;
        float expected;
    };
    // One voltage step is 3.3/4096 V: 0x0800 is 1.65 V and 0x0FFF is 3.2991943 V. 0x2800 gives the
    // same value as 0x0800, so bit 13 is dropped. For GO23, bit 12 selects the low range. GO0_P
    // has no switch, so 0x1800 reads as 0x800 × 3.3e-5/4096 = 1.65e-5 A.
    const Case cases[] = {
        {AdcChannel::AOUT0, 0x0800, 1.6499999761581421f},
        {AdcChannel::AOUT0, 0x0FFF, 3.2991943359375f},
        {AdcChannel::AOUT0, 0x2800, 1.6499999761581421f},  // bits 13-15 play no part
        {AdcChannel::GO23, 0x1800, 5.0e-7f},                // low range
        {AdcChannel::GO23, 0x0800, 5.0e-5f},
        {AdcChannel::GO0_P, 0x1800, 1.65e-5f},              // no switch: range bit ignored
    };
    for (const Case& c : cases) {
        const int ch = static_cast<int>(c.channel);
        SCOPED_TRACE(ch);
        board.replaceNextReplyWithBytes(readingPacket(c.reply));
        // Channels below 16 are voltage inputs and are read as voltages; the rest are read as
        // currents.
        const float value = ch < 16 ? session->readVoltage(c.channel) : session->readCurrent(c.channel);
        EXPECT_FLOAT_EQ(value, c.expected);
        // A reading request is command 0x20, length 1, then the ADC channel number.
        EXPECT_EQ(lastRequest(), (Bytes{0x20, 0x01, static_cast<std::uint8_t>(ch)}));
    }
}

TEST_F(BoardSession, ReadingsRefuseTheOtherKindOfChannel) {
    expectRefusedBeforeSending<std::invalid_argument>(board, [&] { session->readVoltage(AdcChannel::GO0_P); },
                                                      "attempting to read a voltage on a current ADC channel.");
    expectRefusedBeforeSending<std::invalid_argument>(board, [&] { session->readCurrent(AdcChannel::AOUT15); },
                                                      "attempting to read a current on a voltage ADC channel.");
    // The same channels pass when used with the matching kind of reading.
    EXPECT_NO_THROW(session->readVoltage(AdcChannel::AOUT15));
    EXPECT_NO_THROW(session->readCurrent(AdcChannel::GO0_P));
}

TEST_F(BoardSession, ReadingFollowsTheOutputSetAndIgnoresTheBitDepth) {
    const float set = session->setVoltage(DacChannel::AIN3, 1.0f);
    // The test expects the reading on AOUT3 to follow the voltage set on AIN3 within 0.002 V.
    EXPECT_NEAR(session->readVoltage(AdcChannel::AOUT3), set, 0.002);
    session->setBitDepth(BitDepth::BitDepth10);
    board.replaceNextReplyWithBytes(readingPacket(0x0800));
    // After switching to 10-bit depth, 0x0800 still converts as a 12-bit value, 1.65 V.
    EXPECT_FLOAT_EQ(session->readVoltage(AdcChannel::AOUT0), 1.6499999761581421f);
}

// ---- Acquisitions -----------------------------------------------------------------------------------

TEST_F(BoardSession, AcquisitionIntervalsAreCheckedForTheBitDepthAndEncodedInMicroseconds) {
    struct Case {
        BitDepth depth;
        bool transient;
        float interval;
        const char* bytesOrMessage;  // the request, or the refusal
    };
    const std::string less12 = "interval less than the minimum possible in 12-bit mode.";
    const std::string less10 = "interval less than the minimum possible in 10-bit mode.";
    const std::string greater = "interval greater than the maximum supported.";
    // The interval is sent in whole microseconds: 9.8e-5 is 98 (0x62), 0.01 is 10000 (0x2710) and
    // 0.065535 is 65535. The largest is 65535 µs. The smallest waveform interval is 98 µs at 12
    // bits and 82 µs at 10 bits. For transients it is 22 µs and 6 µs. A transient request also
    // carries the step code before the interval: 0x238 is 1.0 V.
    const Case cases[] = {
        {BitDepth::BitDepth12, false, 9.8e-5f, "24 04 00 62 01 02"},
        {BitDepth::BitDepth12, false, 9.7e-5f, less12.c_str()},
        {BitDepth::BitDepth12, false, 0.065535f, "24 04 ff ff 01 02"},
        {BitDepth::BitDepth12, false, 0.0656f, greater.c_str()},
        {BitDepth::BitDepth12, false, 0.01f, "24 04 27 10 01 02"},
        {BitDepth::BitDepth12, false, 0.001f, "24 04 03 e8 01 02"},
        {BitDepth::BitDepth12, false, -1.0f, less12.c_str()},
        {BitDepth::BitDepth12, false, kNaN, "interval must not be NaN."},
        {BitDepth::BitDepth12, true, 2.2e-5f, "28 06 02 38 00 16 01 02"},
        {BitDepth::BitDepth12, true, 2.1e-5f, less12.c_str()},
        {BitDepth::BitDepth12, true, 0.0656f, greater.c_str()},
        {BitDepth::BitDepth12, true, kNaN, "interval must not be NaN."},
        {BitDepth::BitDepth10, false, 8.2e-5f, "24 04 00 52 01 02"},
        {BitDepth::BitDepth10, false, 8.1e-5f, less10.c_str()},
        {BitDepth::BitDepth10, true, 6e-6f, "28 06 02 38 00 06 01 02"},
        {BitDepth::BitDepth10, true, 5e-6f, less10.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.transient ? "transient " : "waveform ") + std::to_string(c.interval));
        // setBitDepth is called only when the depth differs, so consecutive cases at the same
        // depth send no extra request.
        if (session->getBitDepth() != c.depth) session->setBitDepth(c.depth);
        auto acquire = [&] {
            return c.transient ? session->acquireTransientResponse(DacChannel::AIN1, AdcChannel::AOUT2, c.interval, 1.0f)
                               : session->acquireWaveform(DacChannel::AIN1, AdcChannel::AOUT2, c.interval);
        };
        const std::string expected = c.bytesOrMessage;
        // Requests begin with two hex digits and a space, while every message here begins with a
        // letter that is no hex digit.
        if (std::isxdigit(static_cast<unsigned char>(expected[0])) && expected[2] == ' ') {
            EXPECT_FALSE(acquire().empty());
            EXPECT_EQ(hex(lastRequest()), expected);
        } else {
            expectRefusedBeforeSending<std::invalid_argument>(board, acquire, expected);
        }
    }
}

TEST_F(BoardSession, TransientStepVoltageIsCheckedAfterTheIntervalAndSentAsACode) {
    // The step voltage is checked against the same bound as setVoltage, and NaN is refused as
    // well.
    expectRefusedBeforeSending<std::invalid_argument>(
        board, [&] { session->acquireTransientResponse(DacChannel::AIN1, AdcChannel::AOUT1, 1e-3f, 2.0f); },
        kVoltageMessage);
    expectRefusedBeforeSending<std::invalid_argument>(
        board, [&] { session->acquireTransientResponse(DacChannel::AIN1, AdcChannel::AOUT1, 1e-3f, kNaN); },
        kVoltageMessage);
    // With both the interval (1 s) and the step (2 V) invalid, the interval message wins, so the
    // interval is checked first.
    expectRefusedBeforeSending<std::invalid_argument>(
        board, [&] { session->acquireTransientResponse(DacChannel::AIN1, AdcChannel::AOUT1, 1.0f, 2.0f); },
        "interval greater than the maximum supported.");
    session->acquireTransientResponse(DacChannel::AIN1, AdcChannel::AOUT1, 1e-3f, 1.8f);
    // 1.8 V becomes step code 0x3fe, and 1 ms becomes 0x3e8 = 1000 µs, followed by DAC 1 and ADC
    // 1.
    EXPECT_EQ(hex(lastRequest()), "28 06 03 fe 03 e8 01 01");
}

TEST_F(BoardSession, AcquiredSamplesAreConvertedForTheInput) {
    board.replaceNextReplyWithBytes(waveformPacket({0x0800, 0x0FFF, 0x0000}));
    const auto volts = session->acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f);
    ASSERT_EQ(volts.size(), 3u);
    EXPECT_FLOAT_EQ(volts[0], 1.65f);
    EXPECT_FLOAT_EQ(volts[1], 3.2991943f);
    EXPECT_FLOAT_EQ(volts[2], 0.0f);

    board.replaceNextReplyWithBytes(waveformPacket({0x1800, 0x0800}));
    // Samples from a current channel use the range bit: 0x1800 decodes in GO23's low range as 5e-7
    // A.
    const auto amps = session->acquireTransientResponse(DacChannel::GO23, AdcChannel::GO23, 1e-3f, 0.5f);
    ASSERT_EQ(amps.size(), 2u);
    EXPECT_FLOAT_EQ(amps[0], 5.0e-7f);
    EXPECT_FLOAT_EQ(amps[1], 5.0e-5f);

    // A waveform without samples is an error of its own (no status came).
    board.replaceNextReplyWithBytes(waveformPacket({}));
    expectThrowWithMessage<std::runtime_error>(
        [&] { session->acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f); },
        "sendPacketAndGetWform() received a waveform without samples");
    // An odd body length: the last byte is no sample and is ignored.
    board.replaceNextReplyWithBytes(unhex("10 03 08 00 ff"));
    const auto odd = session->acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_FLOAT_EQ(odd[0], 1.65f);
    // The next acquisition still succeeds, so the odd reply was read in full and left the stream
    // in step.
    EXPECT_FALSE(session->acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f).empty());
}

TEST_F(BoardSession, ReadingOfAllOnesIsTheBoardsErrorMarker) {
    board.replaceNextReplyWithBytes(readingPacket(0xFFFF));
    // 0xFFFF from a single reading is refused as an error marker rather than converted.
    expectThrowWithMessage<std::runtime_error>([&] { session->readVoltage(AdcChannel::AOUT0); },
                                               "reqOneReading() received the error marker 65535 instead of a reading");
    board.replaceNextReplyWithBytes(readingPacket(0xFFFF));
    expectThrowWithMessage<std::runtime_error>([&] { session->setCurrent(AdcChannel::GO0_P, DacChannel::GO0, 1e-6f); },
                                               "setCurrent() received the error marker 65535 instead of a reading");
    // The marker leaves the current record at its start value of 0.
    EXPECT_EQ(session->getSetCurrent(AdcChannel::GO0_P), 0.0f);
}

TEST_F(BoardSession, AcquiredWaveformFollowsTheStoredOne) {
    // A zero time constant lets the virtual output reach each stored point at once, so the last
    // sample can be compared with the last point.
    board.setTimeConstant(std::chrono::microseconds(0));
    session->setVoltageWaveform({0.2f, 0.4f, 0.6f, 0.8f, 1.0f});
    const auto samples = session->acquireWaveform(DacChannel::AIN4, AdcChannel::AOUT4, 1e-3f);
    ASSERT_EQ(samples.size(), 5u) << "the board samples as many points as the stored waveform holds";
    EXPECT_NEAR(samples.back(), 1.0, 0.01);
}

// ---- Chip events and counters -----------------------------------------------------------------------

TEST_F(BoardSession, VorixEventsAreSentBigEndianInOrder) {
    session->sendVorixEvents({0x12345678u});
    // Each event goes out as four big-endian bytes, so 0x12345678 becomes "12 34 56 78".
    EXPECT_EQ(hex(lastRequest()), "38 04 12 34 56 78");
    session->sendVorixEvents({});
    EXPECT_EQ(hex(lastRequest()), "38 00");

    std::vector<vorix::VorixInputEvent> most(255, vorix::Vorix::generatePulseEvent());
    most[0] = vorix::Vorix::generateAercEvent(vorix::Vorix::CurrentOutputSelect::SelectLine3,
                                               vorix::Vorix::VoltageOutputSelect::SelectLine0,
                                               vorix::Vorix::VoltageInputSelect::NoneSelected,
                                               vorix::Vorix::SynapseSelect::DPI, vorix::Vorix::SRE_VEN_VSI);
    // clearRequests empties only the request log. chipEvents still holds the earlier 0x12345678,
    // so the 255 new events follow it.
    board.clearRequests();
    session->sendVorixEvents(most);
    const Bytes sent = lastRequest();
    // 255 × 4 = 1020 = 0x3fc body bytes. The top bits of the length ride in the first byte: 0x38 |
    // 3 = 0x3b, then 0xfc.
    ASSERT_EQ(sent.size(), 2u + 1020u);
    EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + 2)), "3b fc");
    const auto received = board.chipEvents();
    ASSERT_EQ(received.size(), 1u + 255u);
    EXPECT_EQ(received[0], 0x12345678u);
    EXPECT_EQ(received[1], static_cast<std::uint32_t>(most[0]));
    // The pulse event arrives as 0xC0000, and the Aerc event keeps its place first in the order
    // sent.
    EXPECT_EQ(received[255], 0xC0000u);

    expectRefusedBeforeSending<std::length_error>(
        board, [&] { session->sendVorixEvents(std::vector<vorix::VorixInputEvent>(256, 0u)); },
        "attempting to send more than the maximum number of events.");
    board.replaceNextReplyWithStatus(6);
    expectThrowWithMessage<std::runtime_error>([&] { session->sendVorixEvents({1u}); },
                                               "sendVorixEvents() received unexpected Teensy error status 6");
}

TEST_F(BoardSession, DurationsAreCheckedAndTruncatedToMilliseconds) {
    // The counts are the exact milliseconds the session must send: 1.0 s is 999 and 0.5 s is 499,
    // while 0.1 s is 100 and 10 s is 10000. A change to the conversion must keep these numbers.
    const std::pair<float, const char*> durations[] = {
        {1.0f, "03 e7"}, {0.5f, "01 f3"}, {0.1f, "00 64"}, {10.0f, "27 10"}, {65.535f, "ff ff"}, {0.0f, "00 00"},
    };
    for (const auto& [seconds, count] : durations) {
        SCOPED_TRACE(seconds);
        const auto sent = board.requests().size();
        // An event request gets no reply, so the call can return before the board has read it.
        session->requestEvents(seconds);
        // Nothing answers an event request: wait until the board has it.
        ASSERT_TRUE(board.waitForRequests(sent + 1, kGenerous));
        EXPECT_EQ(hex(lastRequest()), std::string("2c 02 ") + count);
    }
    std::array<std::uint32_t, trelk::NUM_C2FS> counts{};
    session->readC2fOutput(0.01f, counts);
    // The same duration encoding is used for counters: 0.01 s goes out as 9.
    EXPECT_EQ(hex(lastRequest()), "30 02 00 09");

    const std::pair<float, std::string> bad[] = {
        {65.536f, "duration greater than the maximum supported."},
        {-0.001f, "duration must not be negative or NaN."},
        {kNaN, "duration must not be negative or NaN."},
    };
    // Both duration users share the bounds. 65.536 s is refused as too long; negative values and
    // NaN share a message.
    for (const auto& [duration, message] : bad) {
        SCOPED_TRACE(duration);
        const float seconds = duration;
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { session->requestEvents(seconds); }, message);
        expectRefusedBeforeSending<std::invalid_argument>(board, [&] { session->readC2fOutput(seconds, counts); },
                                                          message);
    }
}

TEST_F(BoardSession, RequestedEventsArriveInOrderWithoutLoss) {
    // The counter pattern numbers events in order, so any loss or reordering breaks the sequence
    // checked below.
    board.setEventPattern(vboard::EventPattern::Counter);
    board.setEventRate(20000.0);
    session->requestEvents(0.1f);
    const auto events = collectEvents(*session, 200);
    ASSERT_GE(events.size(), 200u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The timestamp is the low 13 bits of the event's index and the address is the next 3
        // bits; index 8192 has timestamp 0 and address 1.
        ASSERT_EQ(events[i].timestamp, i & 0x1FFF) << i;
        ASSERT_EQ(events[i].address, (i >> 13) & 7) << i;
    }
}

TEST_F(BoardSession, CountersArriveWidenedInChannelOrder) {
    std::vector<std::uint16_t> counts(16);
    for (std::uint16_t i = 0; i < 16; ++i) counts[i] = static_cast<std::uint16_t>(i == 15 ? 0xFFFF : i);
    // The reply carries 16 big-endian 16-bit counts, which must come back as 32-bit values in the
    // same channel order.
    board.replaceNextReplyWithBytes(packet(7, words16(counts)));
    std::array<std::uint32_t, trelk::NUM_C2FS> got{};
    session->readC2fOutput(1.0f, got);
    // 1.0 s is sent as 999 ms, "03 e7", as for requestEvents.
    EXPECT_EQ(hex(lastRequest()), "30 02 03 e7");
    for (std::uint32_t i = 0; i < 15; ++i) EXPECT_EQ(got[i], i);
    EXPECT_EQ(got[15], 65535u);

    // A 33rd body byte is ignored.
    Bytes body = words16(counts);
    body.push_back(0xAA);
    board.replaceNextReplyWithBytes(packet(7, body));
    // Filling with 7 first makes sure each slot was really overwritten by the second reply.
    got.fill(7);
    session->readC2fOutput(0.01f, got);
    for (std::uint32_t i = 0; i < 15; ++i) EXPECT_EQ(got[i], i);
    EXPECT_EQ(got[15], 65535u);
    // A further call still works, so the 33rd byte was consumed and the stream stayed in step.
    EXPECT_NO_THROW(session->readC2fOutput(0.01f, got));
}

// ---- Identity ---------------------------------------------------------------------------------------

TEST_F(BoardSession, FirmwareVersionAndSerialNumber) {
    board.setFirmwareVersion(1, 2, 3);
    EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(1, 2, 3));
    // The version request has an empty body.
    EXPECT_EQ(hex(lastRequest()), "08 00");
    board.setFirmwareVersion(255, 255, 255);
    EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(255, 255, 255));

    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    EXPECT_EQ(hex(lastRequest()), "3c 00");
    // The reply is read as a big-endian 32-bit number: 00 00 01 02 is 258.
    board.replaceNextReplyWithBytes(unhex("20 04 00 00 01 02"));
    EXPECT_EQ(session->getTeensySN(), 258u);
}

TEST(Facade, ForwardsToTheSession) {
    vboard::VirtualBoard board;
    trelk::Trelk trelk;
    // Before open there is no device name at all, not an empty one.
    EXPECT_EQ(trelk.getDeviceName(), nullptr);
    trelk.open(board.path());
    EXPECT_EQ(std::string(trelk.getDeviceName()), board.path());
    trelk.setDebug(false);
    EXPECT_FALSE(trelk.getDebug());
    EXPECT_FLOAT_EQ(trelk.setVoltage(DacChannel::AIN0, 1.8f), 1.7982407f);
    EXPECT_FLOAT_EQ(trelk.getSetVoltage(DacChannel::AIN0), 1.7982407f);
    trelk.setVoltageWaveform({0.5f});
    EXPECT_EQ(trelk.getVoltageWaveform(), std::vector<float>{0.4997068f});
    EXPECT_FLOAT_EQ(trelk.getMaxCurrent(AdcChannel::GO0_P), 3.2991942e-05f);
    EXPECT_NEAR(trelk.setCurrent(AdcChannel::GO0_P, DacChannel::GO0, 1e-5f), 1e-5f, 2e-8f);
    EXPECT_NE(trelk.getSetCurrent(AdcChannel::GO0_P), 0.0f);
    trelk.setLedIntensity(9);
    EXPECT_EQ(trelk.getLedIntensity(), 9);
    trelk.setBitDepth(BitDepth::BitDepth10);
    EXPECT_EQ(trelk.getBitDepth(), BitDepth::BitDepth10);
    // After the facade set AIN0, the reading on AOUT0 must follow it within 0.005 V, even at
    // 10-bit depth.
    EXPECT_NEAR(trelk.readVoltage(AdcChannel::AOUT0), 1.7982407f, 0.005f);
    EXPECT_NEAR(trelk.readCurrent(AdcChannel::GO0_P), 1e-5f, 5e-8f);
    EXPECT_FALSE(trelk.acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f).empty());
    EXPECT_FALSE(trelk.acquireTransientResponse(DacChannel::AIN0, AdcChannel::AOUT0, 1e-4f, 1.0f).empty());
    trelk.sendVorixEvents({vorix::Vorix::generatePulseEvent()});
    const auto counts = trelk.readC2fOutput(0.01f);
    EXPECT_GT(counts[0], 0u);
    trelk.requestEvents(0.0f);
    (void)trelk.readEvents();
    // (1, 12, 5) is the version the virtual board reports when no other has been set.
    EXPECT_EQ(trelk.getFirmwareVersion(), std::make_tuple(1, 12, 5));
    EXPECT_EQ(trelk.getTeensySN(), 0x00C0FFEEu);
    EXPECT_EQ(trelk.reset(trelk::ResetType::Soft), trelk::TeensyStatus::Success);
    // A soft reset clears the session's record back to its start value of 0.
    EXPECT_EQ(trelk.getSetVoltage(DacChannel::AIN0), 0.0f);
}

}  // namespace
}  // namespace sessiontest
