#pragma once
// The pieces pytrelk's module is assembled from, in the order the module registers them: each
// type must exist before the first signature that names it.
#include <pybind11/pybind11.h>

#include "support/python/initialised_only.hpp"
#include "support/python/pickling.hpp"
#include "vorix/vorix.hpp"

namespace trelk_bindings {

// An object whose __init__ never ran is refused, and pickling and copying raise TypeError.
template <typename T>
void hardenClass(pybind11::handle cls, const char* whyNotPickled) {
    refuseUninitialised<T>(cls);
    refusePickling<T>(cls, whyNotPickled);
}

// An enumeration member whose __init__ never ran is refused; members pickle by name.
template <typename E>
void hardenEnum(pybind11::handle cls) {
    refuseUninitialised<E>(cls);
    pickleByName(cls);
}

// The Vorix scope with its flags and setting enumerations (vorix_bindings.cpp).
pybind11::class_<vorix::Vorix> bindVorixScope(pybind11::module_& m);
// CurrentRange, ResetType, DacChannel, AdcChannel, BitDepth, TeensyStatus (board_enums.cpp).
void bindBoardEnums(pybind11::module_& m);
// VorixInputEvent, the Vorix event encoders, VorixOutputEvent (vorix_bindings.cpp).
void bindChipEvents(pybind11::module_& m, pybind11::class_<vorix::Vorix>& vorixClass);

}  // namespace trelk_bindings
