// The chip's side of pytrelk: the Vorix scope (its flags, setting enumerations and event
// encoders; never instantiated) and the chip event classes.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "bindings/fast_path.hpp"
#include "bindings/module_parts.hpp"
#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"

namespace py = pybind11;
using trelk::VorixOutputEvent;
using vorix::Vorix;
using vorix::VorixInputEvent;

namespace trelk_bindings {

// Builds the Vorix class with its flags and nested enumerations and hands it back, so that
// bindChipEvents can add the event generators once VorixInputEvent is registered; the pytrelk
// module calls it before bindBoardEnums and bindChipEvents. Each enumeration is created with the
// Vorix class as its scope, so Python reaches it as pytrelk.Vorix.BiasAddress and so on, not as a
// module-level name.
py::class_<Vorix> bindVorixScope(py::module_& m) {
    // No py::init is defined for this class, so pybind11 refuses to construct it from Python; the
    // class serves only to hold the flags, enumerations and static generators.
    py::class_<Vorix> vorixClass(m, "Vorix");
    // Each flag is a static property with no setter, read through the class itself
    // (Vorix.SRE_VEN_VSI). The lambda's argument is the class object, which is ignored; the value
    // comes straight from the C++ constant.
    vorixClass.def_property_readonly_static("SRE_VEN_VSI", [](const py::object&) { return Vorix::SRE_VEN_VSI; });
    vorixClass.def_property_readonly_static("WTA_VHEN_SI", [](const py::object&) { return Vorix::WTA_VHEN_SI; });
    vorixClass.def_property_readonly_static("ACN_ADPEN_ASI", [](const py::object&) { return Vorix::ACN_ADPEN_ASI; });
    vorixClass.def_property_readonly_static("ACN_DCEN_ASBI", [](const py::object&) { return Vorix::ACN_DCEN_ASBI; });
    vorixClass.def_property_readonly_static("ATN_DCEN_ASBI", [](const py::object&) { return Vorix::ATN_DCEN_ASBI; });
    vorixClass.def_property_readonly_static("ATN_ADPEN_ASI", [](const py::object&) { return Vorix::ATN_ADPEN_ASI; });
    vorixClass.def_property_readonly_static("ASN_DCEN_ASBI", [](const py::object&) { return Vorix::ASN_DCEN_ASBI; });

    // No export_values() is called on this or the other enumerations, so members are reached only
    // through their enumeration (Vorix.BiasAddress.BUFFER), never as attributes of Vorix. Each
    // Python member name matches the C++ enumerator it maps to.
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

    // The Python names are the C++ enumerator names as they stand.
    py::enum_<Vorix::BiasGenMasterCurrent>(vorixClass, "BiasGenMasterCurrent")
        .value("I60pA", Vorix::BiasGenMasterCurrent::I60pA)
        .value("I460pA", Vorix::BiasGenMasterCurrent::I460pA)
        .value("I3_8nA", Vorix::BiasGenMasterCurrent::I3_8nA)
        .value("I30nA", Vorix::BiasGenMasterCurrent::I30nA)
        .value("I240nA", Vorix::BiasGenMasterCurrent::I240nA);

    // Only two members, P and N.
    py::enum_<Vorix::BiasType>(vorixClass, "BiasType")
        .value("P", Vorix::BiasType::P)
        .value("N", Vorix::BiasType::N);

    // SynapseSelect, VoltageOutputSelect and VoltageInputSelect each offer a NoneSelected member;
    // CurrentOutputSelect below does not, so one of its seven lines is always named.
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

    // The py::enum_ objects above were temporaries, so each enumeration's class is fetched back by
    // its attribute name on Vorix. A misspelt name here would raise AttributeError while the
    // module is imported. The hardening runs only after every enumeration exists.
    hardenEnum<Vorix::BiasAddress>(vorixClass.attr("BiasAddress"));
    hardenEnum<Vorix::BiasGenMasterCurrent>(vorixClass.attr("BiasGenMasterCurrent"));
    hardenEnum<Vorix::BiasType>(vorixClass.attr("BiasType"));
    hardenEnum<Vorix::SynapseSelect>(vorixClass.attr("SynapseSelect"));
    hardenEnum<Vorix::CurrentOutputSelect>(vorixClass.attr("CurrentOutputSelect"));
    hardenEnum<Vorix::VoltageOutputSelect>(vorixClass.attr("VoltageOutputSelect"));
    hardenEnum<Vorix::VoltageInputSelect>(vorixClass.attr("VoltageInputSelect"));
    // The text given here becomes the reason in the TypeError raised when a Vorix object is
    // pickled or copied.
    hardenClass<Vorix>(vorixClass, "the class is a namespace and has no instances");
    // The class_ returned wraps the same Python class, so static methods that bindChipEvents adds
    // to it appear on pytrelk.Vorix.
    return vorixClass;
}

// The generators come after VorixInputEvent so their signatures name it.
void bindChipEvents(py::module_& m, py::class_<Vorix>& vorixClass) {
    // An input event is built from one unsigned 32-bit word, and that word is all it holds as far
    // as Python can see.
    py::class_<VorixInputEvent> inputEventClass(m, "VorixInputEvent");
    // The event property turns the C++ object back into its word with a static_cast, so
    // VorixInputEvent(w).event gives w again; the property is read-only, so an existing event's
    // word cannot be changed in place.
    inputEventClass
        .def(py::init<std::uint32_t>())
        .def_property_readonly("event", [](const VorixInputEvent& event) { return static_cast<std::uint32_t>(event); });
    // Pickling and copying are refused; a script that needs to keep or rebuild an event stores
    // .event and passes it to VorixInputEvent again.
    hardenClass<VorixInputEvent>(inputEventClass, "keep its word (.event) instead");

    // The generators are static methods, called as Vorix.generate_*_event(...) with no instance,
    // which is the only way to call them since Vorix cannot be constructed.
    vorixClass
        .def_static("generate_biasgen_event", &Vorix::generateBiasGenEvent,
                    "Generate a biasgen event suitable for passing to send_vorix_event().")
        .def_static("generate_aerc_event", &Vorix::generateAercEvent,
                    "Generate an AER control event suitable for passing to send_vorix_event().")
        .def_static("generate_pulse_event", &Vorix::generatePulseEvent,
                    "Generate a pulse event suitable for passing to send_vorix_event().");

    // VorixOutputEvent is what read_events returns, one per event taken from the board's queue.
    py::class_<VorixOutputEvent> outputEventClass(m, "VorixOutputEvent");
    // Both fields are readable and writable from Python, and the constructor takes two unsigned
    // 32-bit values. as_tuple builds a C++ pair that pybind11 converts to a two-element Python
    // tuple, timestamp first and address second.
    outputEventClass
        .def(py::init<std::uint32_t, std::uint32_t>())
        .def_readwrite("timestamp", &VorixOutputEvent::timestamp)
        .def_readwrite("address", &VorixOutputEvent::address)
        .def("as_tuple", [](const VorixOutputEvent& event) { return std::make_pair(event.timestamp, event.address); });
    // Comes after the class and its members are defined so that it acts on the complete class. In
    // builds configured with TRELK_PYTHON_FAST_PATH=OFF this is the empty function from
    // plain_path.cpp, and outputEventsToList then casts each event one by one through pybind11.
    fastenOutputEventClass(outputEventClass);
    // Pickling and copying are refused here too; as_tuple gives a script plain values it can keep,
    // and VorixOutputEvent(timestamp, address) rebuilds an equivalent event from them.
    hardenClass<VorixOutputEvent>(outputEventClass, "keep its fields (.as_tuple()) instead");
}

}  // namespace trelk_bindings
