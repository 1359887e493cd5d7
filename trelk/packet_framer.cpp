#include "trelk/packet_framer.hpp"

#include <algorithm>
#include <cstring>

namespace trelk {

namespace {

// Status, firmware version, reading, C2F output and serial number: the type says the length.
bool hasFixedLength(std::uint16_t header) noexcept {
    switch (header >> PKT_HDR_PKT_TYPE_SHIFT) {
        case 4: case 5: case 6: return false;
        default: return true;
    }
}

}  // namespace

std::uint8_t* PacketFramer::space() noexcept {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        markCount_ = 0;
        damagedUntil_ = 0;
    } else if (kCapacity - end_ < kReadSize) {
        // A hunt decides long before this; should the held bytes ever fill the buffer, the
        // oldest go, so that a read always has room.
        if (held() > kCapacity - kReadSize) drop(held() - (kCapacity - kReadSize));
        forgetMarksBefore(begin_);
        std::memmove(buffer_.data(), buffer_.data() + begin_, held());
        for (std::size_t i = 0; i < markCount_; ++i) marks_[i].end -= begin_;
        if (suspectEnd_ != kNoSuspect) suspectEnd_ -= begin_;
        damagedUntil_ = damagedUntil_ > begin_ ? damagedUntil_ - begin_ : 0;
        end_ -= begin_;
        begin_ = 0;
    }
    return buffer_.data() + end_;
}

void PacketFramer::commit(std::size_t count, Clock::time_point arrival, std::uint64_t stamp) noexcept {
    if (count == 0) return;
    quiet_ = false;
    end_ += std::min(count, kCapacity - end_);
    if (markCount_ == kMaxMarks) forgetMarksBefore(begin_);
    if (markCount_ == kMaxMarks) {
        // Many tiny reads: the oldest one's bytes are told by the read after it.
        std::move(marks_.begin() + 1, marks_.end(), marks_.begin());
        --markCount_;
    }
    marks_[markCount_++] = Mark{end_, arrival, stamp};
}

std::size_t PacketFramer::feed(const std::uint8_t* bytes, std::size_t count, Clock::time_point arrival,
                               std::uint64_t stamp) noexcept {
    const std::size_t n = std::min(count, kReadSize);
    std::memcpy(space(), bytes, n);
    commit(n, arrival, stamp);
    return n;
}

std::optional<PacketView> PacketFramer::next() noexcept {
    for (;;) {
        if (hunting_) {
            if (suspectEnd_ != kNoSuspect) {
                switch (lookNearSuspectEnd()) {
                    case Near::Found:
                        break;
                    case Near::Wait:
                        return std::nullopt;
                    case Near::NoneFits: {
                        // No boundary next to its end. A reply (whose type fixes its length) may
                        // have had a byte added inside it, its last bytes then being what
                        // follows it: a value read from it could be one the board never sent, so
                        // it is dropped and its command times out instead. A packet whose header
                        // gives its length may have a damaged header, a wrong length and a body
                        // out of step: it is dropped too, rather than read as words that were
                        // never sent, unless the line has gone quiet right after a few stray
                        // bytes behind it (a length gone wrong leaves more of the body behind
                        // it, or makes it incomplete), which is how the last packet of a stream
                        // can end.
                        const std::uint16_t header = headerAt(begin_);
                        const std::size_t end = suspectEnd_;
                        const bool fewBehind = end_ - end <= kFewStrayBytes;
                        if (!hasFixedLength(header) && fewBehind && !quiet_) return std::nullopt;
                        suspectEnd_ = kNoSuspect;
                        if (hasFixedLength(header) || !(fewBehind && quiet_)) {
                            // A damaged reply's own bytes can hold what looks like a status
                            // that ends where the bytes end; it is none.
                            if (hasFixedLength(header)) damagedUntil_ = end;
                            drop(1);
                            continue;
                        }
                        const PacketView view{header, buffer_.data() + begin_ + 2, arrivalOf(end), stampOf(begin_)};
                        begin_ = end;
                        return view;
                    }
                }
            } else if (!hunt()) {
                return std::nullopt;
            }
        }
        const std::size_t avail = end_ - begin_;
        if (avail == 0) return std::nullopt;
        if (avail == 1) {
            // A lone byte on a quiet line is no event packet in transit (those go out whole); it may
            // be the start of a reply that pauses.
            const bool eventOnly = isEventType(buffer_[begin_] >> 2u);
            if (plausibleFirstByte(buffer_[begin_]) && !(quiet_ && eventOnly)) return std::nullopt;
            drop(1);
            hunting_ = true;
            continue;
        }
        const std::uint16_t header = headerAt(begin_);
        if (!plausibleHeader(header)) {
            drop(1);
            hunting_ = true;
            continue;
        }
        const std::size_t size = (header & PKT_HDR_PKT_LENGTH_MASK) + std::size_t{2};
        if (avail < size) {
            // An event packet goes out whole: when the line goes quiet halfway through one, its
            // header was a stray byte's doing. A reply may pause halfway (a board that sends
            // samples as it takes them), and only what was asked for is taken for one.
            if (!quiet_ || !isEventType(header >> PKT_HDR_PKT_TYPE_SHIFT)) return std::nullopt;
            drop(1);
            hunting_ = true;
            continue;
        }
        // What follows a packet must be able to start the next one; if not, either the length
        // that led here is wrong (a byte added or lost inside the packet puts the true boundary
        // right next to where it claims to end) or what follows it is.
        const std::size_t rest = avail - size;
        if (rest == 1 && plausibleFirstByte(buffer_[begin_ + size]) && !quiet_) return std::nullopt;
        if (rest == 1 || (rest >= 2 && !plausibleHeader(headerAt(begin_ + size)))) {
            suspectEnd_ = begin_ + size;
            hunting_ = true;
            continue;
        }
        if ((header >> PKT_HDR_PKT_TYPE_SHIFT) == kStreamPacketType || (rest != 0 && hasFixedLength(header))) {
            // An event packet inside a stream always has a successor, and a byte lost or added
            // inside it leaves one that looks plausible now and then by chance: the successor's
            // own successor must fit as well, or the boundary is looked for next to its end. So
            // for a reply with bytes behind it (events of a stream, most often): a reply that
            // lost a byte and took the first of the next packet's header would otherwise give a
            // value the board never sent.
            const Successor successor = checkSuccessor(begin_ + size);
            if (successor == Successor::Wait) return std::nullopt;
            if (successor == Successor::Misplaced) {
                suspectEnd_ = begin_ + size;
                hunting_ = true;
                continue;
            }
        }
        const PacketView view{header, buffer_.data() + begin_ + 2, arrivalOf(begin_ + size), stampOf(begin_)};
        begin_ += size;
        return view;
    }
}

PacketFramer::Near PacketFramer::lookNearSuspectEnd() noexcept {
    std::size_t at = 0;
    const Near near = peekNear(suspectEnd_, at);
    if (near == Near::Found) takeNear(at);
    return near;
}

PacketFramer::Near PacketFramer::peekNear(std::size_t end, std::size_t& found) const noexcept {
    // Right next to the end a suspect packet claimed: a byte added inside it or after it, or a
    // byte lost inside it. Inside a stream the packets around are whole, so the boundary is found
    // there long before chance could fake one elsewhere. The first place, in this order, whose
    // chain does not fail decides; while it still waits for bytes, so does the hunt (a chain
    // through a tiny packet made of the suspect's last byte could otherwise win over the true
    // boundary next to it). Inside a suspect reply, a lone reply that ends where the bytes end is
    // more likely made of the suspect's own bytes (a status "04 01 xx" in a reading) than a packet
    // the board sent: replies come one at a time, and only a stream's events follow one.
    const bool suspectIsReply = hasFixedLength(headerAt(begin_));
    for (const std::ptrdiff_t shift : {1, -1, 2, -2}) {
        const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(end) + shift);
        if (at <= begin_) continue;
        switch (judge(at)) {
            case Verdict::Fails:
                continue;
            case Verdict::Undecided:
                return Near::Wait;
            case Verdict::EndsExactly:
                if (suspectIsReply && at < end && hasFixedLength(headerAt(at))) continue;
                found = at;
                return Near::Found;
            case Verdict::Holds:
                found = at;
                return Near::Found;
        }
    }
    return Near::NoneFits;
}

PacketFramer::Successor PacketFramer::checkSuccessor(std::size_t at) const noexcept {
    const std::size_t avail = end_ - at;
    if (avail < 2) return Successor::Wait;
    const std::uint16_t header = headerAt(at);
    const std::size_t size = (header & PKT_HDR_PKT_LENGTH_MASK) + std::size_t{2};
    // An event packet incomplete on a quiet line: no packet starts there.
    if (avail < size) {
        return quiet_ && isEventType(header >> PKT_HDR_PKT_TYPE_SHIFT) ? Successor::Misplaced : Successor::Wait;
    }
    const std::size_t rest = avail - size;
    // Nothing after it yet: a reply or the end of the stream may well be the last for a while;
    // more events or a waveform will show soon whether they fit. So may one event packet after a
    // reply (the spikes of a pulse, in a slow stream): the next could be seconds away, and the
    // reply must not wait for it.
    if (rest == 0) {
        const unsigned type = header >> PKT_HDR_PKT_TYPE_SHIFT;
        const bool afterReply = hasFixedLength(headerAt(begin_));
        return hasFixedLength(header) || type == kLastStreamPacketType || afterReply ? Successor::Fits
                                                                                   : Successor::Wait;
    }
    if (rest == 1 ? plausibleFirstByte(buffer_[at + size]) : plausibleHeader(headerAt(at + size))) {
        return Successor::Fits;
    }
    // The successor's successor does not fit: either the successor went wrong, or the boundary
    // before it is not one.
    std::size_t found = 0;
    switch (peekNear(at, found)) {
        case Near::Found: return Successor::Misplaced;
        case Near::Wait: return Successor::Wait;
        case Near::NoneFits: return Successor::Fits;
    }
    return Successor::Fits;
}

void PacketFramer::takeNear(std::size_t at) noexcept {
    drop(at - begin_);
    hunting_ = false;
    suspectEnd_ = kNoSuspect;
}

PacketFramer::Verdict PacketFramer::judge(std::size_t at) const noexcept {
    // Follows the chain of headers from `at` through every byte received.
    std::size_t p = at;
    bool fixedOnly = true;
    bool streamEnded = false;
    for (int complete = 0;;) {
        const std::size_t avail = p < end_ ? end_ - p : 0;
        // On a quiet line nothing more is in transit: an incomplete packet at the end of the chain
        // is no packet, and the chain ends before it.
        const auto atTheEnd = [&] {
            if (complete >= 2) return Verdict::Holds;
            // One packet that ends exactly with the bytes received: a reply after garbage, or by
            // chance a few bytes inside a packet in transit that look like one. Only a length
            // the type fixes makes chance unlikely enough, or a line that has gone quiet after
            // it (a packet in transit does not pause halfway): the last packet of a stream
            // after garbage.
            if (complete == 1 && (fixedOnly || quiet_)) return Verdict::EndsExactly;
            return quiet_ ? Verdict::Fails : Verdict::Undecided;
        };
        if (avail == 0) return atTheEnd();
        if (avail == 1) {
            if (!plausibleFirstByte(buffer_[p])) return Verdict::Fails;
            if (quiet_) return atTheEnd();
            return complete >= 2 ? Verdict::Holds : Verdict::Undecided;
        }
        const std::uint16_t header = headerAt(p);
        if (!plausibleHeader(header)) return Verdict::Fails;
        // The last packet of an event stream is followed by replies, not by more events: a new
        // stream needs a new request first.
        const unsigned type = header >> PKT_HDR_PKT_TYPE_SHIFT;
        if (streamEnded && isEventType(type)) return Verdict::Fails;
        streamEnded = type == kLastStreamPacketType;
        const std::size_t size = (header & PKT_HDR_PKT_LENGTH_MASK) + std::size_t{2};
        if (avail < size) {
            if (quiet_) return atTheEnd();
            return complete >= 2 ? Verdict::Holds : Verdict::Undecided;
        }
        fixedOnly = fixedOnly && hasFixedLength(header);
        ++complete;
        p += size;
    }
}

bool PacketFramer::hunt() noexcept {
    // Byte by byte: the first candidate whose chain of headers does not fail decides, and when
    // it still waits for bytes, so does the hunt; unless a reply (a packet whose type fixes its
    // length) ends exactly with the bytes received further on: a stray byte before a reply can
    // look like the start of a long packet, which must not swallow the reply.
    constexpr std::size_t none = ~std::size_t{0};
    std::size_t waiting = none;
    for (std::size_t at = begin_; at < end_; ++at) {
        const Verdict verdict = judge(at);
        if (verdict == Verdict::Fails) continue;
        if (verdict == Verdict::Undecided) {
            if (waiting == none) waiting = at;
            continue;
        }
        if (waiting != none && verdict != Verdict::EndsExactly) continue;
        if (verdict == Verdict::EndsExactly && at < damagedUntil_ && hasFixedLength(headerAt(at))) continue;
        drop(at - begin_);
        hunting_ = false;
        return true;
    }
    drop((waiting == none ? end_ : waiting) - begin_);
    return false;
}

void PacketFramer::drop(std::size_t count) noexcept {
    if (count == 0) return;
    dropped_ += count;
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
    hunting_ = false;
    suspectEnd_ = kNoSuspect;
    damagedUntil_ = 0;
}

void PacketFramer::reset() noexcept {
    begin_ = end_ = 0;
    markCount_ = 0;
    hunting_ = false;
    suspectEnd_ = kNoSuspect;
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
