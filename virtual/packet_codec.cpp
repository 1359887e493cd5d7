/*
 * Implements the packet codec. PacketFramer gathers bytes from feed() and yields whole packets
 * from next() by the header's length. viewRequest splits a framed packet into type and body. The
 * encoders build each reply through packetOf, a zeroed buffer with its header already written, and
 * appendAerPacket writes AER packets straight onto a growing stream.
 */
#include "virtual/packet_codec.hpp"

#include <algorithm>
#include <stdexcept>

namespace vboard {

std::uint16_t makeHeader(int type, std::size_t bodyBytes) {
    // The type takes 6 bits and the length 10. Example: type 5 with 4 body bytes gives (5 << 10) |
    // 4 = 0x1404.
    if (type < 0 || type > 63 || bodyBytes > HEADER_LENGTH_MASK) {
        throw std::invalid_argument("packet type or body length does not fit a header");
    }
    return static_cast<std::uint16_t>((static_cast<unsigned>(type) << HEADER_TYPE_SHIFT) | bodyBytes);
}

void PacketFramer::feed(const std::uint8_t* data, std::size_t size) {
    // Compact only when the consumed prefix dominates, so a stream of small requests costs no copies.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

bool PacketFramer::next(std::vector<std::uint8_t>& packet) {
    const std::size_t available = buffer_.size() - start_;
    if (available < HEADER_BYTES) return false;
    // The header alone sets the size, from 2 to 1025 bytes. A partial body leaves the packet
    // buffered until a later feed() completes it.
    const std::size_t total = HEADER_BYTES + headerBodyBytes(load16(buffer_.data() + start_));
    if (available < total) return false;
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
    packet.assign(first, first + static_cast<std::ptrdiff_t>(total));
    start_ += total;
    // Once every byte is consumed, the buffer is emptied, so a stream that is read as fast as it
    // arrives never needs an erase.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return true;
}

void PacketFramer::clear() {
    buffer_.clear();
    start_ = 0;
}

// Expects a packet from next(), at least HEADER_BYTES long; the body view covers everything after
// the header.
RequestView viewRequest(const std::vector<std::uint8_t>& packet) {
    RequestView view;
    view.type = headerType(load16(packet.data()));
    view.body = std::span<const std::uint8_t>(packet).subspan(HEADER_BYTES);
    return view;
}

namespace {
std::vector<std::uint8_t> packetOf(int type, std::size_t bodyBytes) {
    std::vector<std::uint8_t> packet(HEADER_BYTES + bodyBytes);
    store16(packet.data(), makeHeader(type, bodyBytes));
    return packet;
}
}  // namespace

std::vector<std::uint8_t> encodeStatus(std::uint8_t code) {
    auto packet = packetOf(reply::Status, 1);
    // Index 2 is the first body byte, right after the two header bytes.
    packet[2] = code;
    return packet;
}

std::vector<std::uint8_t> encodeFirmwareVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    auto packet = packetOf(reply::FirmwareVersion, 3);
    packet[2] = major;
    packet[3] = minor;
    packet[4] = patch;
    return packet;
}

std::vector<std::uint8_t> encodeReading(std::uint16_t rangedValue) {
    auto packet = packetOf(reply::Reading, 2);
    store16(packet.data() + 2, rangedValue);
    return packet;
}

std::vector<std::uint8_t> encodeWaveform(std::span<const std::uint16_t> samples) {
    // Extra samples are dropped. Example: 600 samples send 511, a 1022-byte body, within the 1023
    // limit.
    const std::size_t n = std::min(samples.size(), MAX_SAMPLES);
    auto packet = packetOf(reply::Waveform, 2 * n);
    for (std::size_t i = 0; i < n; ++i) store16(packet.data() + 2 + 2 * i, samples[i]);
    return packet;
}

std::vector<std::uint8_t> encodeC2fOutput(const std::array<std::uint16_t, C2F_COUNTERS>& counts) {
    auto packet = packetOf(reply::C2fOutput, 2 * C2F_COUNTERS);
    for (std::size_t i = 0; i < C2F_COUNTERS; ++i) store16(packet.data() + 2 + 2 * i, counts[i]);
    return packet;
}

std::vector<std::uint8_t> encodeTeensySN(std::uint32_t serialNumber) {
    auto packet = packetOf(reply::TeensySN, 4);
    store32(packet.data() + 2, serialNumber);
    return packet;
}

void appendAerPacket(std::vector<std::uint8_t>& out, bool last, std::span<const std::uint16_t> words) {
    if (words.size() > MAX_AER_WORDS) throw std::invalid_argument("too many AER words for one packet");
    const std::size_t at = out.size();
    // The pointer is taken only after resize, since resize may reallocate the buffer.
    out.resize(at + HEADER_BYTES + 2 * words.size());
    std::uint8_t* p = out.data() + at;
    store16(p, makeHeader(last ? reply::AerOutputLast : reply::AerOutput, 2 * words.size()));
    p += 2;
    for (const std::uint16_t w : words) {
        store16(p, w);
        p += 2;
    }
}

}  // namespace vboard
