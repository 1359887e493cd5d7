// The board's commands: outputs, currents, readings, acquisitions, chip events and counters. Each
// checks its arguments, encodes one request and exchanges it for its reply (trelkimpl.cpp).
#include <algorithm>
#include <cmath>
#include <iostream>

#include "trelk/byte_order.hpp"
#include "trelk/session_parts.hpp"

namespace trelk {

// ================================================================================================
// Voltage outputs, waveform, LED, bit depth

float TrelkImpl::setVoltage(DacChannel channel, float volts) {
    // Channel and voltage are checked before anything is encoded, so a bad argument never reaches
    // the board.
    requireChannel(channel);
    validateVoltage(volts);
    const std::uint16_t code = dacCodeFromVoltage(volts);
    // This is the voltage the DAC code actually gives, and it is what gets returned and recorded,
    // not the volts asked for.
    const float quantised = voltageFromDacCode(code);

    PktP2tSetVoltage request{};
    request.header = headerFor<PktP2tSetVoltage>(P2tPktType::SetVoltage);
    request.dacValue = toBigEndian16(code);
    request.dacChannel = byteOf(channel);
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SetVoltageTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("setVoltage", status);
    }
    // Recorded only after the board reports Success; on any other status the earlier value stays.
    setVoltages[index(channel)] = quantised;
    return quantised;
}

// Answers from the record kept by setVoltage without talking to the board, so it gives the
// quantised value.
float TrelkImpl::getSetVoltage(DacChannel channel) const {
    requireChannel(channel);
    return setVoltages[index(channel)];
}

void TrelkImpl::setVoltageWaveform(const std::vector<float>& volts) {
    // The count is checked first and every point is validated before the packet is built, so one
    // bad point sends nothing and leaves the recorded waveform as it was.
    if (volts.size() > static_cast<std::size_t>(MAX_WAVEFORM_VALUES)) {
        throw std::length_error("attempting to set a waveform with more than the maximum possible number of points.");
    }
    for (const float v : volts) validateVoltage(v);

    const std::size_t n = volts.size();
    PktP2tSetVoltageWaveform request;
    // The length in the header is 2 plus two bytes per point: 3 points give 8, and an empty
    // waveform gives 2.
    request.header = makePktHeader(P2tPktType::SetVoltageWaveform, 2 + 2 * n);
    for (std::size_t i = 0; i < n; ++i) request.dacValues[i] = toBigEndian16(dacCodeFromVoltage(volts[i]));
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SetVoltageWaveformTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("setVoltageWaveform", status);
    }
    // The record holds exactly the codes that were sent.
    voltageWaveform.resize(n);
    for (std::size_t i = 0; i < n; ++i) voltageWaveform[i] = voltageFromDacCode(fromBigEndian16(request.dacValues[i]));
}

std::vector<float> TrelkImpl::getVoltageWaveform() const { return voltageWaveform; }

// Every 8-bit value is passed on unchecked; the board's status decides, and ledIntensity changes
// only on Success.
void TrelkImpl::setLedIntensity(std::uint8_t intensity) {
    PktP2tSetLedIntensity request{headerFor<PktP2tSetLedIntensity>(P2tPktType::SetLedIntensity), intensity};
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SetLedIntensityTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("setLedIntensity", status);
    }
    ledIntensity = intensity;
}

void TrelkImpl::setBitDepth(BitDepth depth) {
    // The board judges the value; it refuses anything but 10 and 12.
    PktP2tSetBitDepth request{headerFor<PktP2tSetBitDepth>(P2tPktType::SetBitDepth),
                              static_cast<std::uint8_t>(static_cast<int>(depth))};
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SetBitDepthTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("setBitDepth", status);
    }
    // The acquisitions read this last accepted depth to pick their minimum interval in
    // checkInterval.
    bitDepth = depth;
}

// ================================================================================================
// Currents

float TrelkImpl::getMaxCurrent(AdcChannel channel) const {
    requireChannel(channel);
    if (isVoltageInput(channel)) {
        throw std::invalid_argument("attempting to get the maximum current for a voltage channel.");
    }
    // The largest count a ranged value can carry, times the channel's unscaled step, which is the
    // step setCurrent uses for the high range.
    return static_cast<float>(MAX_RANGED_VALUE_VALUE * AdcLsb[index(channel)]);
}

float TrelkImpl::setCurrent(AdcChannel adcChannel, DacChannel dacChannel, float amps) {
    requireChannel(adcChannel);
    requireChannel(dacChannel);
    if (isVoltageInput(adcChannel)) {
        throw std::invalid_argument("attempting to set a current on a voltage ADC channel.");
    }
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with negative values.
    if (!(amps >= 0.0f)) throw std::invalid_argument("current must not be negative or NaN.");
    float step = static_cast<float>(AdcLsb[index(adcChannel)]);
    // Full scale is 4095 steps of the channel's step; anything above it is refused before a range
    // is chosen.
    const float fullScale = 4095.0f * step;
    if (amps > fullScale) {
        throw std::invalid_argument("attempting to set a current that is outside the range of settable currents for this ADC.");
    }
    auto range = static_cast<std::uint16_t>(CurrentRange::High);
    // Switchable channels take the low range when the target lies below LOW_RANGE_FACTOR times
    // full scale, and the step is scaled by the same factor.
    if (IsSwitchableAdc(adcChannel) && LOW_RANGE_FACTOR * fullScale > amps) {
        range = static_cast<std::uint16_t>(CurrentRange::Low);
        step = LOW_RANGE_FACTOR * step;
    }

    PktP2tSetCurrent request{};
    request.header = headerFor<PktP2tSetCurrent>(P2tPktType::SetCurrent);
    request.dacChannel = byteOf(dacChannel);
    request.adcChannel = byteOf(adcChannel);
    // At most two exchanges happen here. A low-range try refused with IncorrectCurrentSwitchRange
    // is repeated once in the high range, and the same status in the high range throws.
    for (;;) {
        // The count is amps / step truncated toward zero and masked so it cannot touch the range
        // bits ORed in next; with a step of 0.5 and 3.0 A the count is 6.
        const auto count = static_cast<std::uint16_t>(static_cast<std::int32_t>(amps / step) & RANGED_VALUE_VALUE_MASK);
        request.rangedValue = toBigEndian16(static_cast<std::uint16_t>(count | range));
        // The reply is either a reading or a status, told apart by which alternative the variant
        // holds.
        const Reply reply = exchange(request, ReplyKind::Reading, scaled(SetCurrentTimeout));
        if (const auto* reading = std::get_if<std::uint16_t>(&reply)) {
            if (*reading == RANGED_VALUE_ERROR) throw std::runtime_error(errorMarkerMessage("setCurrent"));
            // The value returned and recorded is the current the board reports reaching, not the
            // one requested.
            const float reached = rangedValueToFloat(*reading, adcChannel);
            setCurrents[index(adcChannel)] = reached;
            return reached;
        }
        const TeensyStatus status = std::get<TeensyStatus>(reply);
        switch (status) {
            case TeensyStatus::IncorrectCurrentSwitchRange:
                if (range == static_cast<std::uint16_t>(CurrentRange::Low)) {
                    // The switch stands in the high position: one more try there.
                    range = static_cast<std::uint16_t>(CurrentRange::High);
                    step = static_cast<float>(AdcLsb[index(adcChannel)]);
                    continue;
                }
                throw std::runtime_error("error occurred trying to set current. Incorrect current range set on switch.");
            case TeensyStatus::CurrentCannotBeSet:
                throw std::runtime_error(
                    "error occurred trying to set current. Target current outside range settable with allowable DAC values.");
            case TeensyStatus::CurrentOutsideSearchRange:
                throw std::runtime_error("error occurred trying to set current. Target current outside of search range.");
            // Every remaining status goes to the generic status error, Success included, since a
            // reading was expected.
            case TeensyStatus::Success:
            case TeensyStatus::HardResetFailed:
            case TeensyStatus::UnknownCommand:
            case TeensyStatus::AerHandshakeFailed:
            case TeensyStatus::HardResetImminent:
            case TeensyStatus::HardResetNotSupported:
            case TeensyStatus::InvalidBitDepth:
            default:
                _throwTeensyStatusError("setCurrent", status);
        }
    }
}

// Gives the current that setCurrent last reached on this channel, from the record only.
float TrelkImpl::getSetCurrent(AdcChannel channel) const {
    requireChannel(channel);
    return setCurrents[index(channel)];
}

// ================================================================================================
// Readings

float TrelkImpl::readVoltage(AdcChannel channel) {
    requireChannel(channel);
    // Voltage and current readings share reqOneReading; only the channel kind and the timeout
    // differ.
    if (!isVoltageInput(channel)) throw std::invalid_argument("attempting to read a voltage on a current ADC channel.");
    return reqOneReading(channel, ReadVoltageTimeout);
}

float TrelkImpl::readCurrent(AdcChannel channel) {
    requireChannel(channel);
    if (isVoltageInput(channel)) throw std::invalid_argument("attempting to read a current on a voltage ADC channel.");
    return reqOneReading(channel, ReadCurrentTimeout);
}

// A status reply is handed to the error path, and a reading equal to RANGED_VALUE_ERROR throws.
// Any other reading is converted with the channel's ranges by rangedValueToFloat.
float TrelkImpl::reqOneReading(AdcChannel channel, const std::chrono::seconds& timeout) {
    PktP2tReqOneReading request{headerFor<PktP2tReqOneReading>(P2tPktType::ReqOneReading), byteOf(channel)};
    const Reply reply = exchange(request, ReplyKind::Reading, scaled(timeout));
    if (const auto* status = std::get_if<TeensyStatus>(&reply)) _throwTeensyStatusError("reqOneReading", *status);
    const std::uint16_t reading = std::get<std::uint16_t>(reply);
    if (reading == RANGED_VALUE_ERROR) throw std::runtime_error(errorMarkerMessage("reqOneReading"));
    return rangedValueToFloat(reading, channel);
}

// ================================================================================================
// Acquisitions

namespace {

void checkInterval(float interval_s, float max_s, BitDepth depth, float min10_s, float min12_s) {
    // Every comparison below is false for not-a-number.
    if (std::isnan(interval_s)) throw std::invalid_argument("interval must not be NaN.");
    if (interval_s > max_s) throw std::invalid_argument("interval greater than the maximum supported.");
    // Only the minimum for the given depth applies; the maximum holds at both depths.
    if ((depth == BitDepth::BitDepth10 && interval_s < min10_s) ||
        (depth == BitDepth::BitDepth12 && interval_s < min12_s)) {
        throw std::invalid_argument("interval less than the minimum possible in " +
                                    std::to_string(static_cast<int>(depth)) + "-bit mode.");
    }
}

}  // namespace

std::vector<float> TrelkImpl::acquireWaveform(DacChannel output, AdcChannel input, float interval_s) {
    requireChannel(output);
    requireChannel(input);
    // The minimum interval depends on bitDepth, the depth of the last setBitDepth the board
    // accepted.
    checkInterval(interval_s, MAX_WAVEFORM_DELAY_S, bitDepth, MIN_WAVEFORM_DELAY_10BIT_S, MIN_WAVEFORM_DELAY_12BIT_S);

    PktP2tAcquireWaveform request{};
    request.header = headerFor<PktP2tAcquireWaveform>(P2tPktType::AcquireWaveform);
    // The interval travels as a count of WAVEFORM_DELAY_RESOLUTION_S steps, and the reply timeout
    // grows with the interval through acquisitionTimeout.
    request.interval = toBigEndian16(encodeInterval(interval_s, WAVEFORM_DELAY_RESOLUTION_S));
    request.dacChannel = byteOf(output);
    request.adcChannel = byteOf(input);
    return sendPacketAndGetWform(request, acquisitionTimeout(AcqWaveformTimeoutBase, interval_s), input);
}

std::vector<float> TrelkImpl::acquireTransientResponse(DacChannel output, AdcChannel input, float interval_s,
                                                       float stepVolts) {
    requireChannel(output);
    requireChannel(input);
    checkInterval(interval_s, MAX_TRANS_RESP_DELAY_S, bitDepth, MIN_TRANS_RESP_DELAY_10BIT_S,
                  MIN_TRANS_RESP_DELAY_12BIT_S);
    // The step level is validated like setVoltage's and sent as the same kind of DAC code.
    validateVoltage(stepVolts);

    PktP2tAcquireTransientResponse request{};
    request.header = headerFor<PktP2tAcquireTransientResponse>(P2tPktType::AcquireTransientResponse);
    request.dacValue = toBigEndian16(dacCodeFromVoltage(stepVolts));
    request.interval = toBigEndian16(encodeInterval(interval_s, TRANS_RESP_DELAY_RESOLUTION_S));
    request.dacChannel = byteOf(output);
    request.adcChannel = byteOf(input);
    return sendPacketAndGetWform(request, acquisitionTimeout(AcqTransRespTimeoutBase, interval_s), input);
}

// Shared by both acquisitions: a status reply goes to the error path, a waveform without samples
// throws, and each sample is converted with the input channel's ranges.
template <class P>
std::vector<float> TrelkImpl::sendPacketAndGetWform(const P& request, const std::chrono::seconds& timeout,
                                                    AdcChannel input) {
    Reply reply = exchange(request, ReplyKind::Waveform, scaled(timeout));
    if (const auto* status = std::get_if<TeensyStatus>(&reply)) _throwTeensyStatusError("sendPacketAndGetWform", *status);
    const std::vector<std::uint16_t> samples = std::get<std::vector<std::uint16_t>>(std::move(reply));
    if (samples.empty()) throw std::runtime_error("sendPacketAndGetWform() received a waveform without samples");
    std::vector<float> values(samples.size());
    std::transform(samples.begin(), samples.end(), values.begin(),
                   [input](std::uint16_t sample) { return rangedValueToFloat(sample, input); });
    return values;
}

void TrelkImpl::handleTeensyWaveform(const IncomingPacket& packet) {
    // The body holds big-endian 16-bit samples and an odd trailing byte is dropped, so a 7-byte
    // body gives 3 samples; these go to route as a Waveform reply.
    const std::size_t n = packet.bodyLength() / 2;
    std::vector<std::uint16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = loadBigEndian16(packet.body + 2 * i);
    route(ReplyKind::Waveform, std::move(samples), packet.stamp);
}

// ================================================================================================
// Chip events and counters

void TrelkImpl::sendVorixEvents(const std::vector<vorix::VorixInputEvent>& events) {
    // The event count is checked before the header is built; each event takes four bytes, so the
    // header length is 2 plus 4 per event.
    if (events.size() > static_cast<std::size_t>(MAX_SEND_VORIX_EVENTS)) {
        throw std::length_error("attempting to send more than the maximum number of events.");
    }
    PktP2tSendVorixEvents request;
    request.header = makePktHeader(P2tPktType::SendVorixEvents, 2 + 4 * events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Each event is cast to its 32-bit form and stored big-endian.
        request.events[i] = toBigEndian32(static_cast<std::uint32_t>(events[i]));
    }
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(SendVorixEventsTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("sendVorixEvents", status);
    }
}

// No reply is exchanged here. The events arrive later as AER output packets, which
// handleTeensyAerOutput adds to outputQueue.
void TrelkImpl::requestEvents(float duration_s) {
    // The duration becomes a step count, computed by encodeDuration from the duration, its maximum
    // and its resolution.
    const std::uint16_t count = encodeDuration(duration_s, MAX_AER_OP_DURATION_S, AER_OP_DURATION_RESOLUTION_S);
    PktP2tRequestEvents request{headerFor<PktP2tRequestEvents>(P2tPktType::RequestEvents), toBigEndian16(count)};

    // Refused in a forked child before the queue is touched: the receive thread may have held the
    // queue's lock when the process forked, and in the child that lock stays taken for good.
    refuseInForkedChild();
    // Open before the request leaves, so no packet of this request finds it closed.
    const std::uint64_t ticket = outputQueue.addRequest(std::chrono::steady_clock::now(), count);
    try {
        transmit(asPkt(request));
    } catch (...) {
        // Withdrawn if sending fails, so the queue keeps no open request for a packet that never
        // left.
        outputQueue.withdrawRequest(ticket);
        throw;
    }
    // The stream is read by the receive thread: when it lies parked, it takes the link back now.
    if (linkReader.unused()) wakeup.notify();
}

void TrelkImpl::handleTeensyAerOutput(const IncomingPacket& packet) {
    const std::size_t count = packet.bodyLength() / 2;  // an odd last byte is no word
    // Only an AerOutputLast packet is passed to the queue as the last one of its request.
    const bool last = packet.type() == static_cast<std::uint16_t>(T2pPktType::AerOutputLast);
    const EventQueue::PacketOutcome outcome = outputQueue.addPacket(packet.body, count, last, packet.arrival);
    // Drops are reported only when debug is on. The totals in the line come from the queue's state
    // at that moment.
    if (outcome.dropped != 0 && debug.load(std::memory_order_relaxed)) {
        const EventQueue::State state = outputQueue.state();
        const std::string line = "Ev dropped " + std::to_string(outcome.dropped) + " events (" +
                                 std::to_string(state.droppedFull) + " at the queue limit of " +
                                 std::to_string(state.limit) + ", " + std::to_string(state.droppedMemory) +
                                 " for lack of memory, so far)\n";
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cerr.flush();
    }
}

std::vector<VorixOutputEvent> TrelkImpl::readEvents() { return eventQueue().takeAll(); }

void TrelkImpl::readC2fOutput(float duration_s, std::array<std::uint32_t, NUM_C2FS>& counts) {
    const std::uint16_t count = encodeDuration(duration_s, MAX_C2F_OP_DURATION_S, C2F_OP_DURATION_RESOLUTION_S);
    PktP2tReadC2fOutput request{headerFor<PktP2tReadC2fOutput>(P2tPktType::ReadC2fOutput), toBigEndian16(count)};
    // The timeout adds the duration rounded to the nearest whole second: 2.4 s adds 2 s and 2.5 s
    // adds 3 s.
    const auto timeout =
        ReqC2fOutputTimeoutBase + std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(duration_s) + 0.5));
    counts = std::get<std::array<std::uint32_t, NUM_C2FS>>(exchange(request, ReplyKind::C2fOutput, scaled(timeout)));
}

void TrelkImpl::handleTeensyC2fOutput(const IncomingPacket& packet) {
    // The body must hold exactly NUM_C2FS 16-bit values. Each is widened into the 32-bit counts
    // routed as the C2fOutput reply.
    if (packet.bodyLength() / 2 != NUM_C2FS) throw protocolError("received incorrect number of C2F values");
    std::array<std::uint32_t, NUM_C2FS> counts;
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = loadBigEndian16(packet.body + 2 * i);
    route(ReplyKind::C2fOutput, counts, packet.stamp);
}

}  // namespace trelk
