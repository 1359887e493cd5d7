// The fast path of chip output into Python (see fast_path.hpp).
//
// read_events hands over whole bursts of chip output (thousands of events per call), and a script
// then reads the fields of every event, so both are kept off pybind11's generic paths (a type
// lookup, a registry entry and a heap record per event; argument vectors and overload matching per
// field read). What a script sees does not change: same class, same members, same docstrings and
// errors. Everything here leans on pybind11's instance layout, which the exact pin on 2.13.6 keeps
// fixed, and which the check below holds to that release.
#include "bindings/fast_path.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 13,
              "the output-event fast path relies on pybind11 2.13's instance layout; check it against this "
              "release, or configure with -DTRELK_PYTHON_FAST_PATH=OFF");

namespace trelk_bindings {

namespace py = pybind11;
using trelk::VorixOutputEvent;

namespace {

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

}  // namespace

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

namespace {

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
        // At least 64 bits everywhere: with a 32-bit long, PyLong_AsUnsignedLong's error value for
        // 2**32 and above would itself pass for the largest field value.
        const unsigned long long v = PyLong_AsUnsignedLongLong(value);
        static_assert(std::numeric_limits<unsigned long long>::max() > std::numeric_limits<std::uint32_t>::max());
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

}  // namespace

bool eventFastPath() noexcept { return true; }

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

}  // namespace trelk_bindings
