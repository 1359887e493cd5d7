// The virtual board as a device and as a protocol peer: what a driver meets when it opens the
// published path, how requests are framed, and which reply each request gets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "raw_client.hpp"
#include "virtual/virtual_board.hpp"

using namespace rawclient;

namespace {

TEST(VirtualBoardDevice, PathIsARawCharacterDeviceThatCanBeReopened) {
    vboard::VirtualBoard board;
    EXPECT_TRUE(std::filesystem::is_symlink(board.path()));
    EXPECT_EQ(std::filesystem::path(board.path()).filename(), "ttyTRELK");
    EXPECT_TRUE(board.present());
    {
        Client client(board.path());
        // Raw before any client set it: no echo, no line editing, no output processing.
        const termios& t = client.initialTermios();
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        // A second opener that locks as a driver does is refused while the first holds it.
        EXPECT_THROW(Client{board.path()}, std::system_error);
        EXPECT_EQ(client.exchange(request(2)), (Bytes{0x08, 0x03, 1, 12, 5}));
    }
    // The driver closes and reopens the device (as a hard reset does); the board still answers.
    Client again(board.path());
    EXPECT_EQ(again.exchange(request(2)), (Bytes{0x08, 0x03, 1, 12, 5}));
}

TEST(VirtualBoardDevice, DestructorRemovesLinkAndTemporaryDirectory) {
    std::string path;
    {
        vboard::VirtualBoard board;
        path = board.path();
        ASSERT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

TEST(VirtualBoardDevice, ChosenLinkPathAndRefusalToClobberAFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("vboard-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto link = dir / "board0";
    {
        vboard::BoardOptions options;
        options.linkPath = link.string();
        vboard::VirtualBoard board(options);
        EXPECT_EQ(board.path(), link.string());
        Client client(link.string());
        EXPECT_EQ(packetType(client.exchange(request(15))), 8);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_TRUE(std::filesystem::exists(dir));  // not ours to remove

    const auto file = dir / "plain-file";
    { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    vboard::BoardOptions options;
    options.linkPath = file.string();
    EXPECT_THROW(vboard::VirtualBoard{options}, std::system_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    std::filesystem::remove_all(dir);
}

TEST(VirtualBoardProtocol, EachRequestGetsItsReplyKind) {
    struct Case {
        const char* what;
        Bytes request;
        int replyType;
        std::size_t replyBody;
    };
    const Case cases[] = {
        {"soft reset", request(1, {0}), 1, 1},
        {"firmware version", request(2), 2, 3},
        {"set voltage", request(3, {hi(284), lo(284), 0}), 1, 1},
        {"set waveform of 3", request(4, {0, 1, 0, 2, 0, 3}), 1, 1},
        {"set empty waveform", request(4), 1, 1},
        {"set current", request(5, {0x04, 0xD9, 23, 16}), 3, 2},
        {"LED", request(6, {200}), 1, 1},
        {"bit depth 10", request(7, {10}), 1, 1},
        {"bit depth 12", request(7, {12}), 1, 1},
        {"reading", request(8, {0}), 3, 2},
        {"waveform (follows the empty stored one: 1 sample)", request(9, {0, 98, 0, 0}), 4, 2},
        {"transient response", request(10, {0, 100, 0, 22, 0, 0}), 4, 2},
        {"counters", request(12, {0, 5}), 7, 32},
        {"chip events", request(14, {0, 0x0C, 0, 0, 0, 0x08, 0, 0}), 1, 1},
        {"no chip events", request(14), 1, 1},
        {"serial number", request(15), 8, 4},
    };
    vboard::VirtualBoard board;
    Client client(board.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes reply = client.exchange(c.request);
        EXPECT_EQ(packetType(reply), c.replyType);
        EXPECT_EQ(bodyLength(reply), c.replyBody);
        if (c.replyType == 1) {
            EXPECT_EQ(reply[2], 0) << "status";
        }
    }
    // Every request is logged whole, with its type.
    const auto log = board.requests();
    ASSERT_EQ(log.size(), std::size(cases));
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].bytes, cases[i].request);
        EXPECT_EQ(log[i].type, cases[i].request[0] >> 2);
    }
    board.clearRequests();
    EXPECT_TRUE(board.requests().empty());
}

// Replies leave in the order of their requests, as from firmware that answers them one by one:
// a counter reading holds back the quick replies after it, and a shorter counting time after a
// longer one does not overtake it.
TEST(VirtualBoardProtocol, RepliesKeepTheOrderOfTheRequests) {
    vboard::VirtualBoard board;
    Client client(board.path());
    Bytes burst;
    for (const Bytes& r : {request(12, {0, 40}), request(2), request(12, {0, 1}), request(15)}) {
        burst.insert(burst.end(), r.begin(), r.end());
    }
    client.send(burst);
    std::vector<int> types;
    for (int i = 0; i < 4; ++i) types.push_back(packetType(client.packet()));
    EXPECT_EQ(types, (std::vector<int>{7, 2, 7, 8}));
}

TEST(VirtualBoardProtocol, RefusalsByStatus) {
    struct Case {
        const char* what;
        Bytes request;
        std::uint8_t status;
    };
    const Case cases[] = {
        {"type 0", request(0), 5},
        {"type 13", request(13, {1, 2}), 5},
        {"type 16", request(16), 5},
        {"type 63", request(63, {9}), 5},
        {"set voltage without its channel byte", request(3, {0, 1}), 5},
        {"reading of channel 32", request(8, {32}), 5},
        {"reset of type 2", request(1, {2}), 5},
        {"bit depth 11", request(7, {11}), 9},
        {"bit depth 0", request(7, {0}), 9},
    };
    vboard::VirtualBoard board;
    Client client(board.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client.exchange(c.request), (Bytes{0x04, 0x01, c.status}));
    }
    EXPECT_EQ(board.bitDepth(), 12);
}

TEST(VirtualBoardProtocol, RequestsSplitAcrossWritesAndMergedIntoOne) {
    vboard::VirtualBoard board;
    Client client(board.path());

    // One byte per write, the board seeing each before the next: it answers once, complete.
    const Bytes setVoltage = request(3, {hi(1022), lo(1022), 7});
    for (std::size_t i = 0; i < setVoltage.size(); ++i) {
        client.send({setVoltage[i]});
        ASSERT_TRUE(waitUntil([&] { return board.counters().bytesIn == i + 1; }));
        // It logs (and answers) nothing until the packet is whole.
        if (i + 1 < setVoltage.size()) {
            EXPECT_TRUE(board.requests().empty());
        }
    }
    EXPECT_EQ(client.packet(), (Bytes{0x04, 0x01, 0}));
    EXPECT_EQ(board.dacCode(7), 1022);

    // Three requests in one write: three replies in order.
    Bytes merged = request(2);
    const Bytes reading = request(8, {7});
    const Bytes serial = request(15);
    merged.insert(merged.end(), reading.begin(), reading.end());
    merged.insert(merged.end(), serial.begin(), serial.end());
    client.send(merged);
    EXPECT_EQ(packetType(client.packet()), 2);
    EXPECT_EQ(packetType(client.packet()), 3);
    EXPECT_EQ(client.packet(), (Bytes{0x20, 0x04, 0x00, 0xC0, 0xFF, 0xEE}));

    // A 1024-byte waveform request whose header ends one write and whose body spans others.
    Bytes big = request(4, Bytes(1022, 0x01));
    client.send(Bytes(big.begin(), big.begin() + 1));
    client.send(Bytes(big.begin() + 1, big.begin() + 700));
    client.send(Bytes(big.begin() + 700, big.end()));
    EXPECT_EQ(client.packet(), (Bytes{0x04, 0x01, 0}));
    EXPECT_EQ(board.storedWaveform(), std::vector<std::uint16_t>(511, 0x0101));
    ASSERT_TRUE(board.waitForRequests(5, DEADLINE));
    EXPECT_EQ(board.requests().back().bytes.size(), 1024u);
}

TEST(VirtualBoardProtocol, IdentityIsSettable) {
    vboard::BoardOptions options;
    options.serialNumber = 258;
    options.firmwareMajor = 2;
    options.firmwareMinor = 0;
    options.firmwarePatch = 7;
    vboard::VirtualBoard board(options);
    Client client(board.path());
    EXPECT_EQ(client.exchange(request(2)), (Bytes{0x08, 0x03, 2, 0, 7}));
    EXPECT_EQ(client.exchange(request(15)), (Bytes{0x20, 0x04, 0, 0, 1, 2}));
    board.setFirmwareVersion(255, 255, 255);
    board.setSerialNumber(0xDEADBEEF);
    EXPECT_EQ(client.exchange(request(2)), (Bytes{0x08, 0x03, 255, 255, 255}));
    EXPECT_EQ(client.exchange(request(15)), (Bytes{0x20, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}));
    const auto c = board.counters();
    EXPECT_EQ(c.requests, 4u);
    EXPECT_EQ(c.bytesIn, 8u);
    EXPECT_EQ(c.bytesOut, 22u);
}

}  // namespace
