#pragma once
// What pickle and copy do with the bound classes. Without a reduction of their own, protocols 0
// and 1 (and a direct __reduce__) fall back to a path that makes pybind11 abort the interpreter.
// Each class therefore defines __reduce_ex__ and __reduce__ (both ignore the protocol):
//   - enumeration members reduce to getattr(class, name), so unpickling and copying give back the
//     member itself;
//   - every other class refuses with TypeError, as it always did for protocols 2 and above: the
//     event classes are handed over as they are (their fields are what to keep), the others own
//     a resource (a device, a thread).
// Each takes `self` as its bound type, so an object whose __init__ never ran is refused as well.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace trelk_bindings {

// `enumType` is a class made by pybind11::enum_.
inline void pickleByName(pybind11::handle enumType) {
    namespace py = pybind11;
    const auto reduce = [](const py::object& self, const py::args&) {
        const py::int_ value(self);  // through __int__, which refuses a member never initialised
        const py::object type = py::type::of(self);
        const py::object name = self.attr("name");
        if (type.attr("__members__").contains(name)) {
            return py::make_tuple(py::module_::import("builtins").attr("getattr"), py::make_tuple(type, name));
        }
        // A value without a name (made from an int outside the members) is made again from it.
        return py::make_tuple(type, py::make_tuple(value));
    };
    const auto cls = py::reinterpret_borrow<py::object>(enumType);
    cls.attr("__reduce_ex__") = py::cpp_function(reduce, py::name("__reduce_ex__"), py::is_method(cls));
    cls.attr("__reduce__") = py::cpp_function(reduce, py::name("__reduce__"), py::is_method(cls));
}

// Sets both reductions of `cls`, a class bound for T.
template <typename T, typename Reduce>
void setReductions(pybind11::handle cls, Reduce reduce) {
    namespace py = pybind11;
    const auto type = py::reinterpret_borrow<py::object>(cls);
    type.attr("__reduce_ex__") = py::cpp_function(reduce, py::name("__reduce_ex__"), py::is_method(type));
    type.attr("__reduce__") = py::cpp_function(reduce, py::name("__reduce__"), py::is_method(type));
}

template <typename T>
void refusePickling(pybind11::handle cls, const char* why) {
    namespace py = pybind11;
    const std::string message = "cannot pickle or copy '" + std::string(py::str(cls.attr("__module__"))) + "." +
                                std::string(py::str(cls.attr("__qualname__"))) + "' object: " + why;
    setReductions<T>(cls, [message](const T&, const py::args&) -> py::object { throw py::type_error(message); });
}

}  // namespace trelk_bindings
