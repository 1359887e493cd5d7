#include "trelk/trelkimpl.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "serial/mpmutex.hpp"
#include "trelk/byte_order.hpp"

namespace trelk {

namespace {

// Request structures travel to transmit() as the generic packet they start like.
template <class P>
const Pkt& asPkt(const P& packet) noexcept {
    return reinterpret_cast<const Pkt&>(packet);
}

template <class P>
constexpr std::uint16_t headerFor(P2tPktType type) noexcept {
    return makePktHeader(type, sizeof(P));
}

std::size_t index(DacChannel channel) noexcept { return static_cast<std::size_t>(channel); }
std::size_t index(AdcChannel channel) noexcept { return static_cast<std::size_t>(channel); }
std::uint8_t byteOf(DacChannel channel) noexcept { return static_cast<std::uint8_t>(channel); }
std::uint8_t byteOf(AdcChannel channel) noexcept { return static_cast<std::uint8_t>(channel); }

// Python can build any int as a channel; no such value may index a table or reach a packet.
void requireChannel(DacChannel channel) {
    if (!isValidChannel(channel)) throw std::invalid_argument("DAC channel out of range.");
}
void requireChannel(AdcChannel channel) {
    if (!isValidChannel(channel)) throw std::invalid_argument("ADC channel out of range.");
}

bool isVoltageInput(AdcChannel channel) noexcept { return static_cast<int>(channel) < FIRST_CURRENT_ADC; }

std::system_error protocolError(const std::string& message) {
    return std::system_error(EIO, std::generic_category(), message);
}

// A system error carrying its message whole (std::system_error would append the code's text again).
class ReceiveError : public std::system_error {
public:
    ReceiveError(std::error_code code, std::string message) : std::system_error(code), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The same error as a new exception object that shares nothing with `error`, not even its message
// text. Each waiting command gets its own, so the exception it catches is created here, handed over
// under the slot's lock and freed on its own thread: nothing of it is released by this thread
// while another one reads it.
std::exception_ptr unsharedCopy(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return std::make_exception_ptr(ReceiveError(e.code(), std::string(e.what())));
    } catch (const std::exception& e) {
        return std::make_exception_ptr(std::runtime_error(std::string(e.what())));
    } catch (...) {
        return std::make_exception_ptr(std::runtime_error("unknown error on the receive thread."));
    }
}

// A packet body shorter than its layout is dropped, never read past its end.
void requireBody(std::size_t bodyLength, std::size_t needed, const char* what) {
    if (bodyLength < needed) {
        throw protocolError(std::string("received a truncated ") + what + " packet (body of " +
                            std::to_string(bodyLength) + " bytes, expected " + std::to_string(needed) + ")");
    }
}

// The duration of an event request or a counter reading in units of `resolution`.
std::uint16_t encodeDuration(float duration_s, float max_s, float resolution_s) {
    if (duration_s > max_s) throw std::invalid_argument("duration greater than the maximum supported.");
    // A negative count would wrap in the 16-bit field; not-a-number has no count at all.
    if (!(duration_s >= 0.0f)) throw std::invalid_argument("duration must not be negative or NaN.");
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(duration_s / resolution_s));
}

// The interval code of an acquisition (1 us units).
std::uint16_t encodeInterval(float interval_s, float resolution_s) {
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(interval_s / resolution_s));
}

// Acquisitions are sized for the most samples a reply can carry.
std::chrono::seconds acquisitionTimeout(std::chrono::seconds base, float interval_s) {
    return base + std::chrono::seconds(static_cast<std::int64_t>(std::ceil(static_cast<float>(MAX_WAVEFORM_VALUES) * interval_s)));
}

}  // namespace

// ================================================================================================
// Trace

void dumpBuffer(std::string_view label, const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    // One formatted line, one write: the receive thread and the caller may trace at the same time,
    // and the stream's own formatting flags are left alone.
    std::string line;
    line.reserve(label.size() + 3 * size + 1);
    line.append(label);
    for (std::size_t i = 0; i < size; ++i) {
        line.push_back(' ');
        line.push_back(kHex[bytes[i] >> 4]);
        line.push_back(kHex[bytes[i] & 0x0F]);
    }
    line.push_back('\n');
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

void dumpBuffer(std::string_view label, const std::vector<std::uint8_t>& bytes) {
    dumpBuffer(label, bytes.data(), bytes.size());
}

// ================================================================================================
// Construction, opening, destruction

TrelkImpl::TrelkImpl(const SessionTiming& timing_) : timing(timing_) {}

TrelkImpl::~TrelkImpl() {
    const bool wasRunning = running.exchange(false);
    if (receiveThread.joinable()) {
        if (wasRunning) {
            destroying = true;
            // The board's answer wakes the receive thread, which then finds the flag cleared.
            try {
                (void)getFirmwareVersion();
            } catch (...) {
                // Device gone or refusing: the wake-up event below stops the thread all the same.
            }
        }
        wakeup.notify();
        receiveThread.join();
    }
}

void TrelkImpl::open(const std::string& device) {
    if (!deviceName.empty()) {
        if (device == deviceName) return;
        throw std::runtime_error("another device was already opened for this object.");
    }
    serial.open(device);
    deviceName = device;
    try {
        startReceiveThread();
    } catch (...) {
        deviceName.clear();
        serial.close();
        throw;
    }
}

const char* TrelkImpl::getDeviceName() const noexcept {
    return deviceName.empty() ? nullptr : deviceName.c_str();
}

void TrelkImpl::startReceiveThread() {
    // The thread reads until the device has nothing more, then waits in poll() on the device and
    // the wake-up event together; a read that found nothing must not block it.
    serial.setNonBlocking();
    wakeup.clear();
    running.store(true);
    receiving.store(true);
    try {
        receiveThread = std::thread([this] { receive(); });
    } catch (...) {
        running.store(false);
        receiving.store(false);
        throw;
    }
}

void TrelkImpl::stopReceiveThread() noexcept {
    running.store(false);
    wakeup.notify();
    if (receiveThread.joinable()) receiveThread.join();
    wakeup.clear();
}

std::chrono::nanoseconds TrelkImpl::scaled(std::chrono::seconds timeout) const noexcept {
    if (timing.timeoutScale == 1.0) return timeout;
    const double scale = timing.timeoutScale > 0.0 ? timing.timeoutScale : 0.0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout) * scale);
}

// ================================================================================================
// Receive thread

void TrelkImpl::receive() {
    try {
        // A packet is at most MAX_PKT_LEN + 1 bytes, so an incomplete one leaves at most
        // MAX_PKT_LEN bytes behind, and one read adds at most MAX_PKT_LEN more.
        std::array<std::uint8_t, 2 * MAX_PKT_LEN> buffer;
        std::size_t held = 0;
        // Requests sent when the read that began the incomplete packet at the front returned.
        std::uint64_t heldSince = 0;
        std::uint64_t resyncHandled = 0;
        // A read that filled the whole chunk most likely left more waiting: read on before waiting.
        bool readOn = false;
        while (running.load()) {
            if (const std::uint64_t before = resyncBefore.load(); before != resyncHandled) {
                resyncHandled = before;
                // A command timed out. An incomplete packet begun before its request was sent can
                // only be a header out of step with the stream (a glitch on the line): its length
                // would swallow every reply to come. Replies come one write at a time, so the next
                // one starts on a packet boundary again.
                if (held != 0 && heldSince < before) held = 0;
            }
            if (!readOn && !serial.waitReadable(wakeup)) {
                // Woken by the owner: to stop (the flag is down), or to look at a time-out above.
                if (running.load()) wakeup.clear();
                continue;
            }
            // The labels say which read of the sequential framing this one stands for: a fresh
            // packet, the second header byte, or the rest of a body.
            const char* label = held == 0 ? "Rx90" : held == 1 ? "Rx97" : "Rx107";
            const std::optional<std::size_t> count = serial.readAvailable(buffer.data() + held, MAX_PKT_LEN);
            const auto arrival = std::chrono::steady_clock::now();
            if (!count) {
                readOn = false;
                continue;
            }
            if (*count == 0) {
                // Readable, yet nothing to read: the device is gone.
                markLinkLost(std::make_error_code(std::errc::io_error));
                break;
            }
            readOn = *count == MAX_PKT_LEN;
            const std::size_t before = held;
            held += *count;
            if (debug.load(std::memory_order_relaxed)) dumpBuffer(label, buffer.data(), held);
            const std::size_t used = dispatchPackets(buffer.data(), held, arrival);
            if (used != 0 || before == 0) heldSince = requestsSent.load();
            held -= used;
            if (held != 0 && used != 0) std::memmove(buffer.data(), buffer.data() + used, held);
        }
    } catch (const std::system_error& e) {
        markLinkLost(e.code());
    } catch (...) {
        markLinkLost(std::make_error_code(std::errc::io_error));
    }

    // Nobody is left to answer a command that still waits: end its wait now, not at its time-out.
    // Cleared first, so a command that arms its slot after the sweep below refuses at its write.
    receiving.store(false);
    std::exception_ptr error;
    try {
        throwIfLinkLost();
        throw std::runtime_error("stopped receiving from " + deviceName + ".");
    } catch (...) {
        error = std::current_exception();
    }
    failWaitingSlots(error);
}

void TrelkImpl::handleIncomingBytes(std::vector<std::uint8_t>& buffer) {
    const std::size_t used = dispatchPackets(buffer.data(), buffer.size());
    if (used == buffer.size()) {
        buffer.clear();
    } else if (used != 0) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

std::size_t TrelkImpl::dispatchPackets(const std::uint8_t* bytes, std::size_t size,
                                       std::chrono::steady_clock::time_point arrival) {
    std::size_t offset = 0;
    while (size - offset >= 2) {
        const std::uint8_t* start = bytes + offset;
        const std::uint16_t header = loadBigEndian16(start);
        const std::size_t total = getPktSizeFromHeader(header);
        if (size - offset < total) break;
        try {
            handleTeensyToPcPacket(IncomingPacket{header, start + 2, arrival});
        } catch (...) {
            failWaitingSlots(std::current_exception());
        }
        offset += total;
    }
    return offset;
}

void TrelkImpl::handleTeensyToPcPacket(const IncomingPacket& packet) {
    const std::size_t bodyLength = packet.bodyLength();
    switch (packet.type()) {
        case static_cast<std::uint16_t>(T2pPktType::Status):
            requireBody(bodyLength, 1, "status");
            handleTeensyStatus(packet.body[0]);
            break;
        case static_cast<std::uint16_t>(T2pPktType::FirmwareVersion): {
            requireBody(bodyLength, 3, "firmware version");
            const PktT2pFirmwareVersion version{packet.header, packet.body[0], packet.body[1], packet.body[2]};
            setPromiseValue(firmwareVersionSlot, version);
            break;
        }
        case static_cast<std::uint16_t>(T2pPktType::Reading):
            requireBody(bodyLength, 2, "reading");
            setPromiseValue(readingSlot, loadBigEndian16(packet.body));
            break;
        case static_cast<std::uint16_t>(T2pPktType::Waveform):
            handleTeensyWaveform(packet);
            break;
        case static_cast<std::uint16_t>(T2pPktType::AerOutput):
        case static_cast<std::uint16_t>(T2pPktType::AerOutputLast):
            handleTeensyAerOutput(packet);
            break;
        case static_cast<std::uint16_t>(T2pPktType::C2fOutput):
            handleTeensyC2fOutput(packet);
            break;
        case static_cast<std::uint16_t>(T2pPktType::TeensySN):
            requireBody(bodyLength, 4, "serial number");
            setPromiseValue(teensySNSlot, loadBigEndian32(packet.body));
            break;
        default:
            throw protocolError("received unknown packet type " + std::to_string(packet.type()));
    }
}

void TrelkImpl::handleTeensyStatus(std::uint8_t status) {
    // Stored before any slot is fulfilled, so the woken command reads this code.
    lastTeensyStatus.store(status);
    if (readingSlot.fulfil(RANGED_VALUE_ERROR) != ReplySlot<std::uint16_t>::Offer::Disarmed) return;
    if (waveformSlot.isArmed()) {
        waveformSlot.fulfil({});
        return;
    }
    switch (status) {
        case 0: case 1: case 2: case 3: case 4: case 6: case 8:
            statusSlot.fulfil(static_cast<TeensyStatus>(status));
            break;
        case 5:
            throw protocolError("Teensy received unknown command");
        case 7:
            // The board is about to restart: this thread stops after the bytes it already holds,
            // and the hard reset that waits for this status starts a new one.
            running.store(false);
            statusSlot.fulfil(TeensyStatus::HardResetImminent);
            break;
        default:
            throw protocolError("received unknown status " + std::to_string(status));
    }
}

void TrelkImpl::failWaitingSlots(const std::exception_ptr& error) noexcept {
    // First note who waits, then fail exactly those: the moment one of them is failed its
    // command may go on and arm another slot, which this error must not reach.
    try {
        const auto status = statusSlot.waitingTicket();
        const auto version = firmwareVersionSlot.waitingTicket();
        const auto reading = readingSlot.waitingTicket();
        const auto waveform = waveformSlot.waitingTicket();
        const auto c2f = c2fSlot.waitingTicket();
        const auto serialNumber = teensySNSlot.waitingTicket();
        if (status) statusSlot.fail(unsharedCopy(error), *status);
        if (version) firmwareVersionSlot.fail(unsharedCopy(error), *version);
        if (reading) readingSlot.fail(unsharedCopy(error), *reading);
        if (waveform) waveformSlot.fail(unsharedCopy(error), *waveform);
        if (c2f) c2fSlot.fail(unsharedCopy(error), *c2f);
        if (serialNumber) teensySNSlot.fail(unsharedCopy(error), *serialNumber);
    } catch (...) {
        // Locking a std::mutex can throw in theory; nothing more can be done on this thread.
    }
}

void TrelkImpl::markLinkLost(std::error_code code, const char* detail) noexcept {
    std::lock_guard lock(lostMutex);
    if (linkLost.load()) return;
    lostError = code;
    lostDetail = detail;
    linkLost.store(true);
}

void TrelkImpl::throwIfLinkLost() const {
    if (!linkLost.load()) return;
    std::error_code code;
    const char* detail;
    {
        std::lock_guard lock(lostMutex);
        code = lostError;
        detail = lostDetail;
    }
    throw std::system_error(code, "lost the connection to " + deviceName + detail);
}

// ================================================================================================
// Requests

void TrelkImpl::transmit(const Pkt& packet) const {
    throwIfLinkLost();
    // Once the receive thread has stopped on its own (the board announced a restart outside a hard
    // reset), no answer can reach a command any more.
    if (!deviceName.empty() && !receiving.load() && !destroying) {
        throw std::runtime_error("stopped receiving from " + deviceName + ".");
    }
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&packet);
    std::uint16_t header;
    std::memcpy(&header, raw, sizeof header);
    const std::size_t size = getPktSizeFromHeader(header);
    std::array<std::uint8_t, MAX_PKT_LEN + 1> bytes;
    storeBigEndian16(bytes.data(), header);
    std::memcpy(bytes.data() + 2, raw + 2, size - 2);
    if (debug.load(std::memory_order_relaxed)) dumpBuffer("Tx", bytes.data(), size);
    // Counted before the write: bytes the receive thread has read by the time it sees count k-1
    // cannot belong to the answer of request k.
    requestsSent.fetch_add(1);
    serial.write(bytes.data(), size);
}

template <class T, class P>
T TrelkImpl::sendPacketAndGetReply(ReplySlot<T>& slot, const P& packet, const std::chrono::seconds& timeout) const {
    // Armed before the request leaves, so the answer cannot come before its slot. When the write
    // fails the slot stays armed until the next request of its kind arms it afresh.
    const auto ticket = slot.arm();
    transmit(asPkt(packet));
    std::optional<T> reply = slot.waitAndDisarm(ticket, scaled(timeout));
    if (!reply) {
        resynchronise();
        throw std::runtime_error("timed out.");
    }
    return std::move(*reply);
}

void TrelkImpl::resynchronise() const noexcept {
    // The receive thread drops an incomplete packet that began before the request that went
    // unanswered; the wake-up makes it look now rather than after its next read.
    resyncBefore.store(requestsSent.load());
    wakeup.notify();
}

void TrelkImpl::_throwTeensyStatusError(const std::string& operationName) const {
    throw std::runtime_error(operationName + "() received unexpected Teensy error status " +
                             std::to_string(static_cast<unsigned>(lastTeensyStatus.load())));
}

// ================================================================================================
// Identity

std::tuple<int, int, int> TrelkImpl::getFirmwareVersion() const {
    const auto ticket = firmwareVersionSlot.arm();
    PktP2tGetFirmwareVersion request{headerFor<PktP2tGetFirmwareVersion>(P2tPktType::GetFirmwareVersion)};
    transmit(asPkt(request));
    // Silence is an answer here: (255, 255, 255).
    const auto reply = firmwareVersionSlot.waitAndDisarm(ticket, scaled(GetFirmwareVersionTimeout));
    if (!reply) {
        resynchronise();
        return {0xFF, 0xFF, 0xFF};
    }
    return {reply->major, reply->minor, reply->patch};
}

std::uint32_t TrelkImpl::getTeensySN() const {
    PktP2tGetTeensySN request{headerFor<PktP2tGetTeensySN>(P2tPktType::GetTeensySN)};
    return sendPacketAndGetReply(teensySNSlot, request, GetTeensySNTimeout);
}

// ================================================================================================
// Reset

TeensyStatus TrelkImpl::reset(ResetType type) {
    PktP2tReset request{headerFor<PktP2tReset>(P2tPktType::Reset), static_cast<std::uint8_t>(type)};
    TeensyStatus status;
    switch (type) {
        case ResetType::Soft:
            status = softReset(request);
            break;
        case ResetType::Hard:
            status = hardReset(request);
            break;
        default:
            throw std::invalid_argument("unknown reset type.");
    }
    if (status != TeensyStatus::Success) return status;

    setVoltages.fill(0.0f);
    if (type == ResetType::Hard) voltageWaveform.clear();
    setCurrents.fill(0.0f);
    ledIntensity = 0;
    bitDepth = static_cast<BitDepth>(DEFAULT_BIT_DEPTH);
    return status;
}

TeensyStatus TrelkImpl::softReset(PktP2tReset& request) {
    if (sendPacketAndGetReply(statusSlot, request, ResetTimeout) != TeensyStatus::Success) {
        _throwTeensyStatusError("softReset");
    }
    return TeensyStatus::Success;
}

TeensyStatus TrelkImpl::hardReset(PktP2tReset& request) {
    const std::uint32_t serialBefore = getTeensySN();

    // Held until the restarted board has told its serial number; every way out releases it.
    MultiProcessMutex resetLock(timing.hardResetLockName, timing.hardResetLockRetry);
    std::lock_guard<MultiProcessMutex> guard(resetLock);

    TeensyStatus status = sendPacketAndGetReply(statusSlot, request, ResetTimeout);
    switch (status) {
        case TeensyStatus::HardResetImminent:
            // The receive thread cleared `running` itself on this status and ends after the bytes
            // it already holds; the wake-up only makes sure of it.
            stopReceiveThread();
            serial.close();
            std::this_thread::sleep_for(timing.hardResetDelay);
            try {
                serial.open(deviceName);
                startReceiveThread();
            } catch (const std::system_error& e) {
                serial.close();
                markLinkLost(e.code());
                throw;
            } catch (...) {
                serial.close();
                markLinkLost(std::make_error_code(std::errc::io_error));
                throw;
            }
            status = TeensyStatus::Success;
            break;
        case TeensyStatus::HardResetFailed:
        case TeensyStatus::HardResetNotSupported:
            break;
        default:
            _throwTeensyStatusError("hardReset");
    }

    if (getTeensySN() != serialBefore) {
        // Another board answers on this path. Its receive thread must not outlive the link.
        stopReceiveThread();
        serial.close();
        markLinkLost(std::make_error_code(std::errc::io_error), " (another board answered after the hard reset)");
        lastTeensyStatus.store(static_cast<std::uint8_t>(TeensyStatus::HardResetFailed));
        _throwTeensyStatusError("hardReset");
    }
    return status;
}

// ================================================================================================
// Voltage outputs, waveform, LED, bit depth

float TrelkImpl::setVoltage(DacChannel channel, float volts) {
    requireChannel(channel);
    validateVoltage(volts);
    const std::uint16_t code = dacCodeFromVoltage(volts);
    const float quantised = voltageFromDacCode(code);

    PktP2tSetVoltage request{};
    request.header = headerFor<PktP2tSetVoltage>(P2tPktType::SetVoltage);
    request.dacValue = toBigEndian16(code);
    request.dacChannel = byteOf(channel);
    if (sendPacketAndGetReply(statusSlot, request, SetVoltageTimeout) != TeensyStatus::Success) {
        _throwTeensyStatusError("setVoltage");
    }
    setVoltages[index(channel)] = quantised;
    return quantised;
}

float TrelkImpl::getSetVoltage(DacChannel channel) const {
    requireChannel(channel);
    return setVoltages[index(channel)];
}

void TrelkImpl::setVoltageWaveform(const std::vector<float>& volts) {
    if (volts.size() > static_cast<std::size_t>(MAX_WAVEFORM_VALUES)) {
        throw std::length_error("attempting to set a waveform with more than the maximum possible number of points.");
    }
    for (const float v : volts) validateVoltage(v);

    const std::size_t n = volts.size();
    PktP2tSetVoltageWaveform request;
    request.header = makePktHeader(P2tPktType::SetVoltageWaveform, 2 + 2 * n);
    for (std::size_t i = 0; i < n; ++i) request.dacValues[i] = toBigEndian16(dacCodeFromVoltage(volts[i]));
    if (sendPacketAndGetReply(statusSlot, request, SetVoltageWaveformTimeout) != TeensyStatus::Success) {
        _throwTeensyStatusError("setVoltageWaveform");
    }
    // The record holds exactly the codes that were sent.
    voltageWaveform.resize(n);
    for (std::size_t i = 0; i < n; ++i) voltageWaveform[i] = voltageFromDacCode(fromBigEndian16(request.dacValues[i]));
}

std::vector<float> TrelkImpl::getVoltageWaveform() const { return voltageWaveform; }

void TrelkImpl::setLedIntensity(std::uint8_t intensity) {
    PktP2tSetLedIntensity request{headerFor<PktP2tSetLedIntensity>(P2tPktType::SetLedIntensity), intensity};
    if (sendPacketAndGetReply(statusSlot, request, SetLedIntensityTimeout) != TeensyStatus::Success) {
        _throwTeensyStatusError("setLedIntensity");
    }
    ledIntensity = intensity;
}

void TrelkImpl::setBitDepth(BitDepth depth) {
    // The board judges the value; it refuses anything but 10 and 12.
    PktP2tSetBitDepth request{headerFor<PktP2tSetBitDepth>(P2tPktType::SetBitDepth),
                              static_cast<std::uint8_t>(static_cast<int>(depth))};
    if (sendPacketAndGetReply(statusSlot, request, SetBitDepthTimeout) != TeensyStatus::Success) {
        _throwTeensyStatusError("setBitDepth");
    }
    bitDepth = depth;
}

// ================================================================================================
// Currents

float TrelkImpl::getMaxCurrent(AdcChannel channel) const {
    requireChannel(channel);
    if (isVoltageInput(channel)) {
        throw std::invalid_argument("attempting to get the maximum current for a voltage channel.");
    }
    return static_cast<float>(MAX_RANGED_VALUE_VALUE * AdcLsb[index(channel)]);
}

float TrelkImpl::setCurrent(AdcChannel adcChannel, DacChannel dacChannel, float amps) {
    requireChannel(adcChannel);
    requireChannel(dacChannel);
    if (isVoltageInput(adcChannel)) {
        throw std::invalid_argument("attempting to set a current on a voltage ADC channel.");
    }
    if (!(amps >= 0.0f)) throw std::invalid_argument("current must not be negative or NaN.");
    float step = static_cast<float>(AdcLsb[index(adcChannel)]);
    const float fullScale = 4095.0f * step;
    if (amps > fullScale) {
        throw std::invalid_argument("attempting to set a current that is outside the range of settable currents for this ADC.");
    }
    auto range = static_cast<std::uint16_t>(CurrentRange::High);
    if (IsSwitchableAdc(adcChannel) && LOW_RANGE_FACTOR * fullScale > amps) {
        range = static_cast<std::uint16_t>(CurrentRange::Low);
        step = LOW_RANGE_FACTOR * step;
    }

    PktP2tSetCurrent request{};
    request.header = headerFor<PktP2tSetCurrent>(P2tPktType::SetCurrent);
    request.dacChannel = byteOf(dacChannel);
    request.adcChannel = byteOf(adcChannel);
    for (;;) {
        const auto count = static_cast<std::uint16_t>(static_cast<std::int32_t>(amps / step) & RANGED_VALUE_VALUE_MASK);
        request.rangedValue = toBigEndian16(static_cast<std::uint16_t>(count | range));
        const std::uint16_t reading = sendPacketAndGetReply(readingSlot, request, SetCurrentTimeout);
        if (reading != RANGED_VALUE_ERROR) {
            const float reached = rangedValueToFloat(reading, adcChannel);
            setCurrents[index(adcChannel)] = reached;
            return reached;
        }
        switch (static_cast<TeensyStatus>(lastTeensyStatus.load())) {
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
            default:
                _throwTeensyStatusError("setCurrent");
        }
    }
}

float TrelkImpl::getSetCurrent(AdcChannel channel) const {
    requireChannel(channel);
    return setCurrents[index(channel)];
}

// ================================================================================================
// Readings

float TrelkImpl::readVoltage(AdcChannel channel) const {
    requireChannel(channel);
    if (!isVoltageInput(channel)) throw std::invalid_argument("attempting to read a voltage on a current ADC channel.");
    return reqOneReading(channel, ReadVoltageTimeout);
}

float TrelkImpl::readCurrent(AdcChannel channel) const {
    requireChannel(channel);
    if (isVoltageInput(channel)) throw std::invalid_argument("attempting to read a current on a voltage ADC channel.");
    return reqOneReading(channel, ReadCurrentTimeout);
}

float TrelkImpl::reqOneReading(AdcChannel channel, const std::chrono::seconds& timeout) const {
    PktP2tReqOneReading request{headerFor<PktP2tReqOneReading>(P2tPktType::ReqOneReading), byteOf(channel)};
    const std::uint16_t reading = sendPacketAndGetReply(readingSlot, request, timeout);
    if (reading == RANGED_VALUE_ERROR) _throwTeensyStatusError("reqOneReading");
    return rangedValueToFloat(reading, channel);
}

// ================================================================================================
// Acquisitions

namespace {

void checkInterval(float interval_s, float max_s, BitDepth depth, float min10_s, float min12_s) {
    // Every comparison below is false for not-a-number.
    if (std::isnan(interval_s)) throw std::invalid_argument("interval must not be NaN.");
    if (interval_s > max_s) throw std::invalid_argument("interval greater than the maximum supported.");
    if ((depth == BitDepth::BitDepth10 && interval_s < min10_s) ||
        (depth == BitDepth::BitDepth12 && interval_s < min12_s)) {
        throw std::invalid_argument("interval less than the minimum possible in " +
                                    std::to_string(static_cast<int>(depth)) + "-bit mode.");
    }
}

}  // namespace

std::vector<float> TrelkImpl::acquireWaveform(DacChannel output, AdcChannel input, float interval_s) const {
    requireChannel(output);
    requireChannel(input);
    checkInterval(interval_s, MAX_WAVEFORM_DELAY_S, bitDepth, MIN_WAVEFORM_DELAY_10BIT_S, MIN_WAVEFORM_DELAY_12BIT_S);

    PktP2tAcquireWaveform request{};
    request.header = headerFor<PktP2tAcquireWaveform>(P2tPktType::AcquireWaveform);
    request.interval = toBigEndian16(encodeInterval(interval_s, WAVEFORM_DELAY_RESOLUTION_S));
    request.dacChannel = byteOf(output);
    request.adcChannel = byteOf(input);
    return sendPacketAndGetWform(request, acquisitionTimeout(AcqWaveformTimeoutBase, interval_s), input);
}

std::vector<float> TrelkImpl::acquireTransientResponse(DacChannel output, AdcChannel input, float interval_s,
                                                       float stepVolts) const {
    requireChannel(output);
    requireChannel(input);
    checkInterval(interval_s, MAX_TRANS_RESP_DELAY_S, bitDepth, MIN_TRANS_RESP_DELAY_10BIT_S,
                  MIN_TRANS_RESP_DELAY_12BIT_S);
    validateVoltage(stepVolts);

    PktP2tAcquireTransientResponse request{};
    request.header = headerFor<PktP2tAcquireTransientResponse>(P2tPktType::AcquireTransientResponse);
    request.dacValue = toBigEndian16(dacCodeFromVoltage(stepVolts));
    request.interval = toBigEndian16(encodeInterval(interval_s, TRANS_RESP_DELAY_RESOLUTION_S));
    request.dacChannel = byteOf(output);
    request.adcChannel = byteOf(input);
    return sendPacketAndGetWform(request, acquisitionTimeout(AcqTransRespTimeoutBase, interval_s), input);
}

template <class P>
std::vector<float> TrelkImpl::sendPacketAndGetWform(const P& request, const std::chrono::seconds& timeout,
                                                    AdcChannel input) const {
    const std::vector<std::uint16_t> samples = sendPacketAndGetReply(waveformSlot, request, timeout);
    // No samples: a status came instead (or the board sent an empty waveform).
    if (samples.empty()) _throwTeensyStatusError("sendPacketAndGetWform");
    std::vector<float> values(samples.size());
    std::transform(samples.begin(), samples.end(), values.begin(),
                   [input](std::uint16_t sample) { return rangedValueToFloat(sample, input); });
    return values;
}

void TrelkImpl::handleTeensyWaveform(const IncomingPacket& packet) {
    if (!waveformSlot.isWaiting()) return;  // nobody asked: spare the copy
    const std::size_t n = packet.bodyLength() / 2;
    std::vector<std::uint16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = loadBigEndian16(packet.body + 2 * i);
    setPromiseValue(waveformSlot, std::move(samples));
}

// ================================================================================================
// Chip events and counters

void TrelkImpl::sendVorixEvents(const std::vector<vorix::VorixInputEvent>& events) const {
    if (events.size() > static_cast<std::size_t>(MAX_SEND_VORIX_EVENTS)) {
        throw std::length_error("attempting to send more than the maximum number of events.");
    }
    PktP2tSendVorixEvents request;
    request.header = makePktHeader(P2tPktType::SendVorixEvents, 2 + 4 * events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        request.events[i] = toBigEndian32(static_cast<std::uint32_t>(events[i]));
    }
    if (sendPacketAndGetReply(statusSlot, request, SendVorixEventsTimeout) != TeensyStatus::Success) {
        _throwTeensyStatusError("sendVorixEvents");
    }
}

void TrelkImpl::requestEvents(float duration_s) {
    const std::uint16_t count = encodeDuration(duration_s, MAX_AER_OP_DURATION_S, AER_OP_DURATION_RESOLUTION_S);
    PktP2tRequestEvents request{headerFor<PktP2tRequestEvents>(P2tPktType::RequestEvents), toBigEndian16(count)};

    // The flag is up before the request leaves, so no packet of this request finds it down.
    std::lock_guard lock(eventMutex);
    const bool wasAwaiting = awaitingEvents;
    awaitingEvents = true;
    try {
        transmit(asPkt(request));
    } catch (...) {
        awaitingEvents = wasAwaiting;
        throw;
    }
}


namespace {

// Reads the big-endian AER words of a packet body as output events, so that a whole packet goes
// into the queue with one insert: one capacity check, no per-event bookkeeping.
class AerWordReader {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = VorixOutputEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = VorixOutputEvent;

    AerWordReader() = default;
    explicit AerWordReader(const std::uint8_t* word) noexcept : word_(word) {}
    VorixOutputEvent operator*() const noexcept {
        const std::uint16_t word = loadBigEndian16(word_);
        return {aero_t_ts(word), aero_t_addr(word)};
    }
    AerWordReader& operator++() noexcept {
        word_ += 2;
        return *this;
    }
    AerWordReader operator++(int) noexcept {
        AerWordReader old = *this;
        word_ += 2;
        return old;
    }
    bool operator==(const AerWordReader&) const = default;

private:
    const std::uint8_t* word_ = nullptr;
};

}  // namespace

void TrelkImpl::handleTeensyAerOutput(const IncomingPacket& packet) {
    const std::size_t count = packet.bodyLength() / 2;  // an odd last byte is no word
    std::lock_guard lock(eventMutex);
    if (!awaitingEvents) return;
    const std::size_t size = outputEvents.size();
    if (outputEvents.capacity() - size < count) outputEvents.reserve(std::max(size + count, 2 * outputEvents.capacity()));
    outputEvents.insert(outputEvents.end(), AerWordReader(packet.body), AerWordReader(packet.body + 2 * count));
    if (packet.type() == static_cast<std::uint16_t>(T2pPktType::AerOutputLast)) awaitingEvents = false;
}

std::vector<VorixOutputEvent> TrelkImpl::readEvents() {
    // The emptied queue starts with room for twice as many events as recent reads returned,
    // allocated here rather than grown (and moved) by the receive thread under the lock. The
    // estimate shrinks by an eighth with each read that finds fewer, so a consumer that polls
    // in between bursts keeps it, and it is dropped when the stream ends: no room is held for
    // events that are not coming.
    constexpr std::size_t kMaxHint = std::size_t{1} << 20;
    std::size_t hint;
    {
        std::lock_guard lock(eventMutex);
        hint = eventCapacityHint;
    }
    std::vector<VorixOutputEvent> events;
    events.reserve(std::min(2 * hint, kMaxHint));
    std::lock_guard lock(eventMutex);
    outputEvents.swap(events);
    eventCapacityHint = awaitingEvents ? std::max(events.size(), eventCapacityHint - eventCapacityHint / 8) : 0;
    return events;
}

void TrelkImpl::readC2fOutput(float duration_s, std::array<std::uint32_t, NUM_C2FS>& counts) const {
    const std::uint16_t count = encodeDuration(duration_s, MAX_C2F_OP_DURATION_S, C2F_OP_DURATION_RESOLUTION_S);
    PktP2tReadC2fOutput request{headerFor<PktP2tReadC2fOutput>(P2tPktType::ReadC2fOutput), toBigEndian16(count)};
    const auto timeout =
        ReqC2fOutputTimeoutBase + std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(duration_s) + 0.5));
    counts = sendPacketAndGetReply(c2fSlot, request, timeout);
}

void TrelkImpl::handleTeensyC2fOutput(const IncomingPacket& packet) {
    if (packet.bodyLength() / 2 != NUM_C2FS) throw protocolError("received incorrect number of C2F values");
    std::array<std::uint32_t, NUM_C2FS> counts;
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = loadBigEndian16(packet.body + 2 * i);
    setPromiseValue(c2fSlot, counts);
}

// ================================================================================================
// Internal hooks

void TrelkImpl::testArmSlots(unsigned mask) {
    const auto set = [mask](auto& slot, unsigned bit) {
        if (mask & (1u << bit)) {
            (void)slot.arm();
        } else {
            slot.disarm();
        }
    };
    set(statusSlot, 0);
    set(firmwareVersionSlot, 1);
    set(readingSlot, 2);
    set(waveformSlot, 3);
    set(c2fSlot, 4);
    set(teensySNSlot, 5);
}

void TrelkImpl::testSetAwaitingEvents(bool awaiting) {
    std::lock_guard lock(eventMutex);
    awaitingEvents = awaiting;
}

}  // namespace trelk
