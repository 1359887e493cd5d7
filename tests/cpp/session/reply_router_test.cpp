// ReplyRouter on its own: scripts of commands armed and disarmed and replies coming in, each step
// with what the router must make of it (the verdict, the line's trust, the fence the next command
// needs and the packet types the framer may take).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "trelk/reply_router.hpp"

namespace {

using trelk::ReplyKind;
using trelk::ReplyRouter;
using trelk::T2pPktType;
using trelk::TeensyStatus;
using Verdict = ReplyRouter::Verdict;

constexpr auto FW = ReplyKind::FirmwareVersion;
constexpr auto SN = ReplyKind::SerialNumber;
constexpr auto Status = ReplyKind::Status;
constexpr auto Reading = ReplyKind::Reading;
constexpr auto Waveform = ReplyKind::Waveform;

// One step of a script.
struct Step {
    enum class Op { Arm, ArmAny, Answered, Unanswered, Distrust, Restart, Reply } op;
    ReplyKind kind = ReplyKind::None;
    std::uint64_t number = 0;  // the request armed, or the stamp of a reply
    TeensyStatus status = TeensyStatus::Success;
    Verdict verdict = Verdict::Drop;  // expected of a reply
};

Step arm(ReplyKind kind, std::uint64_t request) { return {Step::Op::Arm, kind, request}; }
// As a fence arms: any reply of its kind will do.
Step armAny(ReplyKind kind, std::uint64_t request) { return {Step::Op::ArmAny, kind, request}; }
Step answered() { return {Step::Op::Answered}; }
Step unanswered() { return {Step::Op::Unanswered}; }
Step distrust() { return {Step::Op::Distrust}; }
Step restart() { return {Step::Op::Restart}; }
Step reply(ReplyKind kind, std::uint64_t stamp, Verdict verdict) { return {Step::Op::Reply, kind, stamp, TeensyStatus::Success, verdict}; }
Step status(TeensyStatus s, std::uint64_t stamp, Verdict verdict) { return {Step::Op::Reply, Status, stamp, s, verdict}; }

void run(ReplyRouter& router, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        switch (s.op) {
            case Step::Op::Arm: router.arm(s.kind, s.number, false); break;
            case Step::Op::ArmAny: router.arm(s.kind, s.number, true); break;
            case Step::Op::Answered: router.disarm(true); break;
            case Step::Op::Unanswered: router.disarm(false); break;
            case Step::Op::Distrust: router.distrust(); break;
            case Step::Op::Restart: router.restart(); break;
            case Step::Op::Reply:
                EXPECT_EQ(static_cast<int>(router.route(s.kind, s.number, s.status)), static_cast<int>(s.verdict))
                    << "step " << i;
                break;
        }
    }
}

struct Script {
    const char* name;
    std::vector<Step> steps;
    bool trusted;
    // The fence a status request would need next (nothing: none).
    std::optional<ReplyKind> fence;
};

TEST(ReplyRouter, RoutesEachReplyByKindOrderAndTrust) {
    using TS = TeensyStatus;
    const Script scripts[] = {
        {"the answer of the command in flight", {arm(Status, 1), status(TS::Success, 1, Verdict::Deliver), answered()}, true, {}},
        {"a reply begun before its request went out is no answer, and shows the board out of step",
         {arm(Reading, 2), reply(Reading, 1, Verdict::Drop)}, false, FW},
        {"a status while nobody waits", {status(TS::Success, 0, Verdict::Drop)}, false, FW},
        {"a status stands in for a reading, a refusal included",
         {arm(Reading, 1), status(TS::UnknownCommand, 1, Verdict::Deliver), answered()}, true, {}},
        {"a status stands in for a waveform", {arm(Waveform, 1), status(TS::AerHandshakeFailed, 1, Verdict::Deliver)}, true, {}},
        {"a refusal fails a serial-number request", {arm(SN, 1), status(TS::UnknownCommand, 1, Verdict::UnknownCommand)}, true, {}},
        {"a status no board sends fails a status request", {arm(Status, 1), status(TS::InvalidBitDepth, 1, Verdict::UnknownStatus)}, true, {}},
        {"a plain status does not answer a firmware-version request",
         {arm(FW, 1), status(TS::Success, 1, Verdict::Drop)}, false, SN},
        {"a reading while a waveform is awaited", {arm(Waveform, 1), reply(Reading, 1, Verdict::Drop)}, false, FW},
        {"a firmware version nobody asked for", {arm(Status, 1), reply(FW, 1, Verdict::Drop)}, false, FW},
        {"a firmware version begun before the oldest request of its kind",
         {arm(FW, 3), reply(FW, 2, Verdict::Drop)}, false, SN},
        {"a failed write", {arm(Status, 1), distrust(), status(TS::Success, 1, Verdict::Drop), unanswered()}, false, FW},
        // A time-out leaves the request of its kind unanswered: its late answer is told apart.
        {"after a time-out, a command's own answer is dropped until a fence proves the line",
         {arm(Reading, 1), unanswered(), arm(Reading, 2), reply(Reading, 2, Verdict::Drop), answered()}, false, FW},
        {"the late answer of a firmware-version request that timed out is not the next one's",
         {arm(FW, 1), unanswered(), arm(FW, 2), reply(FW, 1, Verdict::Drop), reply(FW, 2, Verdict::Deliver), answered()},
         true, {}},
        {"a fence of the other kind proves the line past a late answer",
         {arm(FW, 1), unanswered(), armAny(SN, 2), reply(FW, 2, Verdict::Drop), reply(SN, 2, Verdict::Deliver), answered()},
         true, {}},
        // Both kinds unanswered: the fence (of the latest kind) takes the late answer of its kind.
        {"a fence may take a late answer, and leaves the line untrusted then",
         {arm(FW, 1), unanswered(), arm(SN, 2), unanswered(), armAny(SN, 3), reply(FW, 3, Verdict::Drop),
          reply(SN, 3, Verdict::Deliver), answered()},
         false, FW},
        {"the second fence proves it",
         {arm(FW, 1), unanswered(), arm(SN, 2), unanswered(), armAny(SN, 3), reply(FW, 3, Verdict::Drop),
          reply(SN, 3, Verdict::Deliver), answered(), armAny(FW, 4), reply(SN, 4, Verdict::Drop), reply(FW, 4, Verdict::Deliver),
          answered()},
         true, {}},
        {"a fresh link trusts the line and forgets every request",
         {arm(FW, 1), unanswered(), restart(), arm(FW, 2), reply(FW, 2, Verdict::Deliver)}, true, {}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        ReplyRouter router;
        run(router, script.steps);
        EXPECT_EQ(router.trusted(), script.trusted);
        EXPECT_EQ(router.fenceBefore(Status), script.fence);
    }
}

// Which fence goes before a command depends on the kinds still unanswered and on what the command
// waits for: a request of a kind with nothing unanswered proves the line itself.
TEST(ReplyRouter, ChoosesTheFenceByTheRequestsLeftUnanswered) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        ReplyKind next;
        std::optional<ReplyKind> fence;
    };
    const Case cases[] = {
        {"trusted: none", {}, Reading, {}},
        {"untrusted, nothing unanswered: a firmware version", {distrust()}, Reading, FW},
        {"untrusted, a firmware version proves itself", {distrust()}, FW, {}},
        {"a firmware version unanswered: a serial number", {arm(FW, 1), unanswered()}, Reading, SN},
        {"a firmware version unanswered, before a serial number: none", {arm(FW, 1), unanswered()}, SN, {}},
        {"a firmware version unanswered, before another: a serial number", {arm(FW, 1), unanswered()}, FW, SN},
        {"a serial number unanswered: a firmware version", {arm(SN, 1), unanswered()}, Reading, FW},
        {"both unanswered: the kind of the latest",
         {arm(FW, 1), unanswered(), arm(SN, 2), unanswered()}, Reading, SN},
        {"both unanswered, the latest a firmware version",
         {arm(SN, 1), unanswered(), arm(FW, 2), unanswered()}, Reading, FW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyRouter router;
        run(router, c.steps);
        EXPECT_EQ(router.fenceBefore(c.next), c.fence);
    }
}

// The framer takes events and a status always, the reply awaited on a trusted line, and every
// reply while the line is untrusted.
TEST(ReplyRouter, AcceptsThePacketTypesTheBoardCanSendNow) {
    const auto bit = [](T2pPktType type) { return trelk::t2pBit(type); };
    const trelk::T2pTypeSet always = bit(T2pPktType::Status) | bit(T2pPktType::AerOutput) | bit(T2pPktType::AerOutputLast);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        trelk::T2pTypeSet accepted;
    };
    const Case cases[] = {
        {"nothing awaited", {}, always},
        {"a status awaited", {arm(Status, 1)}, always},
        {"a firmware version awaited", {arm(FW, 1)}, always | bit(T2pPktType::FirmwareVersion)},
        {"a reading awaited", {arm(Reading, 1)}, always | bit(T2pPktType::Reading)},
        {"a waveform awaited", {arm(Waveform, 1)}, always | bit(T2pPktType::Waveform)},
        {"C2F output awaited", {arm(ReplyKind::C2fOutput, 1)}, always | bit(T2pPktType::C2fOutput)},
        {"a serial number awaited", {arm(SN, 1)}, always | bit(T2pPktType::TeensySN)},
        {"the command answered", {arm(Reading, 1), reply(Reading, 1, Verdict::Deliver), answered()}, always},
        {"the line untrusted", {arm(Reading, 1), unanswered()}, trelk::T2P_EVERY_TYPE},
        {"the line proven again", {distrust(), armAny(FW, 1), reply(FW, 1, Verdict::Deliver)},
         always | bit(T2pPktType::FirmwareVersion)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyRouter router;
        run(router, c.steps);
        EXPECT_EQ(router.acceptedTypes(), c.accepted);
    }
}

// An error the receive thread finds in an answer ends the wait only while the line is trusted
// (otherwise the bytes may be a late answer of an earlier request), unless the thread ends.
TEST(ReplyRouter, AnErrorEndsTheWaitOnlyOnATrustedLineUnlessTheThreadEnds) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool fails, failsAlways;
    };
    const Case cases[] = {
        {"nothing awaited", {}, false, false},
        {"awaited on a trusted line", {arm(Reading, 1)}, true, true},
        {"awaited on an untrusted line", {distrust(), arm(Reading, 1)}, false, true},
        {"disarmed", {arm(Reading, 1), answered()}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyRouter router;
        run(router, c.steps);
        EXPECT_EQ(router.mayFail(false), c.fails);
        EXPECT_EQ(router.mayFail(true), c.failsAlways);
    }
}

}  // namespace
