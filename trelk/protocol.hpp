#pragma once
// The packet protocol between the host and the board's firmware.
//
// Every packet starts with a 16-bit header: bits 15-10 the type code, bits 9-0 the body length.
// A packet's total size is the body length plus 2, at most MAX_PKT_LEN bytes. Every multi-byte
// field is big-endian on the wire. In host memory the header of a packet being built or being
// dispatched is in host order (transmit converts it); body fields are kept in wire order and
// converted by whoever fills or reads them.
#include <cstddef>
#include <cstdint>


namespace trelk {

constexpr std::size_t MAX_PKT_LEN = 1024;
constexpr std::size_t MAX_PKT_BODY_LEN = MAX_PKT_LEN - 2;
constexpr int PKT_HDR_PKT_TYPE_SHIFT = 10;
constexpr std::uint16_t PKT_HDR_PKT_TYPE_MASK = 0xFC00;
constexpr std::uint16_t PKT_HDR_PKT_LENGTH_MASK = 0x03FF;

// Request types (PC to Teensy); each value is the type code already in its header position.
enum class P2tPktType : std::uint32_t {
    Reset = 1 << PKT_HDR_PKT_TYPE_SHIFT,
    GetFirmwareVersion = 2 << PKT_HDR_PKT_TYPE_SHIFT,
    SetVoltage = 3 << PKT_HDR_PKT_TYPE_SHIFT,
    SetVoltageWaveform = 4 << PKT_HDR_PKT_TYPE_SHIFT,
    SetCurrent = 5 << PKT_HDR_PKT_TYPE_SHIFT,
    SetLedIntensity = 6 << PKT_HDR_PKT_TYPE_SHIFT,
    SetBitDepth = 7 << PKT_HDR_PKT_TYPE_SHIFT,
    ReqOneReading = 8 << PKT_HDR_PKT_TYPE_SHIFT,
    AcquireWaveform = 9 << PKT_HDR_PKT_TYPE_SHIFT,
    AcquireTransientResponse = 10 << PKT_HDR_PKT_TYPE_SHIFT,
    RequestEvents = 11 << PKT_HDR_PKT_TYPE_SHIFT,
    ReadC2fOutput = 12 << PKT_HDR_PKT_TYPE_SHIFT,
    SendVorixEvents = 14 << PKT_HDR_PKT_TYPE_SHIFT,
    GetTeensySN = 15 << PKT_HDR_PKT_TYPE_SHIFT,
};

// Incoming types (Teensy to PC), in header position as well.
enum class T2pPktType : std::uint16_t {
    Status = 1 << PKT_HDR_PKT_TYPE_SHIFT,
    FirmwareVersion = 2 << PKT_HDR_PKT_TYPE_SHIFT,
    Reading = 3 << PKT_HDR_PKT_TYPE_SHIFT,
    Waveform = 4 << PKT_HDR_PKT_TYPE_SHIFT,
    AerOutput = 5 << PKT_HDR_PKT_TYPE_SHIFT,
    AerOutputLast = 6 << PKT_HDR_PKT_TYPE_SHIFT,
    C2fOutput = 7 << PKT_HDR_PKT_TYPE_SHIFT,
    TeensySN = 8 << PKT_HDR_PKT_TYPE_SHIFT,
};

// ---- What the board sends: one row per incoming type. The session's dispatcher, the framer's
// judgement of headers and the fuzzer all read this table; nothing else spells the type codes.

// The type code of a header (bits 15-10) as a number, and the header position of a code.
constexpr unsigned t2pCode(T2pPktType type) noexcept { return static_cast<unsigned>(type) >> PKT_HDR_PKT_TYPE_SHIFT; }
constexpr unsigned t2pCodeOfHeader(std::uint16_t header) noexcept { return header >> PKT_HDR_PKT_TYPE_SHIFT; }

struct T2pPacketInfo {
    // A reply answers one request (a status stands in for other replies); a stream packet carries
    // output events the board sends on its own once they were requested.
    enum class Role : std::uint8_t { Reply, Stream };
    T2pPktType type;
    const char* name;
    // The body lengths the board sends, from minBody to maxBody. A reading, a firmware version and
    // a serial number have one length; C2F output 32 or 33 (the last byte is ignored); a waveform
    // and the event packets up to the longest body (an odd last byte is ignored).
    std::uint16_t minBody;
    std::uint16_t maxBody;
    Role role;

    constexpr unsigned code() const noexcept { return t2pCode(type); }
    constexpr bool hasBody(std::size_t length) const noexcept { return length >= minBody && length <= maxBody; }
    // The type says the length (or all but its ignored last byte).
    constexpr bool fixedLength() const noexcept { return maxBody - minBody <= 1; }
};

inline constexpr T2pPacketInfo T2P_PACKETS[] = {
    {T2pPktType::Status, "status", 1, 1, T2pPacketInfo::Role::Reply},
    {T2pPktType::FirmwareVersion, "firmware version", 3, 3, T2pPacketInfo::Role::Reply},
    {T2pPktType::Reading, "reading", 2, 2, T2pPacketInfo::Role::Reply},
    {T2pPktType::Waveform, "waveform", 0, MAX_PKT_BODY_LEN, T2pPacketInfo::Role::Reply},
    {T2pPktType::AerOutput, "AER output", 0, MAX_PKT_BODY_LEN, T2pPacketInfo::Role::Stream},
    {T2pPktType::AerOutputLast, "last AER output", 0, MAX_PKT_BODY_LEN, T2pPacketInfo::Role::Stream},
    {T2pPktType::C2fOutput, "C2F output", 32, 33, T2pPacketInfo::Role::Reply},
    {T2pPktType::TeensySN, "serial number", 4, 4, T2pPacketInfo::Role::Reply},
};

// The row of a type code; null for a code the board never sends.
constexpr const T2pPacketInfo* t2pInfo(unsigned code) noexcept {
    for (const T2pPacketInfo& info : T2P_PACKETS) {
        if (info.code() == code) return &info;
    }
    return nullptr;
}
constexpr const T2pPacketInfo& t2pInfo(T2pPktType type) noexcept { return *t2pInfo(t2pCode(type)); }

// Sets of incoming types, one bit per type code (bit 1 << code): what PacketFramer::accept takes.
using T2pTypeSet = std::uint16_t;
constexpr T2pTypeSet t2pBit(T2pPktType type) noexcept { return static_cast<T2pTypeSet>(1u << t2pCode(type)); }
constexpr T2pTypeSet t2pTypes(T2pPacketInfo::Role role) noexcept {
    T2pTypeSet set = 0;
    for (const T2pPacketInfo& info : T2P_PACKETS) {
        if (info.role == role) set = static_cast<T2pTypeSet>(set | t2pBit(info.type));
    }
    return set;
}
inline constexpr T2pTypeSet T2P_EVERY_TYPE = t2pTypes(T2pPacketInfo::Role::Reply) | t2pTypes(T2pPacketInfo::Role::Stream);

// True when the board can send a packet with this header (host order): a type of the table with a
// body length that type has.
constexpr bool isPlausibleT2pHeader(std::uint16_t header) noexcept {
    const T2pPacketInfo* info = t2pInfo(t2pCodeOfHeader(header));
    return info != nullptr && info->hasBody(header & PKT_HDR_PKT_LENGTH_MASK);
}
// True when some header the board can send starts with this byte (the type code and the top two
// bits of the length).
constexpr bool isPlausibleT2pFirstByte(std::uint8_t byte) noexcept {
    const T2pPacketInfo* info = t2pInfo(static_cast<unsigned>(byte) >> 2);
    if (info == nullptr) return false;
    const unsigned high = (byte & 3u) << 8;
    return info->minBody <= high + 0xFF && info->maxBody >= high;
}

// ---- Board enumerations: the values of channel, range, bit-depth, reset-type and status fields.

enum class DacChannel : int {
    AIN0 = 0, AIN1, AIN2, AIN3, AIN4, AIN5, AIN6, AIN7,
    AIN8, AIN9, AIN10, AIN11, AIN12, AIN13, AIN14, AIN15,
    GO23 = 16, GO22, GO5, GO3, GO2, GO4, GO1, GO0,
    DAC1 = 24, DAC2, DAC3, DAC4, PLUG, GO21, GO20, TP,
};

enum class AdcChannel : int {
    AOUT0 = 0, AOUT1, AOUT2, AOUT3, AOUT4, AOUT5, AOUT6, AOUT7,
    AOUT8, AOUT9, AOUT10, AOUT11, AOUT12, AOUT13, AOUT14, AOUT15,
    GO0_P = 16, GO0_N, GO2_P, GO2_N, GO23, GO22, GO5, GO3,
    NCVDD1 = 24, PLUG, NCVDD3, NCVDD2, NCVDD5, NCVDD4, GO21_N, GO20_N,
};

enum class CurrentRange : int { High = 0, Low = 0x1000 };

enum class BitDepth : int { BitDepth10 = 10, BitDepth12 = 12 };

enum class ResetType : int { Soft = 0, Hard = 1 };

enum class TeensyStatus : int {
    Success = 0,
    HardResetFailed = 1,
    IncorrectCurrentSwitchRange = 2,
    CurrentCannotBeSet = 3,
    CurrentOutsideSearchRange = 4,
    UnknownCommand = 5,
    AerHandshakeFailed = 6,
    HardResetImminent = 7,
    HardResetNotSupported = 8,
    InvalidBitDepth = 9,
};

// ---- Packet structures. Packed: fields lie at the offsets of the wire layout.
#pragma pack(push, 1)

struct Pkt {
    std::uint16_t header;
    std::uint8_t body[MAX_PKT_BODY_LEN];
};

struct PktP2tReset {
    std::uint16_t header;
    std::uint8_t resetType;
};
struct PktP2tGetFirmwareVersion {
    std::uint16_t header;
};
struct PktP2tSetVoltage {
    std::uint16_t header;
    std::uint16_t dacValue;
    std::uint8_t dacChannel;
};
constexpr int MAX_WAVEFORM_VALUES = 511;
struct PktP2tSetVoltageWaveform {
    std::uint16_t header;
    std::uint16_t dacValues[MAX_WAVEFORM_VALUES];
};
struct PktP2tSetCurrent {
    std::uint16_t header;
    std::uint16_t rangedValue;
    std::uint8_t dacChannel;
    std::uint8_t adcChannel;
};
struct PktP2tSetLedIntensity {
    std::uint16_t header;
    std::uint8_t intensity;
};
struct PktP2tSetBitDepth {
    std::uint16_t header;
    std::uint8_t bitDepth;
};
struct PktP2tReqOneReading {
    std::uint16_t header;
    std::uint8_t adcChannel;
};
struct PktP2tAcquireWaveform {
    std::uint16_t header;
    std::uint16_t interval;
    std::uint8_t dacChannel;
    std::uint8_t adcChannel;
};
struct PktP2tAcquireTransientResponse {
    std::uint16_t header;
    std::uint16_t dacValue;
    std::uint16_t interval;
    std::uint8_t dacChannel;
    std::uint8_t adcChannel;
};
struct PktP2tRequestEvents {
    std::uint16_t header;
    std::uint16_t duration;
};
struct PktP2tReadC2fOutput {
    std::uint16_t header;
    std::uint16_t duration;
};
constexpr int MAX_SEND_VORIX_EVENTS = 255;
struct PktP2tSendVorixEvents {
    std::uint16_t header;
    std::uint32_t events[MAX_SEND_VORIX_EVENTS];
};
struct PktP2tGetTeensySN {
    std::uint16_t header;
};

struct PktT2pStatus {
    std::uint16_t header;
    std::uint8_t status;
};
struct PktT2pFirmwareVersion {
    std::uint16_t header;
    std::uint8_t major;
    std::uint8_t minor;
    std::uint8_t patch;
};
struct PktT2pReading {
    std::uint16_t header;
    std::uint16_t value;
};
struct PktT2pWaveform {
    std::uint16_t header;
    std::uint16_t samples[MAX_WAVEFORM_VALUES];
};
constexpr int MAX_AERO_EVENTS = 511;
struct PktT2pAerOutput {
    std::uint16_t header;
    std::uint16_t events[MAX_AERO_EVENTS];
};
constexpr int NUM_C2FS = 16;
struct PktT2pC2fOutput {
    std::uint16_t header;
    std::uint16_t counts[NUM_C2FS];
};
struct PktT2pTeensySN {
    std::uint16_t header;
    std::uint32_t serialNumber;
};

#pragma pack(pop)

static_assert(sizeof(Pkt) == MAX_PKT_LEN);
static_assert(sizeof(PktP2tReset) == 3);
static_assert(sizeof(PktP2tGetFirmwareVersion) == 2);
static_assert(sizeof(PktP2tSetVoltage) == 5);
static_assert(sizeof(PktP2tSetVoltageWaveform) == 2 + 2 * 511 && sizeof(PktP2tSetVoltageWaveform) == MAX_PKT_LEN);
static_assert(sizeof(PktP2tSetCurrent) == 6);
static_assert(sizeof(PktP2tSetLedIntensity) == 3);
static_assert(sizeof(PktP2tSetBitDepth) == 3);
static_assert(sizeof(PktP2tReqOneReading) == 3);
static_assert(sizeof(PktP2tAcquireWaveform) == 6);
static_assert(sizeof(PktP2tAcquireTransientResponse) == 8);
static_assert(sizeof(PktP2tRequestEvents) == 4);
static_assert(sizeof(PktP2tReadC2fOutput) == 4);
static_assert(sizeof(PktP2tSendVorixEvents) == 2 + 4 * 255);
static_assert(sizeof(PktP2tGetTeensySN) == 2);
static_assert(sizeof(PktT2pStatus) == 3);
static_assert(sizeof(PktT2pFirmwareVersion) == 5);
static_assert(sizeof(PktT2pReading) == 4);
static_assert(sizeof(PktT2pWaveform) == MAX_PKT_LEN);
static_assert(sizeof(PktT2pAerOutput) == MAX_PKT_LEN);
static_assert(sizeof(PktT2pC2fOutput) == 34);
static_assert(sizeof(PktT2pTeensySN) == 6);

// ---- Header helpers. Headers here are in host order.

constexpr std::uint16_t makePktHeader(std::uint16_t type, std::uint64_t totalSize) noexcept {
    return static_cast<std::uint16_t>(type | ((totalSize - 2) & PKT_HDR_PKT_LENGTH_MASK));
}
constexpr std::uint16_t makePktHeader(P2tPktType type, std::uint64_t totalSize) noexcept {
    return makePktHeader(static_cast<std::uint16_t>(type), totalSize);
}
constexpr std::uint64_t getPktSizeFromHeader(std::uint16_t header) noexcept {
    return std::uint64_t{static_cast<std::uint16_t>(header & PKT_HDR_PKT_LENGTH_MASK)} + 2;
}
constexpr std::uint16_t getPktTypeFromHeader(std::uint16_t header) noexcept {
    return static_cast<std::uint16_t>(header & PKT_HDR_PKT_TYPE_MASK);
}
constexpr std::uint64_t getPktSize(const Pkt& pkt) noexcept { return getPktSizeFromHeader(pkt.header); }
constexpr std::uint16_t getPktType(const Pkt& pkt) noexcept { return getPktTypeFromHeader(pkt.header); }

// ---- AER output words: bits 15-13 the address, bits 12-0 the timestamp.
constexpr int AERO_ADDRESS_SHIFT = 13;
constexpr std::uint16_t AERO_TIMESTAMP_MASK = 0x1FFF;

constexpr unsigned aero_t_ts(std::uint16_t word) noexcept { return word & AERO_TIMESTAMP_MASK; }
constexpr unsigned aero_t_addr(std::uint16_t word) noexcept {
    return static_cast<unsigned>(word >> AERO_ADDRESS_SHIFT);
}

}  // namespace trelk
