#include "trelk/packet_framer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "trelk/event_clock.hpp"

namespace trelk {

namespace {

constexpr auto kWrap = static_cast<std::uint32_t>(EVENT_STAMP_WRAP);
constexpr auto kWindow = static_cast<std::uint32_t>(REPORT_WINDOW_TICKS);


template <class Candidate, class Tier, std::size_t N>
void addCandidate(std::array<Candidate, N>& out, std::size_t& count, std::size_t after, std::size_t at, Tier tier,
                  bool frontWhole, bool byFirstByte = false, std::int32_t header = -1) noexcept {
    if (at <= after || count == N) return;
    out[count++] = Candidate{at, tier, frontWhole, byFirstByte, header};
}

// How far the clock runs from `previous` (updated) through `count` words from `words` (wire
// order): the forward steps from stamp to stamp, a step back within the report window counting as
// none and leaving the front where it was. No branch in the loop: it runs over every event packet.
std::uint32_t clockRun(std::uint32_t& previous, const std::uint8_t* words, std::size_t count) noexcept {
    std::uint32_t run = 0;
    std::uint32_t front = previous;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t stamp = ((std::uint32_t{words[2 * i]} << 8) | words[2 * i + 1]) & (kWrap - 1);
        const std::uint32_t step = stampStep(front, stamp);
        const bool forward = step < kWrap - kWindow;
        run += forward ? step : 0;
        front = forward ? stamp : front;
    }
    previous = front;
    return run;
}

}  // namespace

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

std::uint32_t PacketFramer::allowedRun(std::uint32_t pace, std::size_t words) noexcept {
    const std::uint64_t run = (std::uint64_t{kPaceMargin} * pace * words + kPaceEvents - 1) / kPaceEvents;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(run, std::uint64_t{EVENT_STAMP_WRAP} * kPaceMargin));
}

std::uint32_t PacketFramer::knownPace() const noexcept {
    std::uint32_t pace = 0;
    std::size_t known = 0;
    for (std::size_t i = 0; i < recentCount_; ++i) {
        if (recentPaces_[i] == kUnknownPace) continue;
        pace = std::max<std::uint32_t>(pace, recentPaces_[i]);
        ++known;
    }
    return known < kUsualAfter ? kUnknownPace : pace;
}

bool PacketFramer::clockRulesOut(std::size_t from, std::size_t until, std::size_t whole, RunFrom runFrom) const noexcept {
    const std::uint32_t pace = knownPace();
    if (pace == kUnknownPace) return false;
    std::size_t words = 0;
    const std::uint32_t run = stampRun(from, until, &words, whole, runFrom);
    if (run == kNoStamps) return false;
    // However fast the stream went, the board's clock ran on as long as the host waited for
    // these bytes since the last event handed on (a pause between two streams); beyond a wrap
    // the stamps tell nothing.
    const auto waited = std::chrono::ceil<std::chrono::nanoseconds>(arrivalOf(until) - lastStampArrival_);
    const auto waitedTicks = static_cast<std::uint64_t>(std::max<std::int64_t>(waited / EVENT_TICK, 0));
    if (waitedTicks >= kWrap - kClockSlack) return false;
    return run > kClockSlack + allowedRun(pace, words) + waitedTicks;
}

std::uint32_t PacketFramer::stampRun(std::size_t from, std::size_t until, std::size_t* wordCount,
                                     std::size_t whole, RunFrom runFrom) const noexcept {
    if (lastStamp_ < 0) return kNoStamps;
    auto previous = static_cast<std::uint32_t>(lastStamp_);
    // From the chain's own first event instead: its first step is none.
    bool started = runFrom == RunFrom::LastEvent;
    std::uint32_t run = 0;
    std::size_t words = 0;
    if (whole != kNoEnd && whole + 2 <= end_ && isEventType(typeOf(headerAt(whole)))) {
        // The packet in front, read as whole by this story.
        const std::size_t count = std::min<std::size_t>((headerAt(whole) & PKT_HDR_PKT_LENGTH_MASK) / 2, (end_ - whole - 2) / 2);
        if (!started && count != 0) {
            previous = aero_t_ts(headerAt(whole + 2));
            started = true;
        }
        run += clockRun(previous, buffer_.data() + whole + 2, count);
        words += count;
    }
    for (std::size_t p = from; p < until && p != kNoEnd;) {
        const std::size_t next = packetEnd(p);
        if (next == kNoEnd || next > until) break;
        if (isEventType(typeOf(headerAt(p)))) {
            const std::size_t count = (next - p - 2) / 2;
            if (!started && count != 0) {
                previous = aero_t_ts(headerAt(p + 2));
                started = true;
            }
            run += clockRun(previous, buffer_.data() + p + 2, count);
            words += count;
        }
        p = next;
    }
    if (wordCount != nullptr) *wordCount = words;
    return words >= 2 ? run : kNoStamps;
}

bool PacketFramer::unusualLength(std::uint16_t header) const noexcept {
    if (!isEventType(typeOf(header)) || recentCount_ < kUsualAfter) return false;
    const auto scale = [](unsigned length) { return std::bit_width(length); };
    const auto wanted = scale(header & PKT_HDR_PKT_LENGTH_MASK);
    for (std::size_t i = 0; i < recentCount_; ++i) {
        if (scale(recentLengths_[i]) == wanted) return false;
    }
    return true;
}

bool PacketFramer::usualLength(std::uint16_t header) const noexcept {
    return isEventType(typeOf(header)) && recentCount_ >= kUsualAfter && !unusualLength(header);
}

bool PacketFramer::inStepAtReadEnd(std::size_t start, std::size_t end) const noexcept {
    // The packets so far came in step, this one has the stream's usual length and its events
    // follow on from the last ones at the stream's pace.
    if (inStep_ < kUsualAfter || !usualLength(headerAt(start))) return false;
    // A byte lost inside it, with the first byte of the next packet read along, ends it here too:
    // then its last byte is that header's first.
    if (plausibleFirstAt(end - 1)) return false;
    const std::size_t words = (end - start - 2) / 2;
    if (words == 0) return true;
    const std::uint32_t pace = knownPace();
    if (pace == kUnknownPace || lastStamp_ < 0) return false;
    auto previous = static_cast<std::uint32_t>(lastStamp_);
    const std::uint32_t run = clockRun(previous, buffer_.data() + start + 2, words);
    return run <= allowedRun(pace, words) + kPaceMargin;
}

std::optional<PacketView> PacketFramer::next() noexcept {
    for (;;) {
        if (!synced_ && !huntAnywhere()) return std::nullopt;
        if (begin_ == end_) return std::nullopt;
        const std::size_t start = begin_;
        std::size_t end = kNoEnd;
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
                    case Front::Wait: {
                        // The packet after it is begun and not complete. On an idle line it may be
                        // stalled halfway; or its header was a stray byte's doing, and the packets
                        // after the damage are held back until a silence long enough to show it:
                        // a strong chain from where one byte lost or added puts the boundary
                        // settles it sooner.
                        if (!idle_) return std::nullopt;
                        std::size_t resumeAt = 0;
                        switch (resolve(start, end, resumeAt, Proof::Strong)) {
                            case Resolved::Wait:
                                return std::nullopt;
                            case Resolved::Continue:
                                continue;
                            case Resolved::TakeFront:
                                return takeResolved(start, end, resumeAt);
                        }
                        return std::nullopt;
                    }
                    case Front::Fault:
                        break;
                }
            }
        }
        std::size_t resumeAt = 0;
        switch (resolve(start, end, resumeAt)) {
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

PacketFramer::Front PacketFramer::judgeFront(std::size_t start, std::size_t end) const noexcept {
    const Walk after = walk(end, Tail::Lenient);
    // Bytes that no packet starts with: something went wrong here.
    if (!after.holds() && after.packets == 0) return Front::Fault;
    // The next packet is begun but not yet complete and followed by what shows its end.
    if (after.holds() && after.verified == 0) return Front::Wait;
    // A byte lost or added inside this packet puts the next one right next to where it claims to
    // end. A chain from there counts against this one unless it breaks, or joins this one's after
    // as many packets or more (chance can make one fit; the line is mostly clean).
    for (const std::size_t other : {end - 1, end + 1}) {
        if (other <= start || other >= end_) continue;
        // Followed to the end: a chain of chance in words that look like headers can run far.
        const Walk w = walk(other, Tail::Strict, kUnbounded);
        if (!w.holds() && w.packets == 0) continue;
        if (w.holds() && w.verified == 0) {
            // Its first packet is still to come. A length of a scale this stream has not had
            // lately, where the packet after this one has the stream's usual length, would need
            // the byte lost or added and a packet unlike the stream's: it holds nothing back. But
            // a stream's pace can change at once (a burst after a slow spell): then the long
            // packet may be the true next one, and the usual-looking header after this packet
            // the low byte of its length and its first word: so the packet after this one must
            // also keep to the clock with this one (a later packet may break its chain).
            if (lineStill()) continue;
            if (unusualLength(headerAt(other)) && usualLength(headerAt(end)) &&
                !clockRulesOut(end, after.first, start)) {
                continue;
            }
            return Front::Wait;
        }
        // A chain that breaks is no boundary's (but the one after this packet may break because
        // a later packet went wrong).
        if (!w.holds()) continue;
        // This packet's chain breaks further on, the other holds: the break is a later packet's
        // doing when this chain ran through more packets before it than the other has at all
        // (each of them would have needed chance otherwise).
        if (!after.holds()) {
            if (after.packets > w.packets) continue;
            return Front::Fault;
        }
        const std::size_t starts[2] = {std::min(end, other), std::max(end, other)};
        unsigned packets[2] = {0, 0};
        if (joinOf(starts, 2, packets) == kNoEnd) {
            // Side by side without joining: over a few packets each, the line being clean is far
            // likelier than a glitch with a chain of chance to match.
            const Walk mineToEnd = walk(end, Tail::Lenient, kUnbounded);
            if (mineToEnd.holds() && mineToEnd.packets >= kSideBySide) continue;
            return lineStill() ? Front::Fault : Front::Wait;
        }
        const unsigned mine = other < end ? packets[1] : packets[0];
        const unsigned theirs = other < end ? packets[0] : packets[1];
        if (theirs > mine) return Front::Fault;
    }
    // A length this stream has not had lately (a scale of lengths none of the recent packets
    // had) may be a damaged header's: its second byte lost, a byte added inside it or before it.
    // Then the packet's claimed body can hold whole packets of the stream; a chain of two or more
    // that runs from where the damaged header's true packet ends to this one's claimed end shows
    // it (chance seldom makes such a chain inside a body this stream does not usually send).
    // Before the stream has shown its lengths, only the places one byte added before the packet or
    // inside its header gives are looked at (a window in a long body would find chains by chance).
    const bool unusual = unusualLength(headerAt(start));
    if (unusual || (isEventType(typeOf(headerAt(start))) && recentCount_ < kUsualAfter)) {
        std::array<Candidate, kMaxCandidates> candidates{};
        std::size_t count = 0;
        addCandidate(candidates, count, start, start + 1, Tier::Near, false);
        addHeaderRemnants(start, false, candidates, count, start);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = candidates[i].at;
            if (at >= end || (!unusual && candidates[i].tier == Tier::Window)) continue;
            unsigned packets = 0;
            std::size_t p = at;
            while (p != kNoEnd && p < end) {
                p = packetEnd(p);
                ++packets;
            }
            if (p == end && packets >= 2 && walk(at, Tail::Strict).holds()) return Front::Fault;
        }
    }
    return Front::HandOn;
}

PacketFramer::Judged PacketFramer::judge(std::size_t at, unsigned need) const noexcept {
    // Beyond the bytes received: still on its way, unless the line has gone still.
    if (at > end_) return lineStill() ? Judged::Fails : Judged::Waits;
    // The damaged packet took every byte received: so it is, once nothing more comes.
    if (at == end_) return lineStill() ? Judged::Holds : Judged::Waits;
    const Walk w = walk(at, Tail::Strict);
    if (!w.holds()) return Judged::Fails;
    if (w.verified >= need) return Judged::Holds;
    if (w.end == Walk::End::Exact && lineStill()) return Judged::Fails;
    return Judged::Waits;
}

bool PacketFramer::chainEndsHere(std::size_t from) const noexcept {
    for (std::size_t at = from; at + 1 < end_; ++at) {
        if (!plausibleAt(at)) continue;
        const Walk w = walk(at, Tail::Strict);
        if (w.end == Walk::End::Exact && w.verified >= 2) return true;
    }
    return false;
}

bool PacketFramer::someTypeHasLength(std::size_t length, T2pTypeSet accepted) const noexcept {
    for (const T2pPacketInfo& info : T2P_PACKETS) {
        if (plausibleHeader(static_cast<std::uint16_t>((info.code() << PKT_HDR_PKT_TYPE_SHIFT) | length), accepted)) return true;
    }
    return false;
}

T2pTypeSet PacketFramer::acceptedAt(std::size_t offset) const noexcept {
    for (std::size_t i = 0; i < markCount_; ++i) {
        if (marks_[i].end > offset) return marks_[i].accepted;
    }
    return accepted_;
}

void PacketFramer::addHeaderRemnants(std::size_t base, bool frontWhole, std::array<Candidate, kMaxCandidates>& out,
                                     std::size_t& count, std::size_t after) const noexcept {
    if (base >= end_) return;
    const std::uint8_t first = buffer_[base];
    const T2pTypeSet accepted = acceptedAt(base);
    // Its first byte lost: this one is the low byte of its length. When it looks like a header's
    // first byte, that story competes with the ones that keep it (and is no sharper than a window).
    const Tier lowByteTier = plausibleFirstByte(first, accepted) ? Tier::Window : Tier::Remnant;
    for (std::size_t high = 0; high < 4; ++high) {
        const std::size_t length = (high << 8) | first;
        if (someTypeHasLength(length, accepted)) addCandidate(out, count, after, base + 1 + length, lowByteTier, frontWhole);
    }
    if (!plausibleFirstByte(first, accepted)) return;
    // Its second byte lost: this one is its first, which gives the type and the length's high bits.
    if (hasFixedLength(first >> 2u)) {
        const T2pPacketInfo& info = *t2pInfo(first >> 2u);
        for (std::size_t length = info.minBody; length <= info.maxBody; ++length) {
            if (plausibleHeader(static_cast<std::uint16_t>((std::size_t{first} << 8) | length), accepted)) {
                addCandidate(out, count, after, base + 1 + length, Tier::Remnant, frontWhole, true);
            }
        }
    } else {
        // Anywhere in 256 bytes: chance has more room there, so a chain must show more.
        const std::size_t high = std::size_t{first & 3u} << 8;
        for (std::size_t low = 0; low < 256 && (high | low) <= MAX_PKT_BODY_LEN; ++low) {
            addCandidate(out, count, after, base + 1 + (high | low), Tier::Window, frontWhole, true);
        }
    }
    // A byte added between its two: the one after it is its second.
    if (base + 2 < end_) {
        const auto header = static_cast<std::uint16_t>((first << 8) | buffer_[base + 2]);
        if (plausibleHeader(header, accepted)) {
            addCandidate(out, count, after, base + 1 + sizeOf(header), Tier::Remnant, frontWhole, true, header);
        }
    } else {
        // Which that is cannot be told before the byte comes.
        addCandidate(out, count, after, end_ + 1, Tier::Remnant, frontWhole, true);
    }
}

PacketFramer::Resolved PacketFramer::resolve(std::size_t start, std::size_t end, std::size_t& resumeAt,
                                             Proof proof) noexcept {
    std::array<Candidate, kMaxCandidates> candidates{};
    std::size_t count = 0;
    const bool complete = end != kNoEnd && end <= end_;
    const bool reply = end != kNoEnd && hasFixedLength(typeOf(headerAt(start)));
    // The packet in front went wrong: a byte lost or added inside it, a byte added before it
    // (which leaves it whole, one byte on), or its header damaged.
    if (end != kNoEnd) {
        addCandidate(candidates, count, start, end - 1, Tier::Near, false);
        addCandidate(candidates, count, start, end + 1, Tier::Near, false);
    }
    addCandidate(candidates, count, start, start + 1, Tier::Near, false);
    addHeaderRemnants(start, false, candidates, count, start);
    // Or it is whole, and the packet after it, or that packet's header, went wrong.
    if (complete && end < end_) {
        if (end_ - end >= 2 && plausibleAt(end)) {
            const std::size_t claimed = end + sizeOf(headerAt(end));
            addCandidate(candidates, count, start, claimed - 1, Tier::Near, true);
            addCandidate(candidates, count, start, claimed + 1, Tier::Near, true);
        }
        addHeaderRemnants(end, true, candidates, count, start);
    }
    // One entry per place. A place that both stories give leaves the packet in front in doubt,
    // unless one story puts it there sharply (one place) and the other only as somewhere in a
    // window, which it fills anyway when the first is true; or, both being windows, unless the
    // story that keeps the packet whole rests on a header's first byte right where it ends,
    // which the other story would need chance for.
    std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Candidate& a, const Candidate& b) { return a.at < b.at; });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (distinct != 0 && candidates[distinct - 1].at == candidates[i].at) {
            Candidate& kept = candidates[distinct - 1];
            const Candidate& also = candidates[i];
            const bool keptSharp = kept.tier != Tier::Window;
            const bool alsoSharp = also.tier != Tier::Window;
            if (keptSharp != alsoSharp) {
                if (alsoSharp) kept = also;
                continue;
            }
            if (!keptSharp && kept.frontWhole != also.frontWhole) {
                const Candidate& keeping = kept.frontWhole ? kept : also;
                kept.frontWhole = keeping.byFirstByte;
            } else {
                kept.frontWhole = kept.frontWhole && also.frontWhole;
            }
            kept.tier = std::min(kept.tier, also.tier);
        } else {
            candidates[distinct++] = candidates[i];
        }
    }

    // The places a damaged header gives sharply (one place) and those a byte lost or added inside
    // a packet or before it gives come first; the 256 places a header that lost its length byte
    // leaves open only when none of them holds (among so many, chance finds chains that hold).
    // In each round every place is judged, and while one cannot be judged yet, the framer waits.
    // Of the places that hold, those that lie on the chain of an earlier one are explained by it
    // (a byte lost inside the packet in front also makes the one after it look as if it had lost
    // its first byte; the boundaries after the true one lie in any window that reaches them).
    // When one place explains all the others, it is taken; when several do not lie on each
    // other's chains, the one that runs through the most packets before their chains join is
    // taken (the other chains needed chance for as many packets), and on a tie everything before
    // the join is dropped.
    const auto onChainOf = [&](std::size_t from, std::size_t target) {
        std::size_t p = from;
        while (p != kNoEnd && p < target) p = packetEnd(p);
        return p == target;
    };
    // When the packet in front has a length this stream has not had lately, a damaged header is
    // as likely as a byte lost or added inside it: one round for all.
    const bool oneRound = end != kNoEnd && unusualLength(headerAt(start));
    std::array<std::size_t, kMaxCandidates> holding{};
    for (const bool sharpRound : {true, false}) {
        if (oneRound && !sharpRound) break;
        std::size_t holders = 0;
        for (std::size_t i = 0; i < distinct; ++i) {
            if (!oneRound && (candidates[i].tier != Tier::Window) != sharpRound) continue;
            const std::size_t at = candidates[i].at;
            Judged judged = judge(at, proof == Proof::Strong ? 2 : 1);
            if (proof == Proof::Strong && judged == Judged::Holds &&
                (at == end_ || walk(at, Tail::Strict).end != Walk::End::Exact)) {
                judged = Judged::Fails;
            }
            if (judged == Judged::Waits && proof == Proof::Usual) return Resolved::Wait;
            // "The damaged packet took every byte received" does not hold over a chain of two
            // packets or more among those bytes that ends where they end.
            if (judged == Judged::Holds && at == end_ && chainEndsHere(start + 1)) judged = Judged::Fails;
            if (judged == Judged::Holds) holding[holders++] = i;
        }
        if (holders == 0) continue;
        // A chain on which the board's clock would have run far faster than the stream's own is
        // no boundary's, when another chain keeps to it (the clock is evidence, not a rule: a
        // stream's words need not be stamps).
        {
            std::size_t keeping = 0;
            std::array<bool, kMaxCandidates> ruledOut{};
            for (std::size_t i = 0; i < holders; ++i) {
                const std::size_t at = candidates[holding[i]].at;
                ruledOut[i] = at < end_ && clockRulesOut(at, end_, candidates[holding[i]].frontWhole ? start : kNoEnd);
                keeping += ruledOut[i] ? 0 : 1;
            }
            if (keeping != 0 && keeping != holders) {
                std::size_t kept = 0;
                for (std::size_t i = 0; i < holders; ++i) {
                    if (!ruledOut[i]) holding[kept++] = holding[i];
                }
                holders = kept;
            }
        }
        if (holders == 0) continue;
        // The places no earlier one explains.
        std::array<std::size_t, kMaxCandidates> roots{};
        std::size_t rootCount = 0;
        for (std::size_t i = 0; i < holders; ++i) {
            const std::size_t at = candidates[holding[i]].at;
            bool explained = false;
            for (std::size_t r = 0; r < rootCount && !explained; ++r) explained = onChainOf(candidates[roots[r]].at, at);
            if (!explained) roots[rootCount++] = holding[i];
        }
        std::size_t chosen = roots[0];
        bool decided = rootCount == 1;
        std::size_t resume = kNoEnd;
        bool whole = true;
        if (!decided) {
            std::array<std::size_t, kMaxCandidates> starts{};
            std::array<unsigned, kMaxCandidates> packets{};
            for (std::size_t r = 0; r < rootCount; ++r) {
                starts[r] = candidates[roots[r]].at;
                whole = whole && candidates[roots[r]].frontWhole;
            }
            resume = joinOf(starts.data(), rootCount, packets.data());
            // The board's clock settles most: the chain that follows on from the last events
            // handed on, where every other one would have the clock run on far longer.
            const std::size_t until = resume != kNoEnd ? resume : end_;
            std::uint32_t leastRun = kNoStamps;
            std::uint32_t nextRun = kNoStamps;
            std::size_t least = 0;
            bool known = true;
            for (std::size_t r = 0; r < rootCount && known; ++r) {
                const std::uint32_t run = stampRun(starts[r], until);
                known = run != kNoStamps;
                if (run < leastRun) {
                    nextRun = leastRun;
                    leastRun = run;
                    least = r;
                } else {
                    nextRun = std::min(nextRun, run);
                }
            }
            if (known && nextRun / 4 > leastRun + kClockSlack) {
                chosen = roots[least];
                decided = true;
                if (resume == kNoEnd) resume = end_;
            } else if (resume == kNoEnd && !lineStill()) {
                return Resolved::Wait;
            } else if (resume != kNoEnd) {
                std::size_t best = 0;
                bool tie = false;
                for (std::size_t r = 1; r < rootCount; ++r) {
                    if (packets[r] > packets[best]) {
                        best = r;
                        tie = false;
                    } else if (packets[r] == packets[best]) {
                        tie = true;
                    }
                }
                if (!tie) {
                    chosen = roots[best];
                    decided = true;
                }
            } else {
                resume = end_;
            }
        }
        if (decided) {
            // A place explains the others only when it is the likelier kind: a chain of chance
            // that lands on the true boundary explains it as well, so when one as likely lies on
            // its chain, its first packet is in doubt and is dropped too. So it is when the place
            // is one byte before the end the packet in front claimed and the next place on its
            // chain keeps that packet whole: the last byte of a whole packet and what is left of
            // a header that lost its first byte read as the header that was lost, then with the
            // type of that last byte. A byte lost inside the packet in front, far likelier, gives
            // the next packet of the stream there, of the same type: that is taken.
            const Candidate& c = candidates[chosen];
            resume = c.at;
            whole = c.frontWhole;
            const std::size_t firstEnd = resume < end_ ? packetEnd(resume) : kNoEnd;
            // Only a place whose header begins with the last byte of the packet in front can be
            // made of that packet's body; a packet of the same type as that one, as the next packet
            // of a stream is, is the likelier reading.
            const bool ownLastByte = end != kNoEnd && resume + 1 == end;
            const bool sameType = resume < end_ && typeOf(headerAt(resume)) == typeOf(headerAt(start));
            bool doubt = false;
            for (std::size_t i = 0; i < holders; ++i) {
                const Candidate& other = candidates[holding[i]];
                if (other.at <= resume || !onChainOf(resume, other.at)) continue;
                doubt = doubt || other.tier <= c.tier ||
                        (other.at == firstEnd && other.frontWhole != c.frontWhole && ownLastByte && !sameType);
            }
            if (doubt && firstEnd != kNoEnd) {
                // The packet in front is handed on only when both readings keep it whole.
                for (std::size_t i = 0; i < holders; ++i) {
                    if (candidates[holding[i]].at == firstEnd) whole = whole && candidates[holding[i]].frontWhole;
                }
                resume = firstEnd;
            }
        }
        if (whole && complete && resume > end) {
            resumeAt = resume;
            return Resolved::TakeFront;
        }
        if (reply && complete) damagedUntil_ = end;
        drop(resume - start);
        // Where the bytes received end, nothing yet shows a packet to start: what comes next is
        // hunted for (a late reply trickling in after its time-out leaves such bytes).
        synced_ = begin_ != end_;
        return Resolved::Continue;
    }
    if (proof == Proof::Strong) return Resolved::Wait;
    // Nothing that one byte lost or added explains: the hunt goes byte by byte. A damaged reply's
    // own bytes can hold what looks like a reply that ends where the bytes end; it is none.
    if (reply && complete) damagedUntil_ = end;
    drop(1);
    synced_ = false;
    return Resolved::Continue;
}

bool PacketFramer::huntAnywhere() noexcept {
    // Byte by byte: the first place whose chain holds over two packets is taken, and while an
    // earlier one still waits for bytes, so does the hunt; unless a reply (a packet whose type
    // fixes its length) ends exactly with the bytes received further on: a stray byte before a
    // reply can look like the start of a long packet, which must not swallow the reply.
    // Something went wrong here already, so places on whose chain the board's clock would have
    // run far faster than the stream's own are passed over, even when no other keeps to it: what
    // is dropped then lies next to the damage. After a stream's last packet, the next stream's
    // words need not follow on from the last ones (the counter pattern starts again from 0, and
    // would be passed over until a wrap's worth of time had gone by): there the chain's clock is
    // measured from its own first event.
    std::size_t waiting = kNoEnd;
    for (std::size_t at = begin_; at < end_; ++at) {
        const Walk w = walk(at, Tail::Lenient);
        if (!w.holds() || clockRulesOut(at, end_, kNoEnd, streamEnded_ ? RunFrom::OwnFirstEvent : RunFrom::LastEvent)) continue;
        const bool exact = w.end == Walk::End::Exact;
        const bool loneReply = w.packets == 1 && exact && w.repliesOnly && at >= damagedUntil_;
        const bool strong = w.verified >= 2;
        // The last packets of a stream after bytes that are no packets, when nothing more comes.
        const bool lastOnQuiet = quiet_ && exact && w.packets >= 1;
        if (!loneReply && !((strong || lastOnQuiet) && waiting == kNoEnd)) {
            // More bytes may show it, unless the line is quiet and it ends where they end.
            if (waiting == kNoEnd && !(quiet_ && exact)) waiting = at;
            continue;
        }
        // Another place inside its first packet whose chain holds as well puts it in doubt: then
        // only what follows the join of the two is taken.
        std::array<std::size_t, kMaxCandidates> doubt{};
        std::size_t doubts = 0;
        doubt[doubts++] = at;
        for (std::size_t other = at + 1; other < w.first && doubts < doubt.size(); ++other) {
            const Walk o = walk(other, Tail::Lenient);
            if (o.holds() && o.verified >= 2) doubt[doubts++] = other;
        }
        std::size_t resume = at;
        if (doubts > 1) {
            resume = joinOf(doubt.data(), doubts, nullptr);
            if (resume == kNoEnd) {
                if (waiting == kNoEnd && !quiet_) waiting = at;
                continue;
            }
        }
        drop(resume - begin_);
        synced_ = true;
        return true;
    }
    drop((waiting == kNoEnd ? end_ : waiting) - begin_);
    return false;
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
