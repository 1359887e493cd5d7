/*
 * Answers one decoded request at a time. handle checks the body against a minimum length for its
 * type, then either changes the output state (DAC codes, set currents, stored waveform, LED, bit
 * depth, kept chip events) or measures it. It wraps the outcome in a ModelResult whose reply comes
 * from the packet encoders. Every measurement goes through read and convert, which draw jitter
 * from the one rng_, so the noise a reading gets depends on how many draws came before it. A
 * result can also carry a reply delay, an event-stream length, a pulse count or a restart request
 * for the transport.
 */
#include "virtual/board_model.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vboard {

namespace {

// Per-count current steps by ADC channel; currentAmpsPerCount picks one, and the low range of a
// switchable input multiplies its step by LOW_RANGE_RATIO.
constexpr double NARROW_CURRENT_LSB_A = 8.056640625e-09;  // GO0_P .. GO2_N
constexpr double WIDE_CURRENT_LSB_A = 2.44140625e-08;     // switchable inputs and the supplies
constexpr double FINE_CURRENT_LSB_A = 8.056640625e-10;    // GO5, GO3

// The DAC code the current search settles on at full scale of the input.
constexpr double FULL_SCALE_DAC_CODE = 1022.0;
// A target count the search cannot reach with the permitted DAC codes.
constexpr std::uint16_t UNREACHABLE_COUNT = MAX_COUNT;
// In the low range the search only scans up to this count.
constexpr std::uint16_t LOW_RANGE_SEARCH_LIMIT = 4000;

// C2F counters: a dark rate plus a frequency proportional to the current of their input.
constexpr double C2F_DARK_HZ = 10.0;
// Frequency added at a full-scale current, on top of the dark rate: a current at half of full
// scale adds 25000 Hz.
constexpr double C2F_FULL_SCALE_HZ = 50000.0;
// The board answers a counter reading after the counting time, capped so that tests stay fast.
constexpr std::chrono::milliseconds C2F_LONGEST_WAIT{50};

// Cap on kept chip input words; before it would be passed, SendVorixEvents drops the older half.
constexpr std::size_t CHIP_EVENTS_KEPT = std::size_t{1} << 20;

// Minimum body bytes of each request with a fixed layout.
std::optional<std::size_t> minimumBody(int type) {
    // A type missing here yields nullopt, which handle answers with UnknownCommand; the lengths
    // let handle index body bytes without further checks.
    switch (type) {
        case request::Reset: return 1;
        case request::GetFirmwareVersion: return 0;
        case request::SetVoltage: return 3;
        case request::SetVoltageWaveform: return 0;
        case request::SetCurrent: return 4;
        case request::SetLedIntensity: return 1;
        case request::SetBitDepth: return 1;
        case request::ReqOneReading: return 1;
        case request::AcquireWaveform: return 4;
        case request::AcquireTransientResponse: return 6;
        case request::RequestEvents: return 2;
        case request::ReadC2fOutput: return 2;
        case request::SendVorixEvents: return 0;
        case request::GetTeensySN: return 0;
        default: return std::nullopt;
    }
}

// A reply made of the encoded status alone, with every other result field left at its default.
ModelResult statusResult(std::uint8_t code) {
    ModelResult r;
    r.reply = encodeStatus(code);
    return r;
}

// A chip event word counts as a pulse when both bits of the 0xC0000 mask are set; its other bits
// do not matter.
bool isPulseEvent(std::uint32_t word) { return (word & 0xC0000u) == 0xC0000u; }

}  // namespace

// The order of tests matters: 22 and 23 lie inside 20..31 but take the fine step. For example 17
// gives the narrow step, 22 the fine one and 25 the wide one, while any voltage input below 16
// gives 0.
double currentAmpsPerCount(int adcChannel) {
    if (adcChannel >= 16 && adcChannel <= 19) return NARROW_CURRENT_LSB_A;
    if (adcChannel == 22 || adcChannel == 23) return FINE_CURRENT_LSB_A;
    if (adcChannel >= 20 && adcChannel <= 31) return WIDE_CURRENT_LSB_A;
    return 0.0;
}

bool isSwitchableInput(int adcChannel) {
    return adcChannel == 20 || adcChannel == 21 || adcChannel == 30 || adcChannel == 31;
}

// One splitmix64 step: the state advances by a fixed increment and the result is mixed from it, so
// the sequence depends only on the seed and the number of draws.
std::uint64_t Rng::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uses the low two bits of one draw: 0 gives -1, 3 gives +1, and 1 or 2 give 0.
int Rng::jitter() {
    switch (next() & 3u) {
        case 0: return -1;
        case 3: return 1;
        default: return 0;
    }
}

BoardModel::BoardModel(const BoardOptions& options)
    : major_(options.firmwareMajor),
      minor_(options.firmwareMinor),
      patch_(options.firmwarePatch),
      serialNumber_(options.serialNumber),
      rng_(options.seed) {}

void BoardModel::setFirmwareVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    major_ = major;
    minor_ = minor;
    patch_ = patch;
}

// Throws for a channel without a switch, so switchLow_ only ever holds true for 20, 21, 30 or 31.
void BoardModel::setRangeSwitchLow(int adcChannel, bool low) {
    if (!isSwitchableInput(adcChannel)) {
        throw std::invalid_argument("only ADC channels 20, 21, 30 and 31 have a range switch");
    }
    switchLow_[static_cast<std::size_t>(adcChannel)] = low;
}

// Zero means that sampleCount follows the stored waveform's length.
void BoardModel::setSampleCount(int count) {
    if (count < 0 || count > static_cast<int>(MAX_SAMPLES)) {
        throw std::invalid_argument("sample count must lie between 0 and 511");
    }
    sampleCount_ = count;
}

std::uint16_t BoardModel::dacCode(int dacChannel) const {
    if (dacChannel < 0 || dacChannel >= DAC_CHANNELS) throw std::out_of_range("no such DAC channel");
    return dac_[static_cast<std::size_t>(dacChannel)];
}

double BoardModel::current(int adcChannel) const {
    if (adcChannel < 0 || adcChannel >= ADC_CHANNELS) throw std::out_of_range("no such ADC channel");
    return currentAmps_[static_cast<std::size_t>(adcChannel)];
}

// Soft-reset state: DAC codes, currents, LED, bit depth and chip events return to their power-on
// values, while the stored waveform and the range switches stay.
void BoardModel::clearOutputs() {
    dac_.fill(0);
    currentAmps_.fill(0.0);
    led_ = 0;
    bitDepth_ = 12;
    chipEvents_.clear();
}

// A restart also drops the waveform, and applies a serial number queued by
// setSerialNumberAfterRestart once, then forgets it.
void BoardModel::restart() {
    clearOutputs();
    waveform_.clear();
    if (serialAfterRestart_) {
        serialNumber_ = *serialAfterRestart_;
        serialAfterRestart_.reset();
    }
}

// Rounds, adds jitter, clamps, then cuts to the bit depth. For example 1000.4 counts round to
// 1000, jitter -1 gives 999, and at 10 bits 999 & ~3 gives 996. Clamping before the cast keeps a
// negative noisy value at 0.
std::uint16_t BoardModel::convert(double counts) {
    const double noisy = std::round(counts) + rng_.jitter();
    auto count = static_cast<std::uint16_t>(std::clamp(noisy, 0.0, double{MAX_COUNT}));
    // A 10-bit conversion is reported on the 12-bit scale: its two low bits are zero.
    if (bitDepth_ == 10) count = static_cast<std::uint16_t>(count & ~3u);
    return count;
}

// The channel index is not checked here; the callers in this file test it against ADC_CHANNELS
// first.
std::uint16_t BoardModel::read(int adcChannel) {
    const auto ch = static_cast<std::size_t>(adcChannel);
    // For example DAC code 1000 is 1.759531 V, which is about 2184 counts before jitter.
    if (adcChannel < FIRST_CURRENT_INPUT) {
        // AOUTk is wired to the DAC output AINk.
        return convert(dac_[ch] * DAC_VOLTS_PER_CODE / ADC_VOLTS_PER_COUNT);
    }
    // A switchable input in its low range counts in steps LOW_RANGE_RATIO times smaller and
    // reports RANGED_LOW_RANGE_BIT with the count, so the same stored current gives about 100
    // times the count there.
    const bool low = isSwitchableInput(adcChannel) && switchLow_[ch];
    const double step = currentAmpsPerCount(adcChannel) * (low ? LOW_RANGE_RATIO : 1.0);
    const std::uint16_t count = convert(currentAmps_[ch] / step);
    return static_cast<std::uint16_t>(count | (low ? RANGED_LOW_RANGE_BIT : 0u));
}

// An explicit count wins; otherwise the waveform's length, at least 1 (so an empty waveform still
// gives one sample) and at most MAX_SAMPLES.
std::size_t BoardModel::sampleCount() const {
    if (sampleCount_ > 0) return static_cast<std::size_t>(sampleCount_);
    return std::clamp<std::size_t>(waveform_.size(), 1, MAX_SAMPLES);
}

// Both an unknown type and a body shorter than its minimum get UnknownCommand before any state
// changes.
ModelResult BoardModel::handle(const RequestView& request) {
    const auto needed = minimumBody(request.type);
    if (!needed || request.body.size() < *needed) return statusResult(status::UnknownCommand);
    const std::uint8_t* b = request.body.data();

    switch (request.type) {
        case request::Reset:
            return reset(request.body);
        case request::GetFirmwareVersion: {
            ModelResult r;
            r.reply = encodeFirmwareVersion(major_, minor_, patch_);
            return r;
        }
        case request::SetVoltage: {
            // Body: code in bytes 0-1, channel in byte 2; the byte is unsigned, so only the upper
            // bound needs a test.
            const int channel = b[2];
            if (channel >= DAC_CHANNELS) return statusResult(status::UnknownCommand);
            dac_[static_cast<std::size_t>(channel)] = load16(b);
            return statusResult(status::Success);
        }
        case request::SetVoltageWaveform: {
            // Pairs of bytes become codes: an odd trailing byte is ignored, codes past MAX_SAMPLES
            // are dropped, and an empty body leaves an empty waveform.
            const std::size_t n = std::min(request.body.size() / 2, MAX_SAMPLES);
            waveform_.resize(n);
            for (std::size_t i = 0; i < n; ++i) waveform_[i] = load16(b + 2 * i);
            return statusResult(status::Success);
        }
        case request::SetCurrent:
            return setCurrent(request.body);
        case request::SetLedIntensity:
            led_ = b[0];
            return statusResult(status::Success);
        case request::SetBitDepth:
            // Only 10 and 12 are accepted; at 10 convert clears the two low bits of each count.
            if (b[0] != 10 && b[0] != 12) return statusResult(status::InvalidBitDepth);
            bitDepth_ = b[0];
            return statusResult(status::Success);
        case request::ReqOneReading: {
            if (b[0] >= ADC_CHANNELS) return statusResult(status::UnknownCommand);
            ModelResult r;
            r.reply = encodeReading(read(b[0]));
            return r;
        }
        case request::AcquireWaveform:
            // Waveform layout: interval in bytes 0-1, output in byte 2, input in byte 3; the
            // transient layout puts the step code first and shifts the rest by two bytes.
            return acquire(b[2], b[3], load16(b), std::nullopt);
        case request::AcquireTransientResponse:
            return acquire(b[4], b[5], load16(b + 2), load16(b));
        // Gives no reply of its own; the transport streams events for this many milliseconds.
        case request::RequestEvents: {
            ModelResult r;
            r.eventsForMs = load16(b);
            return r;
        }
        case request::ReadC2fOutput:
            return readC2f(request.body);
        case request::SendVorixEvents: {
            ModelResult r;
            // Four bytes per word; leftover bytes that do not fill a word are ignored.
            const std::size_t n = request.body.size() / 4;
            // When the new words would pass the cap, the older half is dropped first, so the
            // newest events are the ones kept.
            if (chipEvents_.size() + n > CHIP_EVENTS_KEPT) {
                chipEvents_.erase(chipEvents_.begin(),
                                  chipEvents_.begin() + static_cast<std::ptrdiff_t>(chipEvents_.size() / 2));
            }
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t word = load32(b + 4 * i);
                chipEvents_.push_back(word);
                if (isPulseEvent(word)) ++r.pulses;
            }
            r.reply = encodeStatus(status::Success);
            return r;
        }
        case request::GetTeensySN: {
            ModelResult r;
            r.reply = encodeTeensySN(serialNumber_);
            return r;
        }
        default:
            return statusResult(status::UnknownCommand);
    }
}

ModelResult BoardModel::reset(std::span<const std::uint8_t> body) {
    // Byte 0 chooses the reset: 0 is a soft reset that clears outputs, 1 a hard reset answered by
    // hardResetMode_, and anything else gets UnknownCommand.
    switch (body[0]) {
        case 0:
            clearOutputs();
            return statusResult(status::Success);
        case 1:
            switch (hardResetMode_) {
                case HardResetMode::Restart: {
                    // Only this mode sets restart; the transport acts on it after sending the
                    // status.
                    ModelResult r = statusResult(status::HardResetImminent);
                    r.restart = true;
                    return r;
                }
                case HardResetMode::Fail: return statusResult(status::HardResetFailed);
                case HardResetMode::NotSupported: return statusResult(status::HardResetNotSupported);
                case HardResetMode::Status: return statusResult(hardResetStatus_);
            }
            // Reached only for a mode value that none of the cases above names.
            return statusResult(status::HardResetFailed);
        default:
            return statusResult(status::UnknownCommand);
    }
}

ModelResult BoardModel::setCurrent(std::span<const std::uint8_t> body) {
    // Body: target in bytes 0-1, driving output in byte 2, current input in byte 3; the input must
    // be one of 16..31.
    const std::uint16_t target = load16(body.data());
    const int dac = body[2];
    const int adc = body[3];
    if (adc < FIRST_CURRENT_INPUT || adc >= ADC_CHANNELS || dac >= DAC_CHANNELS) {
        return statusResult(status::CurrentCannotBeSet);
    }
    const auto ch = static_cast<std::size_t>(adc);
    const bool switchable = isSwitchableInput(adc);
    // Only a switchable input takes the low-range flag from the target, and it must match that
    // input's switch; on any other input the flag selects no range.
    const bool low = switchable && (target & RANGED_LOW_RANGE_BIT) != 0;
    if (switchable && low != switchLow_[ch]) return statusResult(status::IncorrectCurrentSwitchRange);
    const std::uint16_t count = target & RANGED_COUNT_MASK;
    // A count equal to MAX_COUNT is refused as unreachable, and in the low range any count above
    // 4000 lies outside the search.
    if (count == UNREACHABLE_COUNT) return statusResult(status::CurrentCannotBeSet);
    if (low && count > LOW_RANGE_SEARCH_LIMIT) return statusResult(status::CurrentOutsideSearchRange);

    // For example count 2000 on input 20 in its high range is 2000 × 2.44140625e-8 A, about 48.8
    // µA; in the low range the same count is 100 times less current.
    const double amps = count * currentAmpsPerCount(adc) * (low ? LOW_RANGE_RATIO : 1.0);
    currentAmps_[ch] = amps;
    // The search leaves the driving output at the code that produced the current.
    const double fullScale = MAX_COUNT * currentAmpsPerCount(adc);
    dac_[static_cast<std::size_t>(dac)] =
        static_cast<std::uint16_t>(std::lround(std::min(1.0, amps / fullScale) * FULL_SCALE_DAC_CODE));

    ModelResult r;
    // The reply is a fresh, jittered reading of the input, not the target echoed back.
    r.reply = encodeReading(read(adc));
    return r;
}

// Outputs and inputs come from unsigned bytes, so only the upper bounds are checked.
ModelResult BoardModel::acquire(int dac, int adc, std::uint16_t intervalUs, std::optional<std::uint16_t> stepCode) {
    if (dac >= DAC_CHANNELS || adc >= ADC_CHANNELS) return statusResult(status::UnknownCommand);
    const std::size_t n = sampleCount();
    std::vector<std::uint16_t> samples(n);
    // Only the voltage input wired to the driven output sees the waveform; any other input
    // samples its own steady signal.
    if (adc != dac || adc >= FIRST_CURRENT_INPUT) {
        for (auto& s : samples) s = read(adc);
    } else {
        // The response starts from the voltage the output already holds.
        const double start = dac_[static_cast<std::size_t>(dac)] * DAC_VOLTS_PER_CODE;
        const double tau = static_cast<double>(tau_.count());
        // Exact first-order response to an input held constant over each interval.
        const double decay = tau > 0.0 ? std::exp(-static_cast<double>(intervalUs) / tau) : 0.0;
        double y = start;
        for (std::size_t i = 0; i < n; ++i) {
            double x;
            if (stepCode) {
                // The first sample is taken before the step is applied.
                x = i == 0 ? start : *stepCode * DAC_VOLTS_PER_CODE;
            } else {
                // Without a step the stored waveform repeats (sample i uses entry i mod its
                // length); with no waveform the drive stays at the start voltage and only noise
                // varies.
                x = waveform_.empty() ? start : waveform_[i % waveform_.size()] * DAC_VOLTS_PER_CODE;
            }
            // The step response pins sample 0 to the start; every other sample moves y toward x by
            // the decay factor.
            y = (stepCode && i == 0) ? start : x + (y - x) * decay;
            samples[i] = convert(y / ADC_VOLTS_PER_COUNT);
        }
    }
    ModelResult r;
    r.reply = encodeWaveform(samples);
    return r;
}

// Counter i reads input 16+i: its frequency is the dark rate plus the full-scale rate times the
// current's share of full scale, counted over the requested time. For example no current and 100
// ms give floor(10 × 0.1) = 1, which jitter turns into 0, 1 or 2.
ModelResult BoardModel::readC2f(std::span<const std::uint8_t> body) {
    const std::uint16_t durationMs = load16(body.data());
    const double seconds = durationMs / 1000.0;
    std::array<std::uint16_t, C2F_COUNTERS> counts{};
    for (std::size_t i = 0; i < C2F_COUNTERS; ++i) {
        const int adc = FIRST_CURRENT_INPUT + static_cast<int>(i);
        const double fullScale = MAX_COUNT * currentAmpsPerCount(adc);
        const double hz = C2F_DARK_HZ + C2F_FULL_SCALE_HZ * currentAmps_[static_cast<std::size_t>(adc)] / fullScale;
        // Jitter is added after flooring, and the clamp keeps the result within 16 bits.
        const double count = std::floor(hz * seconds) + rng_.jitter();
        counts[i] = static_cast<std::uint16_t>(std::clamp(count, 0.0, 65535.0));
    }
    ModelResult r;
    r.reply = encodeC2fOutput(counts);
    // The reply waits as long as the counting time but never more than 50 ms: a 200 ms request
    // still reports 200 ms worth of counts after 50 ms.
    r.replyDelay = std::min<std::chrono::microseconds>(std::chrono::milliseconds(durationMs), C2F_LONGEST_WAIT);
    return r;
}

}  // namespace vboard
