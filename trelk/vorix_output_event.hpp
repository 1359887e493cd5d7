#pragma once
#include <cstdint>

namespace trelk {

// One output event of the chip, as the board reports it: the timestamp in units of 1.024 ms
// (0 to 8191, wrapping) and the AER address (0 to 7), each stored as it came.
struct VorixOutputEvent {
    VorixOutputEvent(std::uint32_t timestamp_, std::uint32_t address_) noexcept
        : timestamp(timestamp_), address(address_) {}

    std::uint32_t timestamp;
    std::uint32_t address;
};

static_assert(sizeof(VorixOutputEvent) == 8);

}  // namespace trelk
