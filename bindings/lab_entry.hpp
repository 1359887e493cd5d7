#pragma once
// The private submodule pytrelk._lab: what the lab layer (the `trelk` package) needs of a board
// session beyond pytrelk's fixed surface. It is registered in sys.modules only, so that
// `import pytrelk._lab` and `from pytrelk import _lab` find it while pytrelk's own contents stay
// exactly what they are.
#include <pybind11/pybind11.h>

namespace trelk {
class Trelk;
}

namespace trelk_bindings {

// Counts a call that lets go of the interpreter lock while it keeps using `board` (made and
// destroyed with the interpreter lock held): pytrelk._lab.detach refuses while any is under way,
// as it would free what that call is using.
class CallUnderWay {
public:
    explicit CallUnderWay(const trelk::Trelk& board);
    ~CallUnderWay();
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;

private:
    const trelk::Trelk* board_;
};

void registerLabModule(pybind11::module_& pytrelk);

}  // namespace trelk_bindings
