#pragma once
// Bound objects whose __init__ never ran (made by `Cls.__new__(Cls)`, or by unpickling code that
// does the same) have no C++ object behind them. Left to itself pybind11 hands such an object to a
// method as freshly allocated, never constructed memory: a Trelk method then follows garbage
// pointers and the interpreter dies, an enumeration reads a random value. A type named in
// TRELK_INITIALISED_ONLY is instead refused, wherever it is taken as an argument (self included),
// with a TypeError that says why.
//
// Every translation unit that binds functions taking one of these types must include this header
// before any such binding, so that all of them use the same caster.
#include <pybind11/pybind11.h>

#include <string>

namespace trelk_bindings {

template <typename T>
class InitialisedOnlyCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        if (this->typeinfo != nullptr && src && PyObject_TypeCheck(src.ptr(), this->typeinfo->type)) {
            auto* inst = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
            const auto vh = inst->get_value_and_holder(this->typeinfo, /*throw_if_missing=*/false);
            if (vh.inst != nullptr && vh.value_ptr() == nullptr) {
                throw pybind11::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                                           " object was never initialised (its __init__ did not run), so it "
                                           "cannot be used; make one the ordinary way");
            }
        }
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

}  // namespace trelk_bindings

#define TRELK_INITIALISED_ONLY(T)                                                                    \
    namespace pybind11::detail {                                                                   \
    template <>                                                                                    \
    class type_caster<T> : public trelk_bindings::InitialisedOnlyCaster<T> {};                      \
    }
