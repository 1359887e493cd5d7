// The virtual board's physical model, observed over the pty as a driver would see it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "raw_client.hpp"
#include "virtual/virtual_board.hpp"

using namespace rawclient;

namespace {

// Scale of one DAC code and of one ADC count. countsOfCode multiplies by the first and divides by
// the second to get the reading that a code should produce.
constexpr double DAC_V = 0.001759531;
constexpr double ADC_V = 0.0008056640625;

// Expected ADC counts for a DAC code, capped at the 12-bit top of 4095. Code 1000 gives about
// 2183.9 counts. Code 2000 would give about 4367.9, so it is capped to 4095.
double countsOfCode(unsigned code) { return std::min(4095.0, code * DAC_V / ADC_V); }

// Each test gets a fresh board and a client on its path. The board is declared first, so it is
// constructed before the client opens its path and destroyed after the client closes.
class ModelTest : public ::testing::Test {
protected:
    vboard::VirtualBoard board;
    Client client{board.path()};

    // Sends a request that expects a type 1 reply and returns its byte 2, the status, where 0
    // means accepted. at() throws on a reply too short to hold it.
    std::uint8_t status(const Bytes& req) {
        const Bytes reply = client.exchange(req);
        EXPECT_EQ(packetType(reply), 1);
        return reply.at(2);
    }
    // Type 3 request with the body code high byte, code low byte, output channel. A failed ASSERT
    // here returns only from this helper, and the calling test goes on.
    void setVoltage(unsigned code, int dac) { ASSERT_EQ(status(request(3, {hi(code), lo(code), static_cast<std::uint8_t>(dac)})), 0); }
    // Type 8 request for one input. The reply is type 3, and its first word is the reading.
    std::uint16_t reading(int adc) {
        const Bytes reply = client.exchange(request(8, {static_cast<std::uint8_t>(adc)}));
        EXPECT_EQ(packetType(reply), 3);
        return word(reply, 0);
    }
    // Ranged value on success, or 0x8000 | status.
    unsigned setCurrent(unsigned ranged, int dac, int adc) {
        // Type 5 request with the body value high, value low, output, input. A type 1 reply is a
        // refusal. OR-ing 0x8000 onto its status keeps a refusal apart from every ranged value
        // used here, which all stay below 0x2000.
        const Bytes reply = client.exchange(request(5, {hi(ranged), lo(ranged), static_cast<std::uint8_t>(dac), static_cast<std::uint8_t>(adc)}));
        if (packetType(reply) == 1) return 0x8000u | reply[2];
        EXPECT_EQ(packetType(reply), 3);
        return word(reply, 0);
    }
    // Type 4 reply: every word of the body, in order.
    std::vector<std::uint16_t> samples(const Bytes& req) {
        const Bytes reply = client.exchange(req);
        EXPECT_EQ(packetType(reply), 4);
        std::vector<std::uint16_t> s;
        for (std::size_t i = 0; i < words(reply); ++i) s.push_back(word(reply, i));
        return s;
    }
    // Every AER word of one event request, checking the packet sequence on the way.
    std::vector<std::uint16_t> collectEvents(unsigned durationMs) {
        client.send(request(11, {hi(durationMs), lo(durationMs)}));
        std::vector<std::uint16_t> all;
        for (;;) {
            const Bytes p = client.packet();
            const int type = packetType(p);
            EXPECT_TRUE(type == 5 || type == 6) << type;
            EXPECT_LE(words(p), 511u);
            for (std::size_t i = 0; i < words(p); ++i) all.push_back(word(p, i));
            if (type != 5) break;
        }
        return all;
    }
};

// Code 2000 checks the clamp: its reading is expected near 4095, not 4367.
TEST_F(ModelTest, VoltageInputsFollowTheirDacOutputs) {
    const unsigned codes[] = {0, 1, 284, 568, 1022, 2000};
    for (const unsigned code : codes) {
        SCOPED_TRACE(code);
        setVoltage(code, 3);
        EXPECT_EQ(board.dacCode(3), code);
        const std::uint16_t r = reading(3);
        // A voltage input sets none of the top four bits, so no range bit is ever set.
        EXPECT_EQ(r & 0xF000, 0);
        EXPECT_NEAR(r, countsOfCode(code), 1.6);
    }
    // Another input does not see output 3.
    EXPECT_LE(reading(4), 1);
}

// With 10-bit depth each reading is a multiple of 4. The 5-count tolerance allows for that step on
// top of noise around 1696.9, the count for code 777.
TEST_F(ModelTest, TenBitReadingsHaveTheirTwoLowBitsClear) {
    setVoltage(777, 0);
    ASSERT_EQ(status(request(7, {10})), 0);
    EXPECT_EQ(board.bitDepth(), 10);
    // Stores a three-point waveform of 100, 512 and 1023 before sampling, so the waveform path
    // also runs at 10 bits.
    ASSERT_EQ(status(request(4, {0, 100, 2, 0, 3, 0xFF})), 0);
    for (int i = 0; i < 20; ++i) {
        const std::uint16_t r = reading(0);
        EXPECT_EQ(r & 3, 0);
        EXPECT_NEAR(r, countsOfCode(777), 5);
    }
    for (const std::uint16_t s : samples(request(9, {0, 82, 0, 0}))) EXPECT_EQ(s & 3, 0);
    EXPECT_EQ(setCurrent(1001, 23, 17) & 3, 0u);
}

// A status of -1 means the case expects a reading back. Any other value is the refusal status
// expected.
TEST_F(ModelTest, CurrentRangeSwitchAndRefusals) {
    struct Case {
        const char* what;
        int adc;
        bool switchLow;
        unsigned ranged;
        int status;  // -1: a reading with the same range bit and count +-1
    };
    const Case cases[] = {
        {"GO23 high, switch high", 20, false, 0x0800, -1},
        {"GO23 low, switch high", 20, false, 0x1800, 2},
        {"GO23 low, switch low", 20, true, 0x1800, -1},
        {"GO23 high, switch low", 20, true, 0x0800, 2},
        {"GO20_N low, switch low", 31, true, 0x1014, -1},
        {"GO22 count 4095", 21, false, 0x0FFF, 3},
        {"GO22 count 4094", 21, false, 0x0FFE, -1},
        {"GO21_N low count 4001", 30, true, 0x1FA1, 4},
        {"GO21_N low count 4000", 30, true, 0x1FA0, -1},
        {"GO0_P ignores the range bit", 16, false, 0x14D9, -1},
        {"a voltage input", 5, false, 0x0100, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only inputs 20, 21, 30 and 31 have a range switch. Setting it on any other input throws,
        // as the check after the loop shows.
        if (c.adc == 20 || c.adc == 21 || c.adc == 30 || c.adc == 31) board.setRangeSwitchLow(c.adc, c.switchLow);
        const unsigned got = setCurrent(c.ranged, 23, c.adc);
        if (c.status >= 0) {
            EXPECT_EQ(got, 0x8000u | static_cast<unsigned>(c.status));
            continue;
        }
        // Same set as above: 20, 21, and 30 or more. Only these inputs report the 0x1000 range
        // bit. Input 16 given 0x14D9 comes back with the bit clear and count 0x4D9.
        const bool switchable = c.adc >= 20 && (c.adc <= 21 || c.adc >= 30);
        const unsigned expectedBit = switchable ? (c.ranged & 0x1000u) : 0u;
        EXPECT_EQ(got & 0xF000u, expectedBit);
        EXPECT_NEAR(static_cast<double>(got & 0x0FFFu), static_cast<double>(c.ranged & 0x0FFFu), 1.0);
        // A later reading of that input reads the current just set.
        EXPECT_NEAR(static_cast<double>(reading(c.adc) & 0x0FFFu), static_cast<double>(c.ranged & 0x0FFFu), 1.0);
    }
    EXPECT_THROW(board.setRangeSwitchLow(16, true), std::invalid_argument);
    // The switch decides the range of a reading: 2048 counts of the low range are 20.48 of the high.
    board.setRangeSwitchLow(20, true);
    // Sets 2048 counts on the low range, with the switch low, and checks that the range bit
    // survived. The switch is then flipped high, so the same current reads about 2048/100.
    ASSERT_EQ(setCurrent(0x1800, 24, 20) & 0x1000u, 0x1000u);
    board.setRangeSwitchLow(20, false);
    EXPECT_NEAR(reading(20), 20.48, 1.6);
}

TEST_F(ModelTest, WaveformThroughTheLowPass) {
    // Steps of code 0, 1000, 1000, ... with tau equal to the interval: 1 - e^-i of the step.
    board.setTimeConstant(std::chrono::microseconds(1000));
    Bytes body;
    const unsigned codes[] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 0};
    for (const unsigned c : codes) {
        body.push_back(hi(c));
        body.push_back(lo(c));
    }
    ASSERT_EQ(status(request(4, body)), 0);
    EXPECT_EQ(board.storedWaveform().size(), 8u);
    // The expected reply is eight samples, one per stored point.
    const auto s = samples(request(9, {hi(1000), lo(1000), 6, 6}));
    ASSERT_EQ(s.size(), 8u);
    const double top = countsOfCode(1000);
    // Sample i has risen by 1 - e^-(i+1) of the step. For i = 0 that is about 2183.9 × 0.632 ≈
    // 1380.5.
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(s[static_cast<std::size_t>(i)], top * (1 - std::exp(-(i + 1))), 2.0) << i;
    // After the drop to 0 the output decays by e^-1 from where it had reached: 2183.9 × (1 - e^-7)
    // × e^-1 ≈ 802.7.
    EXPECT_NEAR(s[7], top * (1 - std::exp(-7)) * std::exp(-1), 2.0);

    // Without a time constant the samples are the stored points; a set count repeats them.
    board.setTimeConstant(std::chrono::microseconds(0));
    // With 10 samples over 8 stored points, the stored points wrap: r[7] is the final 0 and r[8]
    // is the first point, 1000, again.
    board.setSampleCount(10);
    const auto r = samples(request(9, {0, 100, 6, 6}));
    ASSERT_EQ(r.size(), 10u);
    EXPECT_NEAR(r[7], 0, 1.0);
    EXPECT_NEAR(r[8], top, 1.6);
    // Another input samples its own steady signal; playing leaves the output where it was.
    setVoltage(500, 2);
    // Input 2 stays near the 1092 counts of code 500 throughout the playback on output 6.
    for (const std::uint16_t v : samples(request(9, {0, 100, 6, 2}))) EXPECT_NEAR(v, countsOfCode(500), 1.6);
    EXPECT_EQ(board.dacCode(6), 0);
    // A count of 0 goes back to one sample per stored point. An empty waveform still yields a
    // single sample.
    board.setSampleCount(0);
    ASSERT_EQ(status(request(4)), 0);
    EXPECT_EQ(samples(request(9, {0, 100, 6, 6})).size(), 1u);
    // 1022 bytes are 511 words, the largest waveform. A sample count of 512 is refused.
    ASSERT_EQ(status(request(4, Bytes(1022, 0))), 0);
    EXPECT_EQ(samples(request(9, {0, 100, 6, 6})).size(), 511u);
    EXPECT_THROW(board.setSampleCount(512), std::invalid_argument);
}

TEST_F(ModelTest, TransientResponseStartsBeforeTheStep) {
    setVoltage(100, 9);
    board.setTimeConstant(std::chrono::microseconds(50));
    board.setSampleCount(6);
    const auto s = samples(request(10, {hi(900), lo(900), 0, 50, 9, 9}));
    ASSERT_EQ(s.size(), 6u);
    const double from = countsOfCode(100);
    const double to = countsOfCode(900);
    EXPECT_NEAR(s[0], from, 1.6);
    // One time constant passes per sample, so the gap to the target shrinks by e^-i. From 218.4
    // toward 1965.6 counts, s[1] ≈ 1965.6 - 1747.2 × 0.368 ≈ 1322.8.
    for (int i = 1; i < 6; ++i) EXPECT_NEAR(s[static_cast<std::size_t>(i)], to + (from - to) * std::exp(-i), 2.0) << i;
    // After the step response the output is back at code 100.
    EXPECT_EQ(board.dacCode(9), 100);
}

TEST_F(ModelTest, CountersFollowTheCurrents) {
    // GO0_N (input 17, counter 1) at about half scale; the others carry nothing.
    ASSERT_NE(setCurrent(2048, 22, 17) & 0x8000u, 0x8000u);
    const Bytes reply = client.exchange(request(12, {hi(1000), lo(1000)}));
    ASSERT_EQ(packetType(reply), 7);
    ASSERT_EQ(words(reply), 16u);
    // Counter 1 is about 10 + 50000 × 2048/4095 ≈ 25016.1. The other fifteen counters stay near
    // the baseline of 10.
    EXPECT_NEAR(word(reply, 1), 10 + 50000.0 * 2048 / 4095, 2.0);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i != 1) {
            EXPECT_NEAR(word(reply, i), 10, 1.0) << i;
        }
    }
}

TEST_F(ModelTest, PacedEventStreamEndsWithOneLastPacket) {
    // 2000 events per second over 100 ms: the test expects exactly 200 events.
    board.setEventRate(2000);
    const auto events = collectEvents(100);
    // Exactly rate times duration: the stream counts board time, not wake-ups.
    EXPECT_EQ(events.size(), 200u);
    // Timestamps in 1.024 ms units advance about one every two events (13-bit, no wrap this soon).
    const unsigned first = events.front() & 0x1FFFu;
    const unsigned last = events.back() & 0x1FFFu;
    // Masking the difference to 13 bits keeps it right across a wrap. 100/1.024 ≈ 97.7 ticks.
    EXPECT_NEAR(static_cast<double>((last - first) & 0x1FFFu), 100 / 1.024, 3.0);
    // The stream has ended on the board's side too, and its sent counter matches what arrived.
    EXPECT_FALSE(board.streaming());
    EXPECT_EQ(board.counters().eventsSent, 200u);
    // Nothing follows the last packet.
    EXPECT_EQ(packetType(client.exchange(request(2))), 2);
}

TEST_F(ModelTest, CounterPatternAsFastAsThePtyCarries) {
    board.setEventPattern(vboard::EventPattern::Counter);
    // A rate of 0 sends events as fast as the pty takes them. The counter pattern numbers them 0,
    // 1, 2, … modulo 65536.
    board.setEventRate(0);
    client.send(request(11, {0, 200}));
    std::size_t n = 0;
    for (;;) {
        const Bytes p = client.packet();
        const int type = packetType(p);
        ASSERT_TRUE(type == 5 || type == 6);
        // The fast path fills its packets.
        if (type == 5) {
            ASSERT_EQ(words(p), 511u);
        }
        // n runs across packets, so a lost or repeated word breaks the sequence check.
        for (std::size_t i = 0; i < words(p); ++i, ++n) ASSERT_EQ(word(p, i), n % 65536) << n;
        if (type == 6) break;
    }
    // More than 511 words means at least one full type 5 packet came before the type 6 packet.
    EXPECT_GT(n, 511u);
    EXPECT_EQ(board.counters().eventsSent, n);
}

TEST_F(ModelTest, ChipEventsAreRememberedAndPulsesMakeSpikes) {
    const Bytes events = {0x00, 0x07, 0xF9, 0xFF,   // a bias event
                          0x00, 0x0C, 0x00, 0x00,   // pulse
                          0x00, 0x08, 0x00, 0x00,   // AER control
                          0x00, 0x0C, 0x00, 0x00};  // pulse
    ASSERT_EQ(status(request(14, events)), 0);
    // Each four-byte group is stored as one big-endian 32-bit word, for example 00 07 F9 FF
    // becomes 0x7F9FF.
    EXPECT_EQ(board.chipEvents(), (std::vector<std::uint32_t>{0x7F9FF, 0xC0000, 0x80000, 0xC0000}));
    // No spontaneous spikes at this rate: only the pulses' spikes, one per address per pulse.
    board.setEventRate(1e-9);
    const auto spikes = collectEvents(5);
    // Two pulses times eight addresses gives 16 spikes. Bits 13 and up of each word hold the
    // address, which runs 0 to 7 for each pulse.
    ASSERT_EQ(spikes.size(), 16u);
    for (std::size_t i = 0; i < spikes.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(spikes[i] >> 13), i % 8);
}

TEST_F(ModelTest, ResetsClearTheOutputs) {
    setVoltage(300, 1);
    // Sets the LED, a 10-bit depth, a one-point waveform, a pulse and a current, so the soft reset
    // below has something to clear.
    ASSERT_EQ(status(request(6, {99})), 0);
    ASSERT_EQ(status(request(7, {10})), 0);
    ASSERT_EQ(status(request(4, {0, 5})), 0);
    ASSERT_EQ(status(request(14, {0, 0x0C, 0, 0})), 0);
    ASSERT_NE(setCurrent(1000, 30, 24) & 0x8000u, 0x8000u);

    ASSERT_EQ(status(request(1, {0})), 0);
    EXPECT_EQ(board.dacCode(1), 0);
    EXPECT_EQ(board.dacCode(30), 0);
    EXPECT_EQ(board.ledIntensity(), 0);
    EXPECT_EQ(board.bitDepth(), 12);
    EXPECT_TRUE(board.chipEvents().empty());
    EXPECT_EQ(board.storedWaveform(), std::vector<std::uint16_t>{5});  // a soft reset keeps it
    EXPECT_LE(reading(24), 1);

    struct Case {
        vboard::HardResetMode mode;
        std::uint8_t given;
        std::uint8_t answer;
    };
    const Case cases[] = {{vboard::HardResetMode::Fail, 0, 1},
                          {vboard::HardResetMode::NotSupported, 0, 8},
                          {vboard::HardResetMode::Status, 6, 6},
                          {vboard::HardResetMode::Status, 0, 0}};
    for (const auto& c : cases) {
        // Request 1 with body 1 asks for a hard reset. Fail answers 1, NotSupported answers 8, and
        // Status answers whatever status was given.
        board.setHardResetMode(c.mode, c.given);
        EXPECT_EQ(status(request(1, {1})), c.answer);
    }
    // After all four hard resets the board is still present and generation() still reads 1.
    EXPECT_TRUE(board.present());
    EXPECT_EQ(board.generation(), 1u);
}

TEST(VirtualBoardModel, SameSeedSameBytes) {
    // Runs the same exchanges on a board with a given seed: 30 readings of input 2 after output 2
    // is set to 0x100, then a counter reading. It returns every reply byte, so two equal seeds
    // must give equal bytes, noise included.
    auto run = [](std::uint64_t seed) {
        vboard::BoardOptions options;
        options.seed = seed;
        vboard::VirtualBoard board(options);
        Client client(board.path());
        Bytes all;
        client.exchange(request(3, {0x01, 0x00, 2}));
        for (int i = 0; i < 30; ++i) {
            const Bytes r = client.exchange(request(8, {2}));
            all.insert(all.end(), r.begin(), r.end());
        }
        const Bytes c = client.exchange(request(12, {0, 10}));
        all.insert(all.end(), c.begin(), c.end());
        return all;
    };
    EXPECT_EQ(run(7), run(7));
}

}  // namespace
