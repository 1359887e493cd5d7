#pragma once
// What the parts of the board session share inside trelk/ (not for users of the library): the
// request encodings and argument checks of the commands, the errors they raise, and the typed
// exchange of one request for its reply.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "trelk/trelkimpl.hpp"

namespace trelk {

// Request structures travel to transmit() as the generic packet they start like.
template <class P>
const Pkt& asPkt(const P& packet) noexcept {
    return reinterpret_cast<const Pkt&>(packet);
}

template <class P>
constexpr std::uint16_t headerFor(P2tPktType type) noexcept {
    return makePktHeader(type, sizeof(P));
}

inline std::size_t index(DacChannel channel) noexcept { return static_cast<std::size_t>(channel); }
inline std::size_t index(AdcChannel channel) noexcept { return static_cast<std::size_t>(channel); }
inline std::uint8_t byteOf(DacChannel channel) noexcept { return static_cast<std::uint8_t>(channel); }
inline std::uint8_t byteOf(AdcChannel channel) noexcept { return static_cast<std::uint8_t>(channel); }

// Python can build any int as a channel; no such value may index a table or reach a packet.
inline void requireChannel(DacChannel channel) {
    if (!isValidChannel(channel)) throw std::invalid_argument("DAC channel out of range.");
}
inline void requireChannel(AdcChannel channel) {
    if (!isValidChannel(channel)) throw std::invalid_argument("ADC channel out of range.");
}

inline bool isVoltageInput(AdcChannel channel) noexcept { return static_cast<int>(channel) < FIRST_CURRENT_ADC; }

// No answer in time, or no room to write the request in time.
class TimedOut : public std::runtime_error {
public:
    TimedOut() : std::runtime_error("timed out.") {}
};

// How long a request without an awaited answer (an event request) may wait for the board to
// take it.
inline constexpr std::chrono::seconds RequestWriteTimeout{5};

// A reading of all ones is the board's error marker, never a value.
inline std::string errorMarkerMessage(const char* operation) {
    return std::string(operation) + "() received the error marker " + std::to_string(RANGED_VALUE_ERROR) +
           " instead of a reading";
}

inline std::system_error protocolError(const std::string& message) {
    return std::system_error(EIO, std::generic_category(), message);
}

// A packet body shorter than its layout is dropped, never read past its end.
inline void requireBody(std::size_t bodyLength, std::size_t needed, const char* what) {
    if (bodyLength < needed) {
        throw protocolError(std::string("received a truncated ") + what + " packet (body of " +
                            std::to_string(bodyLength) + " bytes, expected " + std::to_string(needed) + ")");
    }
}

// The duration of an event request or a counter reading in units of `resolution`.
inline std::uint16_t encodeDuration(float duration_s, float max_s, float resolution_s) {
    if (duration_s > max_s) throw std::invalid_argument("duration greater than the maximum supported.");
    // A negative count would wrap in the 16-bit field; not-a-number has no count at all.
    if (!(duration_s >= 0.0f)) throw std::invalid_argument("duration must not be negative or NaN.");
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(duration_s / resolution_s));
}

// The interval code of an acquisition (1 us units).
inline std::uint16_t encodeInterval(float interval_s, float resolution_s) {
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(interval_s / resolution_s));
}

// Acquisitions are sized for the most samples a reply can carry.
inline std::chrono::seconds acquisitionTimeout(std::chrono::seconds base, float interval_s) {
    return base + std::chrono::seconds(static_cast<std::int64_t>(std::ceil(static_cast<float>(MAX_WAVEFORM_VALUES) * interval_s)));
}

template <class P>
Reply TrelkImpl::exchange(const P& packet, ReplyKind kind, std::chrono::nanoseconds timeout) {
    return exchange(asPkt(packet), kind, timeout);
}

}  // namespace trelk
