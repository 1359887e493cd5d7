// Micro-benchmarks of the receive path's hot spots, without a device: framing and dispatch of
// one full read of AER words, the hand-over of the event queue (as VorixOutputEvent and as records),
// and the conversion of a waveform.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "trelk/byte_order.hpp"
#include "trelk/constants.hpp"
#include "trelk/protocol.hpp"
#include "trelk/testing/session_probe.hpp"
#include "trelk/trelkimpl.hpp"

namespace {

using trelk::SessionProbe;

// One read's worth: a type-5 packet of 511 words, exactly 1024 bytes, as a fast stream sends
// them: the events of one tick, on the eight addresses in turn. Fed again and again, it stays a
// stream a board could send (the same stamp, later and later); counting stamps would step back
// 510 ticks at every packet, which the event clock rightly takes as stamps no board sends.
std::vector<std::uint8_t> aerRead() {
    constexpr std::uint16_t STAMP = 100;
    std::vector<std::uint8_t> bytes(trelk::MAX_PKT_LEN);
    trelk::storeBigEndian16(bytes.data(), trelk::makePktHeader(static_cast<std::uint16_t>(trelk::T2pPktType::AerOutput),
                                                                trelk::MAX_PKT_LEN));
    for (std::size_t i = 0; i < trelk::MAX_AERO_EVENTS; ++i) {
        trelk::storeBigEndian16(bytes.data() + 2 + 2 * i, static_cast<std::uint16_t>(((i % 8) << 13) | STAMP));
    }
    return bytes;
}

void BM_FrameAndDispatchAerRead(benchmark::State& state) {
    trelk::TrelkImpl session;
    SessionProbe::setAwaitingEvents(session, true);
    const auto read = aerRead();
    std::int64_t n = 0;
    for (auto _ : state) {
        // What the receive thread does after each read: take the bytes in, frame and dispatch.
        SessionProbe::feed(session, read.data(), read.size());
        if (++n % 4096 == 0) {
            state.PauseTiming();
            benchmark::DoNotOptimize(session.readEvents());
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
    state.SetItemsProcessed(state.iterations() * trelk::MAX_AERO_EVENTS);
    state.counters["events"] = benchmark::Counter(static_cast<double>(state.iterations() * trelk::MAX_AERO_EVENTS),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameAndDispatchAerRead);

// readEvents with `range(0)` events queued; only the call itself is timed.
void BM_ReadEventsHandOver(benchmark::State& state) {
    trelk::TrelkImpl session;
    SessionProbe::setAwaitingEvents(session, true);
    const auto read = aerRead();
    const auto reads = state.range(0) / trelk::MAX_AERO_EVENTS;
    std::vector<std::uint8_t> buffer;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < reads; ++i) {
            buffer.assign(read.begin(), read.end());
            SessionProbe::feed(session, buffer);
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto events = session.readEvents();
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(events.data());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * reads * trelk::MAX_AERO_EVENTS);
}
// Filling the queue is not timed but takes long, so the number of iterations is fixed.
BENCHMARK(BM_ReadEventsHandOver)->Arg(511)->Arg(511 * 128)->UseManualTime()->Iterations(2000);

// takeRecords of `range(0)` queued events into memory already touched (an array that is reused);
// only the call itself is timed.
void BM_TakeRecords(benchmark::State& state) {
    trelk::TrelkImpl session;
    SessionProbe::setAwaitingEvents(session, true);
    const auto read = aerRead();
    const auto reads = state.range(0) / trelk::MAX_AERO_EVENTS;
    std::vector<trelk::EventRecord> out(static_cast<std::size_t>(reads * trelk::MAX_AERO_EVENTS), trelk::EventRecord{});
    std::vector<std::uint8_t> buffer;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < reads; ++i) {
            buffer.assign(read.begin(), read.end());
            SessionProbe::feed(session, buffer);
        }
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t n = session.eventQueue().takeRecords(out.data(), out.size());
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(n);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * reads * trelk::MAX_AERO_EVENTS);
}
BENCHMARK(BM_TakeRecords)->Arg(511)->Arg(511 * 128)->UseManualTime()->Iterations(2000);

void BM_RangedValueToFloatWaveform(benchmark::State& state) {
    std::vector<std::uint16_t> samples(trelk::MAX_WAVEFORM_VALUES);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>((i * 37) & 0x1FFF);
    std::vector<float> out(samples.size());
    const auto channel = static_cast<trelk::AdcChannel>(state.range(0));
    for (auto _ : state) {
        for (std::size_t i = 0; i < samples.size(); ++i) out[i] = trelk::rangedValueToFloat(samples[i], channel);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
// A voltage input, and a switchable current input (range bit in play).
BENCHMARK(BM_RangedValueToFloatWaveform)->Arg(0)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
