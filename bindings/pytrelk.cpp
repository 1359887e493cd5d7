// The pytrelk module: the board class, its enumerations and the chip event classes, as Python
// sees them.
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
// touches Python, so it is not held up.
//
// Hostile use is refused rather than allowed to crash: objects whose __init__ never ran
// (initialised_only.hpp), pickling and copying (pickling.hpp), paths with NUL bytes or that are not
// text (fs_path.hpp), and error messages that quote such paths (error_text.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/error_text.hpp"
#include "bindings/fast_path.hpp"
#include "bindings/fs_path.hpp"
#include "bindings/initialised_only.hpp"
#include "bindings/lab_entry.hpp"
#include "bindings/pickling.hpp"
#include "serial/wait_interrupt.hpp"
#include "trelk/constants.hpp"
#include "trelk/event_queue.hpp"
#include "trelk/protocol.hpp"
#include "trelk/trelk.hpp"
#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"


namespace py = pybind11;
using trelk_bindings::fastenOutputEventClass;
using trelk_bindings::FsPath;
using trelk_bindings::outputEventsToList;

using trelk::AdcChannel;
using trelk::BitDepth;
using trelk::CurrentRange;
using trelk::DacChannel;
using trelk::ResetType;
using trelk::TeensyStatus;
using trelk::Trelk;
using trelk::VorixOutputEvent;
using vorix::Vorix;
using vorix::VorixInputEvent;

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 12;
constexpr int kVersionPatch = 5;

// An object whose __init__ never ran is refused, and pickling and copying raise TypeError.
template <typename T>
void hardenClass(py::handle cls, const char* whyNotPickled) {
    trelk_bindings::refuseUninitialised<T>(cls);
    trelk_bindings::refusePickling<T>(cls, whyNotPickled);
}

// An enumeration member whose __init__ never ran is refused; members pickle by name.
template <typename E>
void hardenEnum(py::handle cls) {
    trelk_bindings::refuseUninitialised<E>(cls);
    trelk_bindings::pickleByName(cls);
}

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

    // ---- Vorix: a scope for the chip's flags, setting enumerations and encoders; never instantiated.
    py::class_<Vorix> vorixClass(m, "Vorix");
    vorixClass.def_property_readonly_static("SRE_VEN_VSI", [](const py::object&) { return Vorix::SRE_VEN_VSI; });
    vorixClass.def_property_readonly_static("WTA_VHEN_SI", [](const py::object&) { return Vorix::WTA_VHEN_SI; });
    vorixClass.def_property_readonly_static("ACN_ADPEN_ASI", [](const py::object&) { return Vorix::ACN_ADPEN_ASI; });
    vorixClass.def_property_readonly_static("ACN_DCEN_ASBI", [](const py::object&) { return Vorix::ACN_DCEN_ASBI; });
    vorixClass.def_property_readonly_static("ATN_DCEN_ASBI", [](const py::object&) { return Vorix::ATN_DCEN_ASBI; });
    vorixClass.def_property_readonly_static("ATN_ADPEN_ASI", [](const py::object&) { return Vorix::ATN_ADPEN_ASI; });
    vorixClass.def_property_readonly_static("ASN_DCEN_ASBI", [](const py::object&) { return Vorix::ASN_DCEN_ASBI; });

    py::enum_<Vorix::BiasAddress>(vorixClass, "BiasAddress")
        .value("BUFFER", Vorix::BiasAddress::BUFFER)
        .value("AHN_VPW_N", Vorix::BiasAddress::AHN_VPW_N)
        .value("ACN_VADPPTAU_N", Vorix::BiasAddress::ACN_VADPPTAU_N)
        .value("ACN_VADPWEIGHT_N", Vorix::BiasAddress::ACN_VADPWEIGHT_N)
        .value("ACN_VADPGAIN_N", Vorix::BiasAddress::ACN_VADPGAIN_N)
        .value("ACN_VADPTAU_P", Vorix::BiasAddress::ACN_VADPTAU_P)
        .value("ACN_VADPCASC_N", Vorix::BiasAddress::ACN_VADPCASC_N)
        .value("ACN_VREFR_N", Vorix::BiasAddress::ACN_VREFR_N)
        .value("ACN_VLEAK_N", Vorix::BiasAddress::ACN_VLEAK_N)
        .value("ACN_VGAIN_N", Vorix::BiasAddress::ACN_VGAIN_N)
        .value("ACN_VDC_P", Vorix::BiasAddress::ACN_VDC_P)
        .value("LDS_VTAU_P", Vorix::BiasAddress::LDS_VTAU_P)
        .value("LDS_VWEIGHT_P", Vorix::BiasAddress::LDS_VWEIGHT_P)
        .value("ATN_VADPPTAU_N", Vorix::BiasAddress::ATN_VADPPTAU_N)
        .value("ATN_VADPWEIGHT_N", Vorix::BiasAddress::ATN_VADPWEIGHT_N)
        .value("ATN_VADPGAIN_N", Vorix::BiasAddress::ATN_VADPGAIN_N)
        .value("ATN_VADPTAU_P", Vorix::BiasAddress::ATN_VADPTAU_P)
        .value("ATN_VADPCASC_N", Vorix::BiasAddress::ATN_VADPCASC_N)
        .value("ATN_VREFR_N", Vorix::BiasAddress::ATN_VREFR_N)
        .value("ATN_VCC_N", Vorix::BiasAddress::ATN_VCC_N)
        .value("ATN_VSPKTHR_P", Vorix::BiasAddress::ATN_VSPKTHR_P)
        .value("ATN_VLEAK_N", Vorix::BiasAddress::ATN_VLEAK_N)
        .value("ATN_VGAIN_N", Vorix::BiasAddress::ATN_VGAIN_N)
        .value("ATN_VDC_P", Vorix::BiasAddress::ATN_VDC_P)
        .value("DPI_VTAU_P", Vorix::BiasAddress::DPI_VTAU_P)
        .value("DPI_VWEIGHT_N", Vorix::BiasAddress::DPI_VWEIGHT_N)
        .value("DPI_VTHR_N", Vorix::BiasAddress::DPI_VTHR_N)
        .value("PEX_VTAU_N", Vorix::BiasAddress::PEX_VTAU_N)
        .value("ASN_VADPPTAU_N", Vorix::BiasAddress::ASN_VADPPTAU_N)
        .value("ASN_VADPWEIGHT_N", Vorix::BiasAddress::ASN_VADPWEIGHT_N)
        .value("ASN_VADPGAIN_N", Vorix::BiasAddress::ASN_VADPGAIN_N)
        .value("ASN_VADPTAU_P", Vorix::BiasAddress::ASN_VADPTAU_P)
        .value("ASN_VADPCASC_N", Vorix::BiasAddress::ASN_VADPCASC_N)
        .value("ASN_VCC_N", Vorix::BiasAddress::ASN_VCC_N)
        .value("ASN_VSPKTHR_P", Vorix::BiasAddress::ASN_VSPKTHR_P)
        .value("ASN_VLEAK_N", Vorix::BiasAddress::ASN_VLEAK_N)
        .value("ASN_VGAIN_N", Vorix::BiasAddress::ASN_VGAIN_N)
        .value("ASN_VDC_P", Vorix::BiasAddress::ASN_VDC_P)
        .value("DDI_VWEIGHT_N", Vorix::BiasAddress::DDI_VWEIGHT_N)
        .value("DDI_VTHR_N", Vorix::BiasAddress::DDI_VTHR_N)
        .value("DDI_VTAU_P", Vorix::BiasAddress::DDI_VTAU_P)
        .value("HHN_VBUF_N", Vorix::BiasAddress::HHN_VBUF_N)
        .value("HHN_VAHPSAT_N", Vorix::BiasAddress::HHN_VAHPSAT_N)
        .value("HHN_VCAREST2_N", Vorix::BiasAddress::HHN_VCAREST2_N)
        .value("HHN_VCABUF_N", Vorix::BiasAddress::HHN_VCABUF_N)
        .value("HHN_VCAREST_N", Vorix::BiasAddress::HHN_VCAREST_N)
        .value("HHN_VCAIN_P", Vorix::BiasAddress::HHN_VCAIN_P)
        .value("HHN_VKDSAT_N", Vorix::BiasAddress::HHN_VKDSAT_N)
        .value("HHN_VPUWIDTH_N", Vorix::BiasAddress::HHN_VPUWIDTH_N)
        .value("HHN_VKDTAU_N", Vorix::BiasAddress::HHN_VKDTAU_N)
        .value("HHN_VTHRES_N", Vorix::BiasAddress::HHN_VTHRES_N)
        .value("HHN_VNASAT_N", Vorix::BiasAddress::HHN_VNASAT_N)
        .value("HHN_VDC_P", Vorix::BiasAddress::HHN_VDC_P)
        .value("HHN_VELEAK_N", Vorix::BiasAddress::HHN_VELEAK_N)
        .value("HHN_VNATAU_N", Vorix::BiasAddress::HHN_VNATAU_N)
        .value("HHN_VGLEAK_N", Vorix::BiasAddress::HHN_VGLEAK_N)
        .value("HHN_VPADBIAS_N", Vorix::BiasAddress::HHN_VPADBIAS_N)
        .value("HHN_VPUTHRES_N", Vorix::BiasAddress::HHN_VPUTHRES_N)
        .value("SFP_VB_N", Vorix::BiasAddress::SFP_VB_N)
        .value("DVS_REFR_P", Vorix::BiasAddress::DVS_REFR_P)
        .value("DVS_OFF_N", Vorix::BiasAddress::DVS_OFF_N)
        .value("DVS_ON_N", Vorix::BiasAddress::DVS_ON_N)
        .value("DVS_DIFF_N", Vorix::BiasAddress::DVS_DIFF_N)
        .value("DVS_SF_P", Vorix::BiasAddress::DVS_SF_P)
        .value("DVS_CAS_N", Vorix::BiasAddress::DVS_CAS_N)
        .value("DVS_PR_P", Vorix::BiasAddress::DVS_PR_P)
        .value("RR_BIAS_P", Vorix::BiasAddress::RR_BIAS_P)
        .value("C2F_HYS_P", Vorix::BiasAddress::C2F_HYS_P)
        .value("C2F_REF_L", Vorix::BiasAddress::C2F_REF_L)
        .value("C2F_REF_H", Vorix::BiasAddress::C2F_REF_H)
        .value("C2F_BIAS_P", Vorix::BiasAddress::C2F_BIAS_P)
        .value("C2F_PWLK_P", Vorix::BiasAddress::C2F_PWLK_P)
        .value("NTA_VB_N", Vorix::BiasAddress::NTA_VB_N)
        .value("CSR_VT_N", Vorix::BiasAddress::CSR_VT_N)
        .value("BAB_VB_N", Vorix::BiasAddress::BAB_VB_N)
        .value("FOD_VB_N", Vorix::BiasAddress::FOD_VB_N)
        .value("FOI_VB_N", Vorix::BiasAddress::FOI_VB_N)
        .value("NDP_VB_N", Vorix::BiasAddress::NDP_VB_N)
        .value("NSF_VB_N", Vorix::BiasAddress::NSF_VB_N)
        .value("SOS_VB2_N", Vorix::BiasAddress::SOS_VB2_N)
        .value("PDP_VB_P", Vorix::BiasAddress::PDP_VB_P)
        .value("PSF_VB_P", Vorix::BiasAddress::PSF_VB_P)
        .value("PTA_VB_P", Vorix::BiasAddress::PTA_VB_P)
        .value("SOS_VB1_N", Vorix::BiasAddress::SOS_VB1_N)
        .value("SRE_VB1_N", Vorix::BiasAddress::SRE_VB1_N)
        .value("SRE_VB2_N", Vorix::BiasAddress::SRE_VB2_N)
        .value("WRT_VB_N", Vorix::BiasAddress::WRT_VB_N)
        .value("WTA_VB_N", Vorix::BiasAddress::WTA_VB_N)
        .value("WTA_VEX_N", Vorix::BiasAddress::WTA_VEX_N)
        .value("WTA_VINH_N", Vorix::BiasAddress::WTA_VINH_N)
        .value("WTA_VGAIN_P", Vorix::BiasAddress::WTA_VGAIN_P);

    py::enum_<Vorix::BiasGenMasterCurrent>(vorixClass, "BiasGenMasterCurrent")
        .value("I60pA", Vorix::BiasGenMasterCurrent::I60pA)
        .value("I460pA", Vorix::BiasGenMasterCurrent::I460pA)
        .value("I3_8nA", Vorix::BiasGenMasterCurrent::I3_8nA)
        .value("I30nA", Vorix::BiasGenMasterCurrent::I30nA)
        .value("I240nA", Vorix::BiasGenMasterCurrent::I240nA);

    py::enum_<Vorix::BiasType>(vorixClass, "BiasType")
        .value("P", Vorix::BiasType::P)
        .value("N", Vorix::BiasType::N);

    py::enum_<Vorix::SynapseSelect>(vorixClass, "SynapseSelect")
        .value("NoneSelected", Vorix::SynapseSelect::NoneSelected)
        .value("LDS", Vorix::SynapseSelect::LDS)
        .value("DPI", Vorix::SynapseSelect::DPI)
        .value("DDI", Vorix::SynapseSelect::DDI);

    py::enum_<Vorix::CurrentOutputSelect>(vorixClass, "CurrentOutputSelect")
        .value("SelectLine0", Vorix::CurrentOutputSelect::SelectLine0)
        .value("SelectLine1", Vorix::CurrentOutputSelect::SelectLine1)
        .value("SelectLine2", Vorix::CurrentOutputSelect::SelectLine2)
        .value("SelectLine3", Vorix::CurrentOutputSelect::SelectLine3)
        .value("SelectLine4", Vorix::CurrentOutputSelect::SelectLine4)
        .value("SelectLine5", Vorix::CurrentOutputSelect::SelectLine5)
        .value("SelectLine6", Vorix::CurrentOutputSelect::SelectLine6);

    py::enum_<Vorix::VoltageOutputSelect>(vorixClass, "VoltageOutputSelect")
        .value("NoneSelected", Vorix::VoltageOutputSelect::NoneSelected)
        .value("SelectLine0", Vorix::VoltageOutputSelect::SelectLine0)
        .value("SelectLine1", Vorix::VoltageOutputSelect::SelectLine1)
        .value("SelectLine2", Vorix::VoltageOutputSelect::SelectLine2);

    py::enum_<Vorix::VoltageInputSelect>(vorixClass, "VoltageInputSelect")
        .value("NoneSelected", Vorix::VoltageInputSelect::NoneSelected)
        .value("SelectLine0", Vorix::VoltageInputSelect::SelectLine0)
        .value("SelectLine1", Vorix::VoltageInputSelect::SelectLine1)
        .value("SelectLine2", Vorix::VoltageInputSelect::SelectLine2);

    // ---- The board's enumerations, in module scope; members stay inside their enumeration
    // because DacChannel and AdcChannel share names.
    py::enum_<CurrentRange>(m, "CurrentRange")
        .value("High", CurrentRange::High)
        .value("Low", CurrentRange::Low);

    py::enum_<ResetType>(m, "ResetType")
        .value("Soft", ResetType::Soft)
        .value("Hard", ResetType::Hard);

    py::enum_<DacChannel>(m, "DacChannel")
        .value("AIN0", DacChannel::AIN0)
        .value("AIN1", DacChannel::AIN1)
        .value("AIN2", DacChannel::AIN2)
        .value("AIN3", DacChannel::AIN3)
        .value("AIN4", DacChannel::AIN4)
        .value("AIN5", DacChannel::AIN5)
        .value("AIN6", DacChannel::AIN6)
        .value("AIN7", DacChannel::AIN7)
        .value("AIN8", DacChannel::AIN8)
        .value("AIN9", DacChannel::AIN9)
        .value("AIN10", DacChannel::AIN10)
        .value("AIN11", DacChannel::AIN11)
        .value("AIN12", DacChannel::AIN12)
        .value("AIN13", DacChannel::AIN13)
        .value("AIN14", DacChannel::AIN14)
        .value("AIN15", DacChannel::AIN15)
        .value("GO23", DacChannel::GO23)
        .value("GO22", DacChannel::GO22)
        .value("GO5", DacChannel::GO5)
        .value("GO3", DacChannel::GO3)
        .value("GO2", DacChannel::GO2)
        .value("GO4", DacChannel::GO4)
        .value("GO1", DacChannel::GO1)
        .value("GO0", DacChannel::GO0)
        .value("DAC1", DacChannel::DAC1)
        .value("DAC2", DacChannel::DAC2)
        .value("DAC3", DacChannel::DAC3)
        .value("DAC4", DacChannel::DAC4)
        .value("PLUG", DacChannel::PLUG)
        .value("GO21", DacChannel::GO21)
        .value("GO20", DacChannel::GO20)
        .value("TP", DacChannel::TP);

    py::enum_<AdcChannel>(m, "AdcChannel")
        .value("AOUT0", AdcChannel::AOUT0)
        .value("AOUT1", AdcChannel::AOUT1)
        .value("AOUT2", AdcChannel::AOUT2)
        .value("AOUT3", AdcChannel::AOUT3)
        .value("AOUT4", AdcChannel::AOUT4)
        .value("AOUT5", AdcChannel::AOUT5)
        .value("AOUT6", AdcChannel::AOUT6)
        .value("AOUT7", AdcChannel::AOUT7)
        .value("AOUT8", AdcChannel::AOUT8)
        .value("AOUT9", AdcChannel::AOUT9)
        .value("AOUT10", AdcChannel::AOUT10)
        .value("AOUT11", AdcChannel::AOUT11)
        .value("AOUT12", AdcChannel::AOUT12)
        .value("AOUT13", AdcChannel::AOUT13)
        .value("AOUT14", AdcChannel::AOUT14)
        .value("AOUT15", AdcChannel::AOUT15)
        .value("GO0_P", AdcChannel::GO0_P)
        .value("GO0_N", AdcChannel::GO0_N)
        .value("GO2_P", AdcChannel::GO2_P)
        .value("GO2_N", AdcChannel::GO2_N)
        .value("GO23", AdcChannel::GO23)
        .value("GO22", AdcChannel::GO22)
        .value("GO5", AdcChannel::GO5)
        .value("GO3", AdcChannel::GO3)
        .value("NCVDD1", AdcChannel::NCVDD1)
        .value("PLUG", AdcChannel::PLUG)
        .value("NCVDD3", AdcChannel::NCVDD3)
        .value("NCVDD2", AdcChannel::NCVDD2)
        .value("NCVDD5", AdcChannel::NCVDD5)
        .value("NCVDD4", AdcChannel::NCVDD4)
        .value("GO21_N", AdcChannel::GO21_N)
        .value("GO20_N", AdcChannel::GO20_N);

    py::enum_<BitDepth>(m, "BitDepth")
        .value("BitDepth10", BitDepth::BitDepth10)
        .value("BitDepth12", BitDepth::BitDepth12);

    py::enum_<TeensyStatus>(m, "TeensyStatus")
        .value("Success", TeensyStatus::Success)
        .value("HardResetFailed", TeensyStatus::HardResetFailed)
        .value("IncorrectCurrentSwitchRange", TeensyStatus::IncorrectCurrentSwitchRange)
        .value("CurrentCannotBeSet", TeensyStatus::CurrentCannotBeSet)
        .value("CurrentOutsideSearchRange", TeensyStatus::CurrentOutsideSearchRange)
        .value("UnknownCommand", TeensyStatus::UnknownCommand)
        .value("AerHandshakeFailed", TeensyStatus::AerHandshakeFailed)
        .value("HardResetImminent", TeensyStatus::HardResetImminent)
        .value("HardResetNotSupported", TeensyStatus::HardResetNotSupported)
        .value("InvalidBitDepth", TeensyStatus::InvalidBitDepth);

    hardenEnum<CurrentRange>(m.attr("CurrentRange"));
    hardenEnum<ResetType>(m.attr("ResetType"));
    hardenEnum<DacChannel>(m.attr("DacChannel"));
    hardenEnum<AdcChannel>(m.attr("AdcChannel"));
    hardenEnum<BitDepth>(m.attr("BitDepth"));
    hardenEnum<TeensyStatus>(m.attr("TeensyStatus"));
    hardenEnum<Vorix::BiasAddress>(vorixClass.attr("BiasAddress"));
    hardenEnum<Vorix::BiasGenMasterCurrent>(vorixClass.attr("BiasGenMasterCurrent"));
    hardenEnum<Vorix::BiasType>(vorixClass.attr("BiasType"));
    hardenEnum<Vorix::SynapseSelect>(vorixClass.attr("SynapseSelect"));
    hardenEnum<Vorix::CurrentOutputSelect>(vorixClass.attr("CurrentOutputSelect"));
    hardenEnum<Vorix::VoltageOutputSelect>(vorixClass.attr("VoltageOutputSelect"));
    hardenEnum<Vorix::VoltageInputSelect>(vorixClass.attr("VoltageInputSelect"));
    hardenClass<Vorix>(vorixClass, "the class is a namespace and has no instances");

    // ---- Chip events. The generators come after VorixInputEvent so their signatures name it.
    py::class_<VorixInputEvent> inputEventClass(m, "VorixInputEvent");
    inputEventClass
        .def(py::init<std::uint32_t>())
        .def_property_readonly("event", [](const VorixInputEvent& event) { return static_cast<std::uint32_t>(event); });
    hardenClass<VorixInputEvent>(inputEventClass, "keep its word (.event) instead");

    vorixClass
        .def_static("generate_biasgen_event", &Vorix::generateBiasGenEvent,
                    "Generate a biasgen event suitable for passing to send_vorix_event().")
        .def_static("generate_aerc_event", &Vorix::generateAercEvent,
                    "Generate an AER control event suitable for passing to send_vorix_event().")
        .def_static("generate_pulse_event", &Vorix::generatePulseEvent,
                    "Generate a pulse event suitable for passing to send_vorix_event().");

    py::class_<VorixOutputEvent> outputEventClass(m, "VorixOutputEvent");
    outputEventClass
        .def(py::init<std::uint32_t, std::uint32_t>())
        .def_readwrite("timestamp", &VorixOutputEvent::timestamp)
        .def_readwrite("address", &VorixOutputEvent::address)
        .def("as_tuple", [](const VorixOutputEvent& event) { return std::make_pair(event.timestamp, event.address); });
    fastenOutputEventClass(outputEventClass);
    hardenClass<VorixOutputEvent>(outputEventClass, "keep its fields (.as_tuple()) instead");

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
                // The events leave the queue only once their list is built: a MemoryError loses none.
                // The copy they are built from keeps its storage for the next call (up to a
                // million events), so a script that polls does not allocate and fault it in anew.
                // Taken out while in use: building the list may run a finaliser that reads events.
                thread_local std::vector<VorixOutputEvent> spare;
                constexpr std::size_t kKeptEvents = std::size_t{1} << 20;
                trelk::EventQueue& queue = board.eventQueue();
                trelk::EventQueue::Peek peek;
                peek.events = std::move(spare);
                queue.peekAll(peek);
                py::list events = outputEventsToList(peek.events);
                queue.commit(peek);
                if (peek.events.capacity() <= kKeptEvents) spare = std::move(peek.events);
                return events;
            },
            "Return VorixOutputEvents read from a queue which is filled in the background once "
            "request_events() has been called.\n"
            "The timestamps in VorixOutputEvents are in units of 1.024 milliseconds.")
        .def("get_teensy_sn", &Trelk::getTeensySN, "Return the Teensy's serial number.");

    trelk_bindings::registerLabModule(m);
}
