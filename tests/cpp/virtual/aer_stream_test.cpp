// The virtual board's event stream: the order its events leave in, its clock rate and the limit
// on paced event rates, seen over the pty as a driver sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "raw_client.hpp"
#include "virtual/virtual_board.hpp"

using namespace rawclient;

namespace {

// Every AER word of one event request of `durationMs` (board time).
std::vector<std::uint16_t> collectEvents(Client& client, unsigned durationMs) {
    client.send(request(11, {hi(durationMs), lo(durationMs)}));
    std::vector<std::uint16_t> all;
    for (;;) {
        const Bytes p = client.packet();
        const int type = packetType(p);
        EXPECT_TRUE(type == 5 || type == 6) << type;
        for (std::size_t i = 0; i < words(p); ++i) all.push_back(word(p, i));
        if (type != 5) break;
    }
    return all;
}

TEST(AerStream, PacedRatesWhoseStreamCouldNotEndAreRefused) {
    vboard::VirtualBoard board;
    for (const double rate : {1e19, 1.0000001e8, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), -1.0}) {
        SCOPED_TRACE(rate);
        try {
            board.setEventRate(rate);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("between 0 and 1e8 events per second"), std::string::npos) << e.what();
        }
    }
    // At the limit a request still ends, with every event it was due.
    board.setEventRate(1e8);
    Client client(board.path());
    EXPECT_EQ(collectEvents(client, 10).size(), 1'000'000u);
    EXPECT_FALSE(board.streaming());
}

// A board clock 25 % fast: its stamps count its own time, and it ends a request by its own clock.
TEST(AerStream, TheBoardsClockRateSetsItsStampsAndItsStreamLength) {
    vboard::BoardOptions options;
    options.clockRate = 1.25;
    vboard::VirtualBoard board(options);
    board.setEventRate(2000);
    Client client(board.path());
    const auto events = collectEvents(client, 200);
    // 200 ms of board time are 160 ms of real time, at 2000 events per real second.
    EXPECT_EQ(events.size(), 320u);
    const unsigned span = (events.back() - events.front()) & 0x1FFFu;
    EXPECT_NEAR(span, 200 / 1.024, 3.0);

    board.setClockRate(1.0);
    const auto normal = collectEvents(client, 200);
    EXPECT_EQ(normal.size(), 400u);
    for (const double rate : {0.0, -1.0, 1e4, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(board.setClockRate(rate), std::invalid_argument) << rate;
    }
}

// Spontaneous spikes and the spikes of pulses leave in the order of their stamps, as firmware
// sends them: a pulse halfway between two spontaneous spikes of a slow stream does not overtake
// the one before it.
TEST(AerStream, EventsLeaveInTheOrderOfTheirStamps) {
    vboard::VirtualBoard board;
    board.setEventRate(5);  // 200 ms apart
    Client client(board.path());
    client.send(request(11, {hi(1500), lo(1500)}));
    std::vector<std::uint16_t> all;
    int pulses = 0;
    for (;;) {
        const Bytes p = client.packet();
        const int type = packetType(p);
        if (type == 1) continue;  // the answer to a pulse
        ASSERT_TRUE(type == 5 || type == 6) << type;
        for (std::size_t i = 0; i < words(p); ++i) all.push_back(word(p, i));
        if (type == 6) break;
        if (pulses < 3 && words(p) < 8) {
            // A spontaneous spike went out: halfway to the next one, a pulse (the scenario under
            // test; nothing is waited for).
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            client.send(request(14, {0x00, 0x0C, 0x00, 0x00}));
            ++pulses;
        }
    }
    ASSERT_EQ(pulses, 3);
    EXPECT_EQ(all.size(), 7u + 3 * 8);
    for (std::size_t i = 1; i < all.size(); ++i) {
        const unsigned step = ((all[i] & 0x1FFFu) - (all[i - 1] & 0x1FFFu)) & 0x1FFFu;
        EXPECT_LT(step, 4096u) << "word " << i << " is stamped " << (8192 - step) << " ticks before the one before it";
    }
}

}  // namespace
