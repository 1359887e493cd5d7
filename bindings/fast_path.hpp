#pragma once
// How chip output events reach Python. read_events turns the queued records into a list of
// VorixOutputEvent objects, and scripts read their two fields for every event, so both are worth
// a fast path: fast_path.cpp builds the objects and serves the fields in C, leaning on pybind11's
// instance layout; plain_path.cpp does both the ordinary pybind11 way. The CMake option
// TRELK_PYTHON_FAST_PATH (default ON) picks one; a script sees the same either way.
#include <pybind11/pybind11.h>

#include <vector>

#include "trelk/vorix_output_event.hpp"

namespace trelk_bindings {

// A new list of new VorixOutputEvent objects, one per record, in order. The class must be
// registered (and, for the fast path, fastened) first.
pybind11::list outputEventsToList(const std::vector<trelk::VorixOutputEvent>& events);

// Called once, right after VorixOutputEvent and its members are registered.
void fastenOutputEventClass(pybind11::handle cls);

// Whether this build hands events over by the fast path. The plain path creates instances the way
// pybind11 does, which does not survive an allocation failure: only the fast path turns running out
// of memory into MemoryError.
bool eventFastPath() noexcept;

}  // namespace trelk_bindings
