// The pytrelk module: the board class, its enumerations and the chip event classes, as Python
// sees them.
//
// Everything is registered in a fixed order so that each type exists before the first signature
// that names it (the generated signatures then read "pytrelk.DacChannel" rather than a C++ type).
// No argument is named, so every call is positional only; conversions are pybind11's own, which
// refuse an int for an enumeration and a float or an out-of-range int for an unsigned integer.
// The interpreter lock is held through every call: the receive thread never touches Python, so
// holding it costs nothing but concurrency that one board could not use anyway.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <vector>

#include "bindings/lab_entry.hpp"
#include "trelk/constants.hpp"
#include "trelk/event_queue.hpp"
#include "trelk/protocol.hpp"
#include "trelk/trelk.hpp"
#include "trelk/vorix_output_event.hpp"
#include "vorix/vorix.hpp"

namespace py = pybind11;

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

// ---- VorixOutputEvent: the hot path of chip output into Python.
//
// read_events hands over whole bursts of chip output (thousands of events per call), and a script
// then reads the fields of every event, so both are kept off pybind11's generic paths (a type
// lookup, a registry entry and a heap record per event; argument vectors and overload matching per
// field read). What a script sees does not change: same class, same members, same docstrings and
// errors. Everything here leans on pybind11's instance layout, which the exact pin on 2.13.6 keeps
// fixed.

using py::detail::instance;

// Set once at import; the module lives as long as the interpreter.
PyTypeObject* outputEventType = nullptr;
destructor pybindDealloc = nullptr;  // pybind11's own tp_dealloc for the class
PyObject* timestampField = nullptr;  // the two field descriptors, told apart by identity
PyObject* addressField = nullptr;

// An instance made by read_events keeps its record inside itself, in the holder storage of
// pybind11's simple layout, which is left unused because nothing separate needs holding: the
// record costs no allocation and is freed with the object.
static_assert(sizeof(VorixOutputEvent) <= sizeof(void*) * py::detail::instance_simple_holder_in_ptrs());
static_assert(alignof(VorixOutputEvent) <= alignof(void*));

void* inlineRecordStorage(instance* inst) { return &inst->simple_value_holder[1]; }

bool holdsInlineRecord(instance* inst) {
    return inst->simple_layout && inst->simple_value_holder[0] == inlineRecordStorage(inst);
}

// The record of an instance of exactly this class, or null when pybind11 should handle the access
// (a subclass, which may have another layout, or an instance whose __init__ never ran).
VorixOutputEvent* recordOf(PyObject* obj) {
    if (obj == nullptr || Py_TYPE(obj) != outputEventType) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<instance*>(obj);
    return inst->simple_layout ? static_cast<VorixOutputEvent*>(inst->simple_value_holder[0]) : nullptr;
}

py::list outputEventsToList(const std::vector<VorixOutputEvent>& events) {
    PyTypeObject* type = outputEventType;
    auto result = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(events.size())));
    if (!result) {
        throw py::error_already_set();
    }
    Py_ssize_t index = 0;
    for (const VorixOutputEvent& event : events) {
        // What tp_alloc does for this class (checked at import), minus its indirections; zeroing
        // leaves weakrefs empty and every flag of the instance false.
        void* memory = PyObject_Malloc(sizeof(instance));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        std::memset(memory, 0, sizeof(instance));
        PyObject* self = PyObject_Init(static_cast<PyObject*>(memory), type);
        // The list owns the instance from here on, so a failure on a later one frees it with the list.
        PyList_SET_ITEM(result.ptr(), index++, self);
        auto* inst = reinterpret_cast<instance*>(self);
        inst->simple_layout = true;
        // No holder owns the record (owned and holder_constructed stay false): the instance's own
        // storage does, and outputEventDealloc knows it.
        inst->simple_value_holder[0] = new (inlineRecordStorage(inst)) VorixOutputEvent(event);
        // Marked registered without an entry in pybind11's registry (the same trick pybind11 plays
        // while it constructs a value in place), so that a second __init__ call is ignored, as on
        // any other instance, instead of replacing the record. Nothing looks such an instance up by
        // its C++ address, and outputEventDealloc never hands it to pybind11 to deregister.
        inst->simple_instance_registered = true;
    }
    return result;
}

// tp_dealloc of the class. Instances that read_events made have nothing for pybind11 to destroy,
// so they skip its per-instance type lookup and error-state save; any other instance (constructed
// from Python, or of a subclass) goes through pybind11 as usual.
void outputEventDealloc(PyObject* self) {
    auto* inst = reinterpret_cast<instance*>(self);
    if (!holdsInlineRecord(inst)) {
        pybindDealloc(self);
        return;
    }
    PyTypeObject* type = Py_TYPE(self);
    if (inst->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    if (inst->has_patients) {
        py::detail::clear_patients(self);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// The field a descriptor stands for; null for any other instance of the descriptor type.
std::uint32_t VorixOutputEvent::* fieldOf(PyObject* descr) {
    if (descr == timestampField) {
        return &VorixOutputEvent::timestamp;
    }
    if (descr == addressField) {
        return &VorixOutputEvent::address;
    }
    return nullptr;
}

// The field properties stay properties with pybind11's getter and setter (so introspection, the
// stub and help() read as before), but reading or writing an int on an instance of the class
// itself takes these C slots instead. Anything else (a bool, a numpy integer, a value out of range,
// deletion, another type) falls through to the property and so to pybind11, with its conversions
// and its TypeError.
PyObject* fieldGet(PyObject* descr, PyObject* obj, PyObject* type) {
    VorixOutputEvent* record = recordOf(obj);
    std::uint32_t VorixOutputEvent::*field = fieldOf(descr);
    if (record != nullptr && field != nullptr) {
        return PyLong_FromUnsignedLong(record->*field);
    }
    return PyProperty_Type.tp_descr_get(descr, obj, type);
}

int fieldSet(PyObject* descr, PyObject* obj, PyObject* value) {
    VorixOutputEvent* record = recordOf(obj);
    std::uint32_t VorixOutputEvent::*field = fieldOf(descr);
    if (value != nullptr && PyLong_CheckExact(value) && record != nullptr && field != nullptr) {
        const unsigned long v = PyLong_AsUnsignedLong(value);
        if (v <= std::numeric_limits<std::uint32_t>::max()) {
            record->*field = static_cast<std::uint32_t>(v);
            return 0;
        }
        PyErr_Clear();  // negative or too large: pybind11 raises its TypeError below
    }
    return PyProperty_Type.tp_descr_set(descr, obj, value);
}

// Replaces the read-write property `name` of the class by one of the same getter, setter and
// docstring whose type carries the C slots above; it keeps its place in the class's members.
PyObject* fastenField(py::handle cls, py::handle fieldPropertyType, const char* name) {
    py::object old = cls.attr("__dict__")[name];
    py::object field = fieldPropertyType(old.attr("fget"), old.attr("fset"), py::none(), old.attr("__doc__"));
    // A property subclass keeps its docstring in the instance (the class's own __doc__ shadows it).
    field.attr("__doc__") = old.attr("__doc__");
    py::setattr(cls, name, field);
    return field.ptr();  // the class holds the reference
}

void fastenOutputEventClass(py::handle cls) {
    outputEventType = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // read_events allocates instances the way tp_alloc would for exactly this kind of class.
    if (outputEventType->tp_basicsize != static_cast<Py_ssize_t>(sizeof(instance)) ||
        outputEventType->tp_itemsize != 0 || PyType_HasFeature(outputEventType, Py_TPFLAGS_HAVE_GC) ||
        outputEventType->tp_alloc != PyType_GenericAlloc || outputEventType->tp_free != PyObject_Free) {
        py::pybind11_fail("VorixOutputEvent: instance layout is not pybind11's plain one");
    }
    pybindDealloc = outputEventType->tp_dealloc;
    outputEventType->tp_dealloc = outputEventDealloc;

    py::dict ns;
    ns["__module__"] = "pytrelk";
    ns["__qualname__"] = "field_property";
    py::object fieldPropertyType = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "field_property", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))), ns);
    // Set after creation: a class statement can only inherit property's slots or route them
    // through Python-level __get__/__set__.
    auto* fieldType = reinterpret_cast<PyTypeObject*>(fieldPropertyType.ptr());
    fieldType->tp_descr_get = fieldGet;
    fieldType->tp_descr_set = fieldSet;
    PyType_Modified(fieldType);

    timestampField = fastenField(cls, fieldPropertyType, "timestamp");
    addressField = fastenField(cls, fieldPropertyType, "address");
}

}  // namespace

PYBIND11_MODULE(pytrelk, m) {
    // Enumerations and classes carry no docstring of their own; only functions do.
    py::options options;
    options.disable_enum_members_docstring();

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

    // ---- Chip events. The generators come after VorixInputEvent so their signatures name it.
    py::class_<VorixInputEvent>(m, "VorixInputEvent")
        .def(py::init<std::uint32_t>())
        .def_property_readonly("event", [](const VorixInputEvent& event) { return static_cast<std::uint32_t>(event); });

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

    // ---- The board.
    py::class_<Trelk> trelkClass(m, "Trelk");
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
        .def("open", &Trelk::open,
             "Open communication with the Teensy on the TRELK board via the named device, on Linux typically "
             "/dev/ttyACM0.\n"
             "Calling open twice is a no-op if the same device is requested, and an error if a different "
             "device is requested.\n"
             "Errors in open() are reported by throwing a RuntimeError.")
        .def("get_device_name", &Trelk::getDeviceName, "Return the name of the device that was opened.")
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
