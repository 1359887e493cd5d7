#pragma once
// The private submodule pytrelk._lab: what the lab layer (the `trelk` package) needs of a board
// session beyond pytrelk's fixed surface. It is registered in sys.modules only, so that
// `import pytrelk._lab` and `from pytrelk import _lab` find it while pytrelk's own contents stay
// exactly what they are.
#include <pybind11/pybind11.h>

namespace trelk_bindings {

void registerLabModule(pybind11::module_& pytrelk);

}  // namespace trelk_bindings
