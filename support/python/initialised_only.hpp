#pragma once
// Bound objects whose __init__ never ran (made by `Cls.__new__(Cls)`, or by unpickling code that
// does the same) have no C++ object behind them. Left to itself pybind11 hands such an object to a
// function as freshly allocated, never constructed memory: a Trelk method then follows garbage
// pointers and the interpreter dies, an enumeration reads a random value.
//
// pybind11 makes that memory through the class's `operator_new` hook, which it uses for nothing
// else. refuseUninitialised<T>() sets the hook to a function that raises TypeError instead, so
// every function of any translation unit or module that takes a T (self included) refuses such an
// object, with a message that says why.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <typeinfo>

// The hook lives in pybind11's internal type record, whose layout this pin fixes.
static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 13,
              "initialised_only.hpp relies on pybind11 2.13's internal type record; check it against this release");

namespace trelk_bindings {

template <typename T>
struct UninitialisedRefusal {
    static inline std::string typeName;
    static void* operatorNew(std::size_t) {
        throw pybind11::type_error(typeName +
                                   " object was never initialised (its __init__ did not run), so it cannot be "
                                   "used; make one the ordinary way");
    }
};

// `cls` is the class bound for T, registered already.
template <typename T>
void refuseUninitialised(pybind11::handle cls) {
    pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(T));
    if (info == nullptr || reinterpret_cast<PyObject*>(info->type) != cls.ptr() || info->operator_new != nullptr) {
        pybind11::pybind11_fail("refuseUninitialised: the class is not bound for this type, or has an operator new");
    }
    UninitialisedRefusal<T>::typeName =
        std::string(pybind11::str(cls.attr("__module__"))) + "." + std::string(pybind11::str(cls.attr("__qualname__")));
    info->operator_new = &UninitialisedRefusal<T>::operatorNew;
}

}  // namespace trelk_bindings
