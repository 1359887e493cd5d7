/*
 * Converts 16- and 32-bit values between host order and the wire's big-endian order, and reads or
 * writes big-endian fields in raw byte buffers. The to-functions swap bytes only on a
 * little-endian host; swapping twice restores a value, so the from-functions just call them. The
 * load and store helpers work a byte at a time, so they need no alignment and give the same bytes
 * on any host: storing 0x1234 writes 0x12 then 0x34.
 */
#pragma once
// Byte order of the wire: every multi-byte field is big-endian. All conversions go through here.
#include <bit>
#include <cstdint>
#include <cstring>

namespace trelk {

constexpr std::uint16_t toBigEndian16(std::uint16_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) return v;
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
constexpr std::uint16_t fromBigEndian16(std::uint16_t v) noexcept { return toBigEndian16(v); }

constexpr std::uint32_t toBigEndian32(std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) return v;
    return ((v & 0x000000FFu) << 24) | ((v & 0x0000FF00u) << 8) | ((v & 0x00FF0000u) >> 8) |
           ((v & 0xFF000000u) >> 24);
}
constexpr std::uint32_t fromBigEndian32(std::uint32_t v) noexcept { return toBigEndian32(v); }

// Unaligned big-endian loads and stores on raw bytes.
inline std::uint16_t loadBigEndian16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t loadBigEndian32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline void storeBigEndian16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void storeBigEndian32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace trelk
