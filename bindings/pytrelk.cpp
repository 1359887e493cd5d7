// The pytrelk module: the board class, its enumerations and the chip event classes, as Python
// sees them. This file holds the module and the board class; the chip's scope and event classes
// are in vorix_bindings.cpp and the board's enumerations in board_enums.cpp (module_parts.hpp).
//
// Everything is registered in a fixed order so that each type exists before the first signature
// that names it (the generated signatures then read "pytrelk.DacChannel" rather than a C++ type).
// No argument is named, so every call is positional only; conversions are pybind11's own, which
// refuse an int for an enumeration and a float or an out-of-range int for an unsigned integer.
// The interpreter lock is held through every call, as scripts written for this module expect
// (calls from several threads are serialised without locks of their own). What that costs: while
// one call waits, no other Python thread of the process runs at all, nor does a signal handler or
// a KeyboardInterrupt (except in open()'s wait for a device another process holds, which a
// KeyboardInterrupt ends); a command waits up to its time-out (seconds) when the board does not
// answer, and a hard reset holds every thread for about ten seconds. The receive thread never
// touches Python, so it is not held up. One exception: read_events lets go of the lock while it
// waits for another reader of the same board's events (a lab-layer thread, which copies without
// the lock), since that reader may need the lock to finish.
//
// Hostile use is refused rather than allowed to crash (the helpers in support/python/, which
// pytrelk_virtual shares): objects whose __init__ never ran (initialised_only.hpp), pickling and
// copying (pickling.hpp), paths with NUL bytes or that are not text (fs_path.hpp), and error
// messages that quote such paths (error_text.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/fast_path.hpp"
#include "bindings/lab_entry.hpp"
#include "bindings/module_parts.hpp"
#include "support/python/error_text.hpp"
#include "support/python/fs_path.hpp"
#include "support/wait_interrupt.hpp"
#include "trelk/constants.hpp"
#include "trelk/event_queue.hpp"
#include "trelk/protocol.hpp"
#include "trelk/trelk.hpp"
#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"

namespace py = pybind11;
using trelk_bindings::FsPath;
using trelk_bindings::hardenClass;
using trelk_bindings::outputEventsToList;

using trelk::Trelk;
using trelk::VorixOutputEvent;
using vorix::Vorix;

namespace {

// The version comes from the file VERSION, through the build (CMakeLists.txt).
constexpr int kVersionMajor = TRELK_VERSION_MAJOR;
constexpr int kVersionMinor = TRELK_VERSION_MINOR;
constexpr int kVersionPatch = TRELK_VERSION_PATCH;

// open() takes the path's bytes whole: cut at a NUL, "/dev/ttyBOARD\0/dev/ttyACM0" would open
// another device than the one named, and any message about it would stop at the NUL.
void openDevice(const Trelk& board, const FsPath& device) {
    if (device.bytes.find('\0') != std::string::npos) {
        throw std::invalid_argument("device path " + trelk_bindings::quotedForMessage(device.bytes) +
                                    " contains a NUL byte; pass the path without it");
    }
    board.open(device.bytes);
}

}  // namespace

PYBIND11_MODULE(pytrelk, m) {
    // Enumerations and classes carry no docstring of their own; only functions do.
    py::options options;
    options.disable_enum_members_docstring();
    trelk_bindings::registerReadableErrorText();
    // A wait for a device that another process holds has no end of its own: let Ctrl-C end it.
    // Only the thread that holds the interpreter lock (the caller of open()) may look at signals.
    trelk::setWaitInterruptCheck([] {
        if (PyGILState_Check() != 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    });

    m.doc() = "Interface to VORIX class-chip via Teensy based TRELK.";

    m.def("get_version", []() { return std::make_tuple(kVersionMajor, kVersionMinor, kVersionPatch); });

    py::class_<Vorix> vorixClass = trelk_bindings::bindVorixScope(m);
    trelk_bindings::bindBoardEnums(m);
    trelk_bindings::bindChipEvents(m, vorixClass);

    // ---- The board.
    py::class_<Trelk> trelkClass(m, "Trelk");
    hardenClass<Trelk>(trelkClass, "it owns an open board device and its receive thread; open a new Trelk on the "
                                   "device instead");
    trelkClass
        .def_property_readonly_static("teensy_ref_voltage_V",
                                      [](const py::object&) { return trelk::TEENSY_REF_VOLTAGE_V; })
        .def_property_readonly_static("max_settable_voltage_V",
                                      [](const py::object&) { return Trelk::MaxSettableVoltage_V; })
        .def_property_readonly_static("min_acquire_waveform_interval_12bit_s",
                                      [](const py::object&) { return trelk::MIN_WAVEFORM_DELAY_12BIT_S; })
        .def_property_readonly_static("min_acquire_waveform_interval_10bit_s",
                                      [](const py::object&) { return trelk::MIN_WAVEFORM_DELAY_10BIT_S; })
        .def_property_readonly_static("min_acquire_transient_response_interval_12bit_s",
                                      [](const py::object&) { return trelk::MIN_TRANS_RESP_DELAY_12BIT_S; })
        .def_property_readonly_static("min_acquire_transient_response_interval_10bit_s",
                                      [](const py::object&) { return trelk::MIN_TRANS_RESP_DELAY_10BIT_S; })
        .def(py::init<>())
        .def_property("debug", &Trelk::getDebug, &Trelk::setDebug)
        .def("open", &openDevice,
             "Open communication with the Teensy on the TRELK board via the named device, on Linux typically "
             "/dev/ttyACM0.\n"
             "Calling open twice is a no-op if the same device is requested, and an error if a different "
             "device is requested.\n"
             "Errors in open() are reported by throwing a RuntimeError.")
        .def("get_device_name", [](const Trelk& board) { return FsPath::orNone(board.getDeviceName()); },
             "Return the name of the device that was opened.")
        .def("reset", &Trelk::reset,
             "Resets the (Teensy,) VORIX chip, DACs and current sensors (and blinks the LEDs).\n"
             "If ResetType.Soft is specified, the Teensy is not reset. If ResetType.Hard is specified, the "
             "Teensy is reset. This takes several seconds to execute.\n"
             "Returns a TeensyStatus which can be Success, HardResetFailed, or, on v0.3 boards, "
             "HardResetNotSupported.")
        .def("get_firmware_version", &Trelk::getFirmwareVersion,
             "Return a three-element tuple comprising major, minor, and patch version of the Teensy firmware, "
             "or (-1, -1, -1) if the version cannot be ascertained.\n")
        .def("set_voltage", &Trelk::setVoltage,
             "Set the voltage, given in Volts, on the given DacChannel. The maximum is given by "
             "max_settable_voltage_V.\n"
             "Returns the voltage, in Volts, that was set.")
        .def("get_set_voltage", &Trelk::getSetVoltage,
             "Returns what was written using set_voltage(). Does not read from the board.")
        .def("set_voltage_waveform", &Trelk::setVoltageWaveform,
             "Sets the waveform to apply in request_readings() and acquire_transient_response() by specifying "
             "a list of voltages, given in Volts.")
        .def("get_voltage_waveform", &Trelk::getVoltageWaveform,
             "Returns the waveform written using set_voltage_waveform(). Does not read from the board.")
        .def("get_max_current", &Trelk::getMaxCurrent,
             "Returns the maximum current, in Amps, that can be set for the given AdcChannel.")
        .def("set_current", &Trelk::setCurrent,
             "Set the current, given in Amps, on the given AdcChannel.\n"
             "The valid range depends on the channel, and for GO23, GO22, GO21_N and GO20_N on the state of "
             "the switches. Even within this range, it may not be possible to set the requested current, in "
             "which case a RuntimeError exception will be thrown. Callers should be prepared to catch such "
             "exceptions.\n"
             "Returns the current, in Amps, that was set.")
        .def("get_set_current", &Trelk::getSetCurrent,
             "Returns what was written using set_current(). Does not read from the board.")
        .def("set_led_intensity", &Trelk::setLedIntensity,
             "Set the intensity of the stimulus LED to a value in the range 0 to 255.")
        .def("get_led_intensity", &Trelk::getLedIntensity,
             "Returns what was set using set_led_intensity(). Does not read from the board.")
        .def("set_bit_depth", &Trelk::setBitDepth,
             "Set number of bits used for ADC conversions.\n"
             "Can be BitDepth.BitDepth10 or BitDepth.BitDepth12 (default).")
        .def("get_bit_depth", &Trelk::getBitDepth,
             "Returns the value set by set_bit_depth(). Does not read from the board.")
        .def("read_voltage", &Trelk::readVoltage,
             "Read one particular voltage AdcChannel. The return value is in Volts.")
        .def("read_current", &Trelk::readCurrent,
             "Read one particular current AdcChannel. The return value is in Amps.")
        .def("acquire_waveform", &Trelk::acquireWaveform,
             "Acquires a number of samples from the specified AdcChannel.\n"
             "Applies the values set using set_voltage_waveform() to the DacChannel given by the first "
             "argument and records samples from the AdcChannel given by the second argument at intervals "
             "given in seconds by the third argument.\n"
             "The results returned are in Volts or Amps, depending on the AdcChannel chosen.")
        .def("acquire_transient_response", &Trelk::acquireTransientResponse,
             "Acquires a number of samples from the specified AdcChannel after applying a voltage step.\n"
             "Applies the values set using set_voltage_waveform() to the DacChannel given by the first "
             "argument and records samples from the AdcChannel given by the second argument at intervals "
             "given in seconds by the third argument.\n"
             "The first sample comes from before the voltage given by the fourth argument is applied; "
             "subsequent samples from subsequent time intervals.\n"
             "The results returned are in Volts or Amps, depending on the AdcChannel chosen.")
        .def("send_vorix_events", &Trelk::sendVorixEvents,
             "Send a list of VorixInputEvent prepared by one of the Vorix.generate_*_event() functions to the "
             "VORIX chip.")
        .def("request_events", &Trelk::requestEvents,
             "Enable events to be read using read_events().\n"
             "Events are received for the duration specified in seconds by the argument.")
        .def("read_c2f_output", &Trelk::readC2fOutput,
             "Read all of the C2F values over a duration specified in seconds by the argument.")
        .def(
            "read_events",
            [](const Trelk& board) -> py::typing::List<VorixOutputEvent> {
                // One take, whole: the events are copied, their list built and only then are they
                // removed, all under one hold of the queue's readers, so no other reader (a thread
                // calling read_events or trelk.events) hands any of them out too, and a MemoryError
                // loses none. Waiting for another reader's hold, this thread lets go of the
                // interpreter: that reader may need it to finish (a finaliser run while its list is
                // built). A finaliser on this thread that reads events meanwhile gets a RuntimeError.
                // The copy keeps its storage for the next call (up to a million events), so a script
                // that polls does not allocate and fault it in anew; it is taken out while in use.
                thread_local std::vector<VorixOutputEvent> spare;
                constexpr std::size_t kKeptEvents = std::size_t{1} << 20;
                trelk::EventQueue& queue = board.eventQueue();
                trelk::EventQueue::Reader reader(queue, std::try_to_lock);
                if (!reader.owns()) {
                    // Counted, so that the board is not released under this wait.
                    trelk_bindings::CallUnderWay underWay(board);
                    py::gil_scoped_release release;
                    reader.lock();
                }
                trelk::EventQueue::Peek peek;
                peek.events = std::move(spare);
                queue.peekAll(reader, peek);
                py::list events = outputEventsToList(peek.events);
                queue.commit(reader, peek);
                if (peek.events.capacity() <= kKeptEvents) spare = std::move(peek.events);
                return events;
            },
            "Return VorixOutputEvents read from a queue which is filled in the background once "
            "request_events() has been called.\n"
            "The timestamps in VorixOutputEvents are in units of 1.024 milliseconds.")
        .def("get_teensy_sn", &Trelk::getTeensySN, "Return the Teensy's serial number.");

    trelk_bindings::registerLabModule(m);
}
