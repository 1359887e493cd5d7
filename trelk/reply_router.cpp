#include "trelk/reply_router.hpp"

#include <algorithm>

namespace trelk {

void ReplyRouter::arm(ReplyKind kind, std::uint64_t request, bool anyAnswer) {
    if (provesLine(kind)) unanswered_.push_back({kind, request});
    awaited_ = kind;
    awaitedRequest_ = request;
    anyAnswer_ = anyAnswer;
}

void ReplyRouter::disarm(bool answered) noexcept {
    awaited_ = ReplyKind::None;
    anyAnswer_ = false;
    if (!answered) trusted_ = false;
}

void ReplyRouter::distrust() noexcept { trusted_ = false; }

void ReplyRouter::restart() noexcept {
    trusted_ = true;
    unanswered_.clear();
}

bool ReplyRouter::unansweredOf(ReplyKind kind) const noexcept {
    return std::any_of(unanswered_.begin(), unanswered_.end(), [kind](const Unanswered& u) { return u.kind == kind; });
}

std::optional<ReplyKind> ReplyRouter::fenceBefore(ReplyKind kind) const noexcept {
    if (trusted_) return std::nullopt;
    // A request of a kind with nothing left unanswered proves itself: its answer is the first of
    // its kind to come.
    if (provesLine(kind) && !unansweredOf(kind)) return std::nullopt;
    if (!unansweredOf(ReplyKind::FirmwareVersion)) return ReplyKind::FirmwareVersion;
    if (!unansweredOf(ReplyKind::SerialNumber)) return ReplyKind::SerialNumber;
    // Both kinds wait. Ask for the kind of the latest: its answer clears, at worst, every request
    // up to that latest one, so the next fence (of the other kind) holds.
    return unanswered_.back().kind;
}

ReplyRouter::Verdict ReplyRouter::stray() noexcept {
    // The board is out of step with us. More such replies may follow, and one that comes while a
    // command of its kind waits would pass for its answer: until a fence proves the line again, no
    // answer that cannot be proven is believed, and the next command is fenced.
    trusted_ = false;
    return Verdict::Drop;
}

ReplyRouter::Verdict ReplyRouter::routeProving(ReplyKind kind, std::uint64_t stamp) noexcept {
    // The board answers in order, so this is the answer to the oldest request of its kind not yet
    // answered, unless that one's answer was lost; then it answers a later one. It is the command's
    // own only when no earlier request of its kind is left over.
    const auto match = std::find_if(unanswered_.begin(), unanswered_.end(), [kind](const Unanswered& u) { return u.kind == kind; });
    // Nobody asked, or it began before the oldest one asking went out.
    if (match == unanswered_.end() || stamp < match->request) return stray();
    const bool proven = awaited_ == kind && match->request == awaitedRequest_;
    const bool wanted = proven || (awaited_ == kind && anyAnswer_);
    unanswered_.erase(unanswered_.begin(), match + 1);
    if (proven) {
        // Everything sent before this request has been answered or lost: the line is in step.
        trusted_ = true;
        unanswered_.clear();
    }
    return wanted ? Verdict::Deliver : Verdict::Drop;
}

ReplyRouter::Verdict ReplyRouter::route(ReplyKind kind, std::uint64_t stamp, TeensyStatus status) noexcept {
    if (provesLine(kind)) return routeProving(kind, stamp);
    // Late answers to earlier requests are to be expected until a fence proves the line.
    if (!trusted_) return Verdict::Drop;
    // Nobody waits, or the reply began before the request went out.
    if (awaited_ == ReplyKind::None || stamp < awaitedRequest_) return stray();
    Verdict verdict = Verdict::Deliver;
    if (kind == ReplyKind::Status) {
        // A status stands in for a reading or a waveform as it is. Otherwise a refusal answers
        // whatever was asked, and any other status answers only a status request.
        if (awaited_ != ReplyKind::Reading && awaited_ != ReplyKind::Waveform) {
            if (status == TeensyStatus::UnknownCommand) {
                verdict = Verdict::UnknownCommand;
            } else if (static_cast<int>(status) >= static_cast<int>(TeensyStatus::InvalidBitDepth)) {
                verdict = Verdict::UnknownStatus;
            } else if (awaited_ != ReplyKind::Status) {
                return stray();
            }
        }
    } else if (kind != awaited_) {
        return stray();
    }
    unanswered_.clear();
    return verdict;
}

T2pTypeSet ReplyRouter::acceptedTypes() const noexcept {
    if (!trusted_) return T2P_EVERY_TYPE;
    switch (awaited_) {
        case ReplyKind::None:
        case ReplyKind::Status: return kAlwaysAccepted;
        case ReplyKind::FirmwareVersion: return kAlwaysAccepted | t2pBit(T2pPktType::FirmwareVersion);
        case ReplyKind::Reading: return kAlwaysAccepted | t2pBit(T2pPktType::Reading);
        case ReplyKind::Waveform: return kAlwaysAccepted | t2pBit(T2pPktType::Waveform);
        case ReplyKind::C2fOutput: return kAlwaysAccepted | t2pBit(T2pPktType::C2fOutput);
        case ReplyKind::SerialNumber: return kAlwaysAccepted | t2pBit(T2pPktType::TeensySN);
    }
    return kAlwaysAccepted;
}

}  // namespace trelk
