/*
 * Each public command of Trelk forwards to the one TrelkImpl it owns and returns its result
 * unchanged; readC2fOutput alone adapts the call, filling an array that it then returns. Every
 * error the session throws passes straight through to the caller.
 */
#include "trelk/trelk.hpp"

#include "trelk/trelkimpl.hpp"

namespace trelk {

// The session exists from construction on; until open() succeeds, commands fail with the error for
// writing to a closed link.
Trelk::Trelk() : impl(std::make_unique<TrelkImpl>()) {}
// Defaulted here, where TrelkImpl is a complete type, because the unique_ptr's deleter needs it
// and the header only declares the class.
Trelk::~Trelk() = default;

void Trelk::setDebug(bool debug) { impl->setDebug(debug); }
bool Trelk::getDebug() const { return impl->getDebug(); }
// Const although it changes the session: the state lives behind the pointer, not in this object.
void Trelk::open(const std::string& device) const { impl->open(device); }
const char* Trelk::getDeviceName() const { return impl->getDeviceName(); }

// After a successful reset, the session's remembered voltages, currents, LED intensity and bit
// depth return to their defaults; a hard reset also clears the stored waveform.
TeensyStatus Trelk::reset(ResetType type) const { return impl->reset(type); }
std::tuple<int, int, int> Trelk::getFirmwareVersion() const { return impl->getFirmwareVersion(); }

float Trelk::setVoltage(DacChannel channel, float volts) const { return impl->setVoltage(channel, volts); }
float Trelk::getSetVoltage(DacChannel channel) const { return impl->getSetVoltage(channel); }
void Trelk::setVoltageWaveform(const std::vector<float>& volts) const { impl->setVoltageWaveform(volts); }
std::vector<float> Trelk::getVoltageWaveform() const { return impl->getVoltageWaveform(); }

float Trelk::getMaxCurrent(AdcChannel channel) const { return impl->getMaxCurrent(channel); }
float Trelk::setCurrent(AdcChannel adcChannel, DacChannel dacChannel, float amps) const {
    return impl->setCurrent(adcChannel, dacChannel, amps);
}
float Trelk::getSetCurrent(AdcChannel channel) const { return impl->getSetCurrent(channel); }

void Trelk::setLedIntensity(std::uint8_t intensity) const { impl->setLedIntensity(intensity); }
std::uint8_t Trelk::getLedIntensity() const { return impl->getLedIntensity(); }
void Trelk::setBitDepth(BitDepth depth) const { impl->setBitDepth(depth); }
BitDepth Trelk::getBitDepth() const { return impl->getBitDepth(); }

float Trelk::readVoltage(AdcChannel channel) const { return impl->readVoltage(channel); }
float Trelk::readCurrent(AdcChannel channel) const { return impl->readCurrent(channel); }

std::vector<float> Trelk::acquireWaveform(DacChannel output, AdcChannel input, float interval_s) const {
    return impl->acquireWaveform(output, input, interval_s);
}
std::vector<float> Trelk::acquireTransientResponse(DacChannel output, AdcChannel input, float interval_s,
                                                   float stepVolts) const {
    return impl->acquireTransientResponse(output, input, interval_s, stepVolts);
}

void Trelk::sendVorixEvents(const std::vector<vorix::VorixInputEvent>& events) const {
    impl->sendVorixEvents(events);
}
void Trelk::requestEvents(float duration_s) const { impl->requestEvents(duration_s); }
// Zero-initialised, so any entry the session does not write reads as 0.
std::array<std::uint32_t, NUM_C2FS> Trelk::readC2fOutput(float duration_s) const {
    std::array<std::uint32_t, NUM_C2FS> counts{};
    impl->readC2fOutput(duration_s, counts);
    return counts;
}
std::vector<VorixOutputEvent> Trelk::readEvents() const { return impl->readEvents(); }
// The reference stays valid only as long as this Trelk does.
EventQueue& Trelk::eventQueue() const { return impl->eventQueue(); }

std::uint32_t Trelk::getTeensySN() const { return impl->getTeensySN(); }

}  // namespace trelk
