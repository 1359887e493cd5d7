// The board's identity and its resets, soft and hard (the hard one closes the link while the board
// restarts and reopens it under the machine-wide reset lock).
#include <mutex>

#include "serial/mpmutex.hpp"
#include "trelk/session_parts.hpp"

namespace trelk {

// ================================================================================================
// Identity

std::tuple<int, int, int> TrelkImpl::getFirmwareVersion() {
    PktP2tGetFirmwareVersion request{headerFor<PktP2tGetFirmwareVersion>(P2tPktType::GetFirmwareVersion)};
    try {
        const Reply reply = exchange(request, ReplyKind::FirmwareVersion, scaled(GetFirmwareVersionTimeout));
        const auto& version = std::get<PktT2pFirmwareVersion>(reply);
        return {version.major, version.minor, version.patch};
    } catch (const TimedOut&) {
        // Silence is an answer here: (255, 255, 255). The line is left untrusted all the same.
        return {0xFF, 0xFF, 0xFF};
    }
}

std::uint32_t TrelkImpl::getTeensySN() {
    PktP2tGetTeensySN request{headerFor<PktP2tGetTeensySN>(P2tPktType::GetTeensySN)};
    return std::get<std::uint32_t>(exchange(request, ReplyKind::SerialNumber, scaled(GetTeensySNTimeout)));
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
    if (const TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(ResetTimeout)));
        status != TeensyStatus::Success) {
        _throwTeensyStatusError("softReset", status);
    }
    return TeensyStatus::Success;
}

TeensyStatus TrelkImpl::hardReset(PktP2tReset& request) {
    const std::uint32_t serialBefore = getTeensySN();

    // Held until the restarted board has told its serial number; every way out releases it. The
    // wait for it is bounded for each process that holds it in turn (a queue of other hard resets
    // is waited through), not in all.
    MultiProcessMutex resetLock(timing.hardResetLockName, timing.hardResetLockRetry);
    std::lock_guard<MultiProcessMutex> guard(resetLock);

    TeensyStatus status = statusOf(exchange(request, ReplyKind::Status, scaled(ResetTimeout)));
    switch (status) {
        case TeensyStatus::HardResetImminent:
            // The receive thread was told to stop by this status itself and ends after the bytes
            // it already holds; the wake-up only makes sure of it.
            stopReceiveThread();
            serial.close();
            pauseForRestart();
            // The board's streams and its clock did not survive the restart.
            outputQueue.boardRestarted();
            try {
                // Another process may have taken the device meanwhile, and may itself wait for
                // the reset lock held here: the wait for it is bounded. The path opened is the
                // absolute one; messages name the device as the caller gave it.
                serial.open(devicePath, deviceName, timing.reopenLockTimeout);
                startReceiveThread();
            } catch (const std::system_error& e) {
                serial.close();
                link.lost(e.code());
                throw;
            } catch (...) {
                serial.close();
                link.lost(std::make_error_code(std::errc::io_error));
                throw;
            }
            status = TeensyStatus::Success;
            break;
        case TeensyStatus::HardResetFailed:
        case TeensyStatus::HardResetNotSupported:
            break;
        case TeensyStatus::Success:
        case TeensyStatus::IncorrectCurrentSwitchRange:
        case TeensyStatus::CurrentCannotBeSet:
        case TeensyStatus::CurrentOutsideSearchRange:
        case TeensyStatus::UnknownCommand:
        case TeensyStatus::AerHandshakeFailed:
        case TeensyStatus::InvalidBitDepth:
        default:
            _throwTeensyStatusError("hardReset", status);
    }

    if (getTeensySN() != serialBefore) {
        // Another board answers on this path. Its receive thread must not outlive the link.
        stopReceiveThread();
        serial.close();
        link.lost(std::make_error_code(std::errc::io_error), " (another board answered after the hard reset)");
        _throwTeensyStatusError("hardReset", TeensyStatus::HardResetFailed);
    }
    return status;
}

}  // namespace trelk
