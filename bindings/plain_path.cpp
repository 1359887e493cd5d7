// Chip output events into Python the ordinary pybind11 way (see fast_path.hpp), for builds
// configured with -DTRELK_PYTHON_FAST_PATH=OFF.
#include "bindings/fast_path.hpp"

namespace trelk_bindings {

pybind11::list outputEventsToList(const std::vector<trelk::VorixOutputEvent>& events) {
    pybind11::list result(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) result[i] = pybind11::cast(events[i]);
    return result;
}

void fastenOutputEventClass(pybind11::handle) {}

bool eventFastPath() noexcept { return false; }

}  // namespace trelk_bindings
