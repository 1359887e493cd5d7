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
