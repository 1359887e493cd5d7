// Where the packet after a damaged one starts: the places one byte lost or added can have put it,
// judged by the chains of headers from them; and the hunt byte by byte when none holds.
#include <algorithm>
#include <array>

#include "trelk/packet_framer.hpp"

namespace trelk {

namespace {

template <class Candidate, class Tier, std::size_t N>
void addCandidate(std::array<Candidate, N>& out, std::size_t& count, std::size_t after, std::size_t at, Tier tier,
                  bool frontWhole, bool byFirstByte = false, std::int32_t header = -1) noexcept {
    if (at <= after || count == N) return;
    out[count++] = Candidate{at, tier, frontWhole, byFirstByte, header};
}

}  // namespace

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

}  // namespace trelk
