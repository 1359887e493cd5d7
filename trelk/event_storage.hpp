#pragma once
// How EventQueue keeps its packets (inside trelk/ only): the layout of a stored packet and the
// blocks they are appended to. The receive side writes them (event_queue.cpp), readers walk them
// (event_queue_readers.cpp).
//
// A stored packet: a PacketHeader, then its words as they came (big-endian), padded to 8 bytes,
// then, only when TIMES_STORED is set, every event's session tick. Each block is written by the
// receive thread alone, at its end; a reader sees a packet once `used` has been published past it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "trelk/event_clock.hpp"
#include "trelk/event_queue.hpp"

namespace trelk::event_storage {

struct PacketHeader {
    std::int64_t upper;  // with the key: each event's time (candidateTick)
    std::uint32_t arrivalMs;
    std::uint16_t count;
    std::uint16_t key;   // the clock's key in bits 0-12, and TIMES_STORED
};
static_assert(sizeof(PacketHeader) == 16);
inline constexpr std::uint16_t KEY_MASK = EVENT_STAMP_WRAP - 1;
inline constexpr std::uint16_t TIMES_STORED = 0x8000;

constexpr std::size_t wordBytes(std::size_t words) noexcept { return (2 * words + 7) & ~std::size_t{7}; }
constexpr std::size_t recordBytes(std::size_t words, bool timesStored) noexcept {
    return sizeof(PacketHeader) + wordBytes(words) + (timesStored ? sizeof(std::int64_t) * words : 0);
}
constexpr std::size_t recordBytes(const PacketHeader& header) noexcept {
    return recordBytes(header.count, (header.key & TIMES_STORED) != 0);
}

// How many emptied blocks stay allocated for the next packets.
inline constexpr std::size_t SPARE_SEGMENTS = 4;

}  // namespace trelk::event_storage

namespace trelk {

struct EventQueue::Segment {
    static constexpr std::size_t BYTES = 64 * 1024 - 64;
    Segment* next = nullptr;                // set under mutex_ before any packet goes in after it
    std::atomic<std::size_t> used{0};       // bytes of whole packets; published after they are written
    alignas(8) std::uint8_t bytes[BYTES];
};

}  // namespace trelk
