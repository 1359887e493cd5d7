#include "trelk/packet_framer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "trelk/event_clock.hpp"

namespace trelk {

std::uint8_t* PacketFramer::space() noexcept {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        markCount_ = 0;
        damagedUntil_ = 0;
    } else if (kCapacity - end_ < kReadSize) {
        // A decision comes long before this; should the held bytes ever fill the buffer, the
        // oldest go, so that a read always has room.
        if (held() > kCapacity - kReadSize) {
            drop(held() - (kCapacity - kReadSize));
            synced_ = false;
        }
        forgetMarksBefore(begin_);
        std::memmove(buffer_.data(), buffer_.data() + begin_, held());
        for (std::size_t i = 0; i < markCount_; ++i) marks_[i].end -= begin_;
        damagedUntil_ = damagedUntil_ > begin_ ? damagedUntil_ - begin_ : 0;
        end_ -= begin_;
        begin_ = 0;
    }
    return buffer_.data() + end_;
}

void PacketFramer::commit(std::size_t count, Clock::time_point arrival, std::uint64_t stamp) noexcept {
    if (count == 0) return;
    idle_ = quiet_ = false;
    readFull_ = count >= kReadSize;
    end_ += std::min(count, kCapacity - end_);
    if (markCount_ == kMaxMarks) forgetMarksBefore(begin_);
    if (markCount_ == kMaxMarks) {
        // Many tiny reads: the oldest one's bytes are told by the read after it.
        std::move(marks_.begin() + 1, marks_.end(), marks_.begin());
        --markCount_;
    }
    marks_[markCount_++] = Mark{end_, arrival, stamp, accepted_};
}

std::size_t PacketFramer::feed(const std::uint8_t* bytes, std::size_t count, Clock::time_point arrival,
                               std::uint64_t stamp) noexcept {
    const std::size_t n = std::min(count, kReadSize);
    std::memcpy(space(), bytes, n);
    commit(n, arrival, stamp);
    return n;
}

PacketView PacketFramer::takeResolved(std::size_t start, std::size_t end, std::size_t resumeAt) noexcept {
    const PacketView view = take(start, end);
    drop(resumeAt - end);
    synced_ = begin_ != end_;
    return view;
}

PacketView PacketFramer::take(std::size_t start, std::size_t end) noexcept {
    const std::uint16_t header = headerAt(start);
    if (isEventType(typeOf(header))) {
        streamEnded_ = typeOf(header) == t2pCode(T2pPktType::AerOutputLast);
        recentLengths_[recentNext_] = static_cast<std::uint16_t>(header & PKT_HDR_PKT_LENGTH_MASK);
        const std::size_t words = (header & PKT_HDR_PKT_LENGTH_MASK) / 2;
        std::uint16_t pace = kUnknownPace;
        if (words != 0) {
            // From the last event before it to its own last: the same as the steps from stamp to
            // stamp add up to in a stream of stamps, and cheap (this runs on every packet).
            const std::uint8_t* last = buffer_.data() + start + 2 * words;
            std::uint32_t front = lastStamp_ >= 0 ? static_cast<std::uint32_t>(lastStamp_) : 0;
            const std::uint32_t ran = clockRun(front, last, 1);
            if (lastStamp_ >= 0) {
                pace = static_cast<std::uint16_t>(std::min<std::size_t>((std::size_t{ran} * kPaceEvents + words - 1) / words, kUnknownPace - 1));
            }
            lastStamp_ = static_cast<std::int32_t>(lastStamp_ >= 0 ? front : aero_t_ts(headerAt(start + 2 * words)));
            lastStampArrival_ = arrivalOf(end);
        }
        recentPaces_[recentNext_] = pace;
        recentNext_ = (recentNext_ + 1) % recentLengths_.size();
        recentCount_ = std::min(recentCount_ + 1, recentLengths_.size());
    }
    inStep_ = std::min(inStep_ + 1, kUsualAfter);
    begin_ = end;
    return PacketView{header, buffer_.data() + start + 2, arrivalOf(end), stampOf(start)};
}

std::optional<PacketView> PacketFramer::next() noexcept {
    for (;;) {
        if (!synced_ && !huntAnywhere()) return std::nullopt;
        if (begin_ == end_) return std::nullopt;
        const std::size_t start = begin_;
        std::size_t end = kNoEnd;
        Proof proof = Proof::Usual;
        if (end_ - start == 1) {
            // A lone byte may be the start of a reply that pauses, or of any packet still on its
            // way; on a quiet line, no event packet's (those go out whole).
            const std::uint8_t byte = buffer_[start];
            if (plausibleFirstAt(start) && !(quiet_ && isEventType(byte >> 2u))) return std::nullopt;
        } else if (const std::uint16_t header = headerAt(start); plausibleAt(start)) {
            end = start + sizeOf(header);
            const unsigned type = typeOf(header);
            if (end > end_) {
                // An event packet goes out whole: when the line goes quiet halfway through one,
                // its header was a stray byte's doing. A reply may pause halfway (a board that
                // sends samples as it takes them), and only what was asked for is taken for one.
                if (!quiet_ || !isEventType(type)) return std::nullopt;
            } else if (end == end_) {
                // Nothing behind it. A reply, a waveform or a stream's last packet is followed by
                // silence until the next request; inside a stream the next packet follows at
                // once, and only an idle line shows that this one is all there is. A read that
                // filled its chunk says nothing either: more is waiting.
                if (readFull_ && !lineStill()) return std::nullopt;
                if (type == kStreamPacketType && !lineStill() && !inStepAtReadEnd(start, end)) return std::nullopt;
                return take(start, end);
            } else {
                switch (judgeFront(start, end)) {
                    case Front::HandOn:
                        return take(start, end);
                    case Front::Wait:
                        // The packet after it is begun and not complete. On an idle line it may be
                        // stalled halfway; or its header was a stray byte's doing, and the packets
                        // after the damage are held back until a silence long enough to show it:
                        // a strong chain from where one byte lost or added puts the boundary
                        // settles it sooner.
                        if (!idle_) return std::nullopt;
                        proof = Proof::Strong;
                        break;
                    case Front::Fault:
                        break;
                }
            }
        }
        std::size_t resumeAt = 0;
        switch (resolve(start, end, resumeAt, proof)) {
            case Resolved::Wait:
                return std::nullopt;
            case Resolved::Continue:
                continue;
            case Resolved::TakeFront:
                return takeResolved(start, end, resumeAt);
        }
    }
}

PacketFramer::Walk::End PacketFramer::partialEnd(bool eventOnly, Tail tail) const noexcept {
    if (quiet_ && eventOnly) return Walk::End::Broken;
    if (tail == Tail::Strict && idle_) return Walk::End::Broken;
    return Walk::End::Partial;
}

PacketFramer::Walk PacketFramer::walk(std::size_t from, Tail tail, unsigned maxPackets) const noexcept {
    Walk w;
    w.first = w.stop = from;
    std::size_t p = from;
    for (;;) {
        if (p >= end_) {
            w.end = Walk::End::Exact;
            if (w.packets != 0) ++w.verified;
            return w;
        }
        if (end_ - p == 1) {
            if (!plausibleFirstAt(p)) return w;
            if (w.packets != 0) ++w.verified;
            // A reply may pause halfway, but not for long between its two header bytes.
            w.end = quiet_ ? Walk::End::Broken : partialEnd(isEventType(buffer_[p] >> 2u), tail);
            return w;
        }
        const std::uint16_t header = headerAt(p);
        if (!plausibleAt(p)) return w;
        if (w.packets != 0) ++w.verified;
        const std::size_t size = sizeOf(header);
        if (end_ - p < size) {
            w.end = partialEnd(isEventType(typeOf(header)), tail);
            return w;
        }
        p += size;
        if (++w.packets == 1) w.first = p;
        w.stop = p;
        w.repliesOnly = w.repliesOnly && hasFixedLength(typeOf(header));
        if (w.packets == maxPackets) {
            // As good as holding to the end.
            w.end = Walk::End::Partial;
            return w;
        }
    }
}

std::size_t PacketFramer::packetEnd(std::size_t at) const noexcept {
    if (at >= end_ || end_ - at < 2) return kNoEnd;
    if (!plausibleAt(at)) return kNoEnd;
    const std::uint16_t header = headerAt(at);
    const std::size_t end = at + sizeOf(header);
    return end <= end_ ? end : kNoEnd;
}

std::size_t PacketFramer::joinOf(const std::size_t* starts, std::size_t count, unsigned* packets) const noexcept {
    std::array<std::size_t, kMaxCandidates> at{};
    count = std::min(count, at.size());
    std::copy(starts, starts + count, at.begin());
    for (;;) {
        const auto [lo, hi] = std::minmax_element(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(count));
        const std::size_t low = *lo;
        if (low == *hi) return low;
        const std::size_t next = packetEnd(low);
        if (next == kNoEnd) return kNoEnd;
        for (std::size_t i = 0; i < count; ++i) {
            if (at[i] != low) continue;
            at[i] = next;
            if (packets != nullptr) ++packets[i];
        }
    }
}

void PacketFramer::drop(std::size_t count) noexcept {
    if (count == 0) return;
    dropped_ += count;
    inStep_ = 0;
    if (keepDropped_) {
        try {
            droppedLog_.insert(droppedLog_.end(), buffer_.data() + begin_, buffer_.data() + begin_ + count);
        } catch (...) {
            // Only the trace loses them.
        }
    }
    begin_ += count;
}

void PacketFramer::dropStale(std::uint64_t stamp) noexcept {
    std::size_t staleEnd = begin_;
    for (std::size_t i = 0; i < markCount_ && marks_[i].stamp <= stamp; ++i) staleEnd = std::max(staleEnd, marks_[i].end);
    if (staleEnd == begin_) return;
    drop(staleEnd - begin_);
    // The bytes that follow came in a later read: a fresh reply starts a fresh packet.
    synced_ = true;
    damagedUntil_ = 0;
}

void PacketFramer::reset() noexcept {
    begin_ = end_ = 0;
    inStep_ = 0;
    markCount_ = 0;
    synced_ = true;
    damagedUntil_ = 0;
}

void PacketFramer::takeDropped(std::vector<std::uint8_t>& out) {
    out.swap(droppedLog_);
    droppedLog_.clear();
}

PacketFramer::Clock::time_point PacketFramer::arrivalOf(std::size_t end) const noexcept {
    for (std::size_t i = 0; i < markCount_; ++i) {
        if (marks_[i].end >= end) return marks_[i].arrival;
    }
    return markCount_ != 0 ? marks_[markCount_ - 1].arrival : Clock::time_point{};
}

std::uint64_t PacketFramer::stampOf(std::size_t offset) const noexcept {
    for (std::size_t i = 0; i < markCount_; ++i) {
        if (marks_[i].end > offset) return marks_[i].stamp;
    }
    return markCount_ != 0 ? marks_[markCount_ - 1].stamp : 0;
}

void PacketFramer::forgetMarksBefore(std::size_t offset) noexcept {
    std::size_t consumed = 0;
    while (consumed < markCount_ && marks_[consumed].end <= offset) ++consumed;
    if (consumed == 0) return;
    std::move(marks_.begin() + static_cast<std::ptrdiff_t>(consumed),
              marks_.begin() + static_cast<std::ptrdiff_t>(markCount_), marks_.begin());
    markCount_ -= consumed;
}

}  // namespace trelk