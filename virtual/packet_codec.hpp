#pragma once
// The virtual board's own packet codec: framing of requests and encoding of replies.
//
// Written from the packet tables alone; nothing here is shared with the driver, so the driver's
// encoder and this decoder (and the other way round) check each other in the tests.
//
// Every packet starts with a 16-bit big-endian header: bits 15-10 the type code, bits 9-0 the
// number of body bytes that follow. Multi-byte body fields are big-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vboard {

inline constexpr unsigned HEADER_TYPE_SHIFT = 10;
inline constexpr std::uint16_t HEADER_LENGTH_MASK = 0x03FF;
inline constexpr std::size_t HEADER_BYTES = 2;
inline constexpr std::size_t MAX_PACKET_BYTES = 1024;
inline constexpr std::size_t MAX_AER_WORDS = 511;     // (1024 - 2) / 2
inline constexpr std::size_t MAX_SAMPLES = 511;
inline constexpr std::size_t C2F_COUNTERS = 16;

// Type codes of what the PC sends.
namespace request {
inline constexpr int Reset = 1;
inline constexpr int GetFirmwareVersion = 2;
inline constexpr int SetVoltage = 3;
inline constexpr int SetVoltageWaveform = 4;
inline constexpr int SetCurrent = 5;
inline constexpr int SetLedIntensity = 6;
inline constexpr int SetBitDepth = 7;
inline constexpr int ReqOneReading = 8;
inline constexpr int AcquireWaveform = 9;
inline constexpr int AcquireTransientResponse = 10;
inline constexpr int RequestEvents = 11;
inline constexpr int ReadC2fOutput = 12;
inline constexpr int SendVorixEvents = 14;
inline constexpr int GetTeensySN = 15;
}  // namespace request

// Type codes of what the board sends.
namespace reply {
inline constexpr int Status = 1;
inline constexpr int FirmwareVersion = 2;
inline constexpr int Reading = 3;
inline constexpr int Waveform = 4;
inline constexpr int AerOutput = 5;
inline constexpr int AerOutputLast = 6;
inline constexpr int C2fOutput = 7;
inline constexpr int TeensySN = 8;
}  // namespace reply

// Status codes the board answers with.
namespace status {
inline constexpr std::uint8_t Success = 0;
inline constexpr std::uint8_t HardResetFailed = 1;
inline constexpr std::uint8_t IncorrectCurrentSwitchRange = 2;
inline constexpr std::uint8_t CurrentCannotBeSet = 3;
inline constexpr std::uint8_t CurrentOutsideSearchRange = 4;
inline constexpr std::uint8_t UnknownCommand = 5;
inline constexpr std::uint8_t AerHandshakeFailed = 6;
inline constexpr std::uint8_t HardResetImminent = 7;
inline constexpr std::uint8_t HardResetNotSupported = 8;
inline constexpr std::uint8_t InvalidBitDepth = 9;
}  // namespace status

// Ranged value: count in bits 11-0, low current range in bit 12.
inline constexpr std::uint16_t RANGED_COUNT_MASK = 0x0FFF;
inline constexpr std::uint16_t RANGED_LOW_RANGE_BIT = 0x1000;
inline constexpr std::uint16_t MAX_COUNT = 4095;

// AER output word: address in bits 15-13, timestamp in bits 12-0.
inline constexpr unsigned AER_ADDRESS_SHIFT = 13;
inline constexpr std::uint16_t AER_TIMESTAMP_MASK = 0x1FFF;

inline std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Header word for a packet of `type` with `bodyBytes` body bytes (at most 1023).
std::uint16_t makeHeader(int type, std::size_t bodyBytes);
inline int headerType(std::uint16_t header) { return header >> HEADER_TYPE_SHIFT; }
inline std::size_t headerBodyBytes(std::uint16_t header) { return header & HEADER_LENGTH_MASK; }

inline std::uint16_t aerWord(unsigned address, unsigned timestamp) {
    return static_cast<std::uint16_t>(((address & 7u) << AER_ADDRESS_SHIFT) | (timestamp & AER_TIMESTAMP_MASK));
}

// Reassembles packets from a byte stream that may cut them anywhere or glue several together.
class PacketFramer {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    // Moves the next complete packet (header included) into `packet`; false while none is complete.
    bool next(std::vector<std::uint8_t>& packet);
    std::size_t buffered() const { return buffer_.size() - start_; }
    void clear();

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

// A decoded request: its type and a view of its body (valid while the packet lives).
struct RequestView {
    int type = 0;
    std::span<const std::uint8_t> body;
};
RequestView viewRequest(const std::vector<std::uint8_t>& packet);

// Reply encoders. Each returns the whole packet in wire order.
std::vector<std::uint8_t> encodeStatus(std::uint8_t code);
std::vector<std::uint8_t> encodeFirmwareVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
std::vector<std::uint8_t> encodeReading(std::uint16_t rangedValue);
std::vector<std::uint8_t> encodeWaveform(std::span<const std::uint16_t> samples);  // at most 511
std::vector<std::uint8_t> encodeC2fOutput(const std::array<std::uint16_t, C2F_COUNTERS>& counts);
std::vector<std::uint8_t> encodeTeensySN(std::uint32_t serialNumber);
// Appends one AER output packet (type 5, or 6 when `last`) of at most 511 words to `out`.
void appendAerPacket(std::vector<std::uint8_t>& out, bool last, std::span<const std::uint16_t> words);

}  // namespace vboard
