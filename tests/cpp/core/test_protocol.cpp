// Packet headers, layouts and AER words: the byte strings and values the wire fixes.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "trelk/byte_order.hpp"
#include "trelk/packet_framer.hpp"
#include "trelk/protocol.hpp"

using namespace trelk;

// A header is the type's value in the top six bits ORed with the body length, which is the packet
// size minus the two header bytes, in the low ten bits: SetVoltage is 5 bytes, so 0x0C00 | 3 =
// 0x0C03.
TEST(PacketHeader, RequestHeadersCarryTypeAndBodyLength) {
    struct Case {
        P2tPktType type;
        std::uint64_t size;
        std::uint16_t header;
    };
    // The waveform rows span the whole body range: 2 bytes is an empty body (0x1000), and 511
    // two-byte samples fill MAX_PKT_LEN, body 1022 = 0x3FE. 255 four-byte events give body 1020 =
    // 0x3FC, so 0x3800 | 0x3FC = 0x3BFC.
    const Case cases[] = {
        {P2tPktType::Reset, sizeof(PktP2tReset), 0x0401},
        {P2tPktType::GetFirmwareVersion, sizeof(PktP2tGetFirmwareVersion), 0x0800},
        {P2tPktType::SetVoltage, sizeof(PktP2tSetVoltage), 0x0C03},
        {P2tPktType::SetVoltageWaveform, 2, 0x1000},
        {P2tPktType::SetVoltageWaveform, 2 + 2 * 511, 0x13FE},
        {P2tPktType::SetCurrent, sizeof(PktP2tSetCurrent), 0x1404},
        {P2tPktType::SetLedIntensity, sizeof(PktP2tSetLedIntensity), 0x1801},
        {P2tPktType::SetBitDepth, sizeof(PktP2tSetBitDepth), 0x1C01},
        {P2tPktType::ReqOneReading, sizeof(PktP2tReqOneReading), 0x2001},
        {P2tPktType::AcquireWaveform, sizeof(PktP2tAcquireWaveform), 0x2404},
        {P2tPktType::AcquireTransientResponse, sizeof(PktP2tAcquireTransientResponse), 0x2806},
        {P2tPktType::RequestEvents, sizeof(PktP2tRequestEvents), 0x2C02},
        {P2tPktType::ReadC2fOutput, sizeof(PktP2tReadC2fOutput), 0x3002},
        {P2tPktType::SendVorixEvents, 2 + 4 * 255, 0x3BFC},
        {P2tPktType::GetTeensySN, sizeof(PktP2tGetTeensySN), 0x3C00},
    };
    for (const auto& c : cases) {
        // makePktHeader takes the full packet size, header included, and subtracts the two bytes
        // itself.
        EXPECT_EQ(makePktHeader(c.type, c.size), c.header) << "type " << static_cast<unsigned>(c.type);
        EXPECT_EQ(getPktSizeFromHeader(c.header), c.size);
        // The type comes back as the header with its low ten bits cleared, which equals the
        // enumerator's own value.
        EXPECT_EQ(getPktTypeFromHeader(c.header), static_cast<std::uint16_t>(c.type));
    }
    EXPECT_EQ(static_cast<std::uint32_t>(P2tPktType::SetVoltage), 0x0C00u);
    // The enumeration is four bytes wide, although only the 16-bit header carries its value.
    EXPECT_EQ(sizeof(P2tPktType), 4u);
}

TEST(PacketHeader, SplitsTypeFieldAndSizeOfIncomingHeaders) {
    // 0x0401 has body 1, so size 1 + 2 = 3, and type 0x0400.
    EXPECT_EQ(getPktSizeFromHeader(0x0401), 3u);
    EXPECT_EQ(getPktTypeFromHeader(0x0401), 0x0400);
    EXPECT_EQ(getPktTypeFromHeader(0x1800), static_cast<std::uint16_t>(T2pPktType::AerOutputLast));
    EXPECT_EQ(getPktSizeFromHeader(0x1800), 2u);
    EXPECT_EQ(getPktSizeFromHeader(0xFFFF), 1025u);  // the field can say 1023; framing trusts it
    EXPECT_EQ(getPktTypeFromHeader(0x1C20), static_cast<std::uint16_t>(T2pPktType::C2fOutput));
    // Body 0x20 = 32 bytes, so a C2fOutput packet is 34 bytes long.
    EXPECT_EQ(getPktSizeFromHeader(0x1C20), sizeof(PktT2pC2fOutput));
    EXPECT_EQ(getPktSizeFromHeader(0x2004), sizeof(PktT2pTeensySN));
    // getPktSize and getPktType read the header field as a host-order number: 0x0C02 set directly
    // gives size 4, with no byte swap in between.
    Pkt pkt{};
    pkt.header = 0x0C02;
    EXPECT_EQ(getPktSize(pkt), 4u);
    EXPECT_EQ(getPktType(pkt), static_cast<std::uint16_t>(T2pPktType::Reading));
}

// The bytes must come out in this order with no padding: header 0x0C03, then 1022 = 0x03FE high
// byte first, then channel 3, five bytes in all.
TEST(PacketLayout, SetVoltageIsSentAsItsWireBytes) {
    PktP2tSetVoltage pkt{};
    pkt.header = toBigEndian16(makePktHeader(P2tPktType::SetVoltage, sizeof pkt));
    pkt.dacValue = toBigEndian16(1022);
    pkt.dacChannel = 3;
    std::uint8_t bytes[sizeof pkt];
    std::memcpy(bytes, &pkt, sizeof pkt);
    const std::uint8_t expected[] = {0x0C, 0x03, 0x03, 0xFE, 0x03};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
}

// Each offset follows on from the one before without padding; SetCurrent's adcChannel at 5 makes
// it 6 bytes, body 4, as its 0x1404 header says.
TEST(PacketLayout, FieldOffsetsMatchTheWire) {
    EXPECT_EQ(offsetof(PktP2tSetCurrent, rangedValue), 2u);
    EXPECT_EQ(offsetof(PktP2tSetCurrent, dacChannel), 4u);
    EXPECT_EQ(offsetof(PktP2tSetCurrent, adcChannel), 5u);
    EXPECT_EQ(offsetof(PktP2tAcquireTransientResponse, interval), 4u);
    EXPECT_EQ(offsetof(PktP2tAcquireTransientResponse, dacChannel), 6u);
    EXPECT_EQ(offsetof(PktP2tAcquireTransientResponse, adcChannel), 7u);
    EXPECT_EQ(offsetof(PktT2pFirmwareVersion, patch), 4u);
    EXPECT_EQ(offsetof(PktT2pTeensySN, serialNumber), 2u);
    EXPECT_EQ(offsetof(PktP2tSendVorixEvents, events), 2u);
}

TEST(ByteOrder, ConvertsBothWidthsAndRawBytes) {
    // Expects the bytes swapped, which holds only on a little-endian host.
    EXPECT_EQ(toBigEndian16(0x1234), 0x3412);
    EXPECT_EQ(fromBigEndian32(toBigEndian32(0x12345678u)), 0x12345678u);
    const std::uint8_t sn[] = {0x00, 0x00, 0x01, 0x02};
    // Bytes 0x00 0x00 0x01 0x02 read most significant first: 0x0102 = 258.
    EXPECT_EQ(loadBigEndian32(sn), 258u);
    std::uint8_t out[4];
    storeBigEndian32(out, 0x12345678u);
    const std::uint8_t expected[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(0, std::memcmp(out, expected, 4));
    const std::uint8_t word[] = {0xE0, 0x05};
    EXPECT_EQ(loadBigEndian16(word), 0xE005);
}

// The top three bits are the address and the low thirteen the timestamp: 0xE005 splits into 0b111
// = 7 and 5, 0x1FFF into 0 and 8191.
TEST(AerWord, SplitsAddressAndTimestamp) {
    struct Case {
        std::uint16_t word;
        unsigned ts;
        unsigned addr;
    };
    const Case cases[] = {{0xFFFF, 8191, 7}, {0x2001, 1, 1}, {0xE005, 5, 7}, {0x1FFF, 8191, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(aero_t_ts(c.word), c.ts) << std::hex << c.word;
        EXPECT_EQ(aero_t_addr(c.word), c.addr) << std::hex << c.word;
    }
}

TEST(BoardEnumerations, HoldTheWireValues) {
    EXPECT_EQ(static_cast<int>(DacChannel::GO23), 16);
    EXPECT_EQ(static_cast<int>(DacChannel::GO0), 23);
    EXPECT_EQ(static_cast<int>(DacChannel::TP), 31);
    EXPECT_EQ(static_cast<int>(AdcChannel::GO23), 20);
    EXPECT_EQ(static_cast<int>(AdcChannel::PLUG), 25);
    EXPECT_EQ(static_cast<int>(AdcChannel::NCVDD3), 26);
    EXPECT_EQ(static_cast<int>(AdcChannel::NCVDD4), 29);
    EXPECT_EQ(static_cast<int>(AdcChannel::GO20_N), 31);
    // Low is 0x1000, the same bit 12 that rangedValueToFloat reads as the low range.
    EXPECT_EQ(static_cast<int>(CurrentRange::Low), 0x1000);
    EXPECT_EQ(static_cast<int>(BitDepth::BitDepth10), 10);
    EXPECT_EQ(static_cast<int>(TeensyStatus::InvalidBitDepth), 9);
    EXPECT_EQ(static_cast<int>(ResetType::Hard), 1);
}

// The table of what the board sends: each row's lengths are those of its packet's layout, and the
// header queries built on it take exactly the headers of those rows.
TEST(BoardPacketTable, RowsMatchTheLayoutsAndTheHeaderQueriesFollowThem) {
    // minBody and maxBody bound the body length, the packet size less its two header bytes; stream
    // marks the rows whose role is Stream.
    struct Row {
        T2pPktType type;
        unsigned code;
        std::size_t minBody, maxBody;
        bool stream;
    };
    const Row rows[] = {
        {T2pPktType::Status, 1, sizeof(PktT2pStatus) - 2, sizeof(PktT2pStatus) - 2, false},
        {T2pPktType::FirmwareVersion, 2, sizeof(PktT2pFirmwareVersion) - 2, sizeof(PktT2pFirmwareVersion) - 2, false},
        {T2pPktType::Reading, 3, sizeof(PktT2pReading) - 2, sizeof(PktT2pReading) - 2, false},
        {T2pPktType::Waveform, 4, 0, sizeof(PktT2pWaveform) - 2, false},
        {T2pPktType::AerOutput, 5, 0, sizeof(PktT2pAerOutput) - 2, true},
        {T2pPktType::AerOutputLast, 6, 0, sizeof(PktT2pAerOutput) - 2, true},
        // The board sends a spare byte after the 16 counts at times.
        {T2pPktType::C2fOutput, 7, sizeof(PktT2pC2fOutput) - 2, sizeof(PktT2pC2fOutput) - 1, false},
        {T2pPktType::TeensySN, 8, sizeof(PktT2pTeensySN) - 2, sizeof(PktT2pTeensySN) - 2, false},
    };
    // Stops at once on a size mismatch, since the loop below compares the two tables row by row.
    ASSERT_EQ(std::size(T2P_PACKETS), std::size(rows));
    T2pTypeSet streams = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const T2pPacketInfo& info = t2pInfo(row.type);
        EXPECT_EQ(info.code(), row.code);
        // The lookup by code must return the very entry the lookup by type gave, not an equal
        // copy.
        EXPECT_EQ(t2pInfo(row.code), &info);
        EXPECT_EQ(info.minBody, row.minBody);
        EXPECT_EQ(info.maxBody, row.maxBody);
        EXPECT_EQ(info.role == T2pPacketInfo::Role::Stream, row.stream);
        if (row.stream) streams |= t2pBit(row.type);
        // Tries every body length from 0 to 1022; ASSERT ends the test at the first wrong answer
        // instead of reporting up to a thousand.
        for (std::size_t length = 0; length <= MAX_PKT_BODY_LEN; ++length) {
            // The type's value already holds its code shifted up ten bits, so ORing in the length
            // forms the whole header.
            const auto header = static_cast<std::uint16_t>(static_cast<unsigned>(row.type) | length);
            ASSERT_EQ(isPlausibleT2pHeader(header), length >= row.minBody && length <= row.maxBody) << length;
        }
    }
    // The bits gathered from the stream rows must be exactly the set the query returns.
    EXPECT_EQ(t2pTypes(T2pPacketInfo::Role::Stream), streams);
    // 0x1FE has bits 1 through 8 set and bit 0 clear, matching the eight codes 1 to 8 and no code
    // 0.
    EXPECT_EQ(T2P_EVERY_TYPE, 0x1FEu);
    // Codes the board never sends, whatever the length.
    for (const unsigned code : {0u, 9u, 15u, 63u}) {
        // 63 is the largest code six bits can hold.
        EXPECT_EQ(t2pInfo(code), nullptr);
        // Goes up to 1023, the largest length the ten-bit field can state, past MAX_PKT_BODY_LEN.
        for (unsigned length = 0; length < 1024; ++length) {
            ASSERT_FALSE(isPlausibleT2pHeader(static_cast<std::uint16_t>(code << 10 | length))) << code;
        }
    }
    // A first byte is plausible exactly when some plausible header starts with it.
    for (unsigned first = 0; first < 256; ++first) {
        bool some = false;
        // Tries all 256 second bytes, so the two functions are checked against each other over all
        // 65536 headers.
        for (unsigned second = 0; second < 256; ++second) some = some || isPlausibleT2pHeader(static_cast<std::uint16_t>(first << 8 | second));
        EXPECT_EQ(isPlausibleT2pFirstByte(static_cast<std::uint8_t>(first)), some) << first;
    }
}

