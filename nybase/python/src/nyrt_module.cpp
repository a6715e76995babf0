// nyrt_module.cpp - the runtime submodule: constants, version, graphs,
// streams and models.
#include "defines.h"

namespace nystream {

void defineNyrtModule(py::module_& top) {
    py::module_ nyrt = top.def_submodule("nyrt", "nyvex Accelerate Language.");
    (void)nyrt;
}

}  // namespace nystream
