// nyop_customized.cpp - class CustomizedOp.
#include "defines.h"

namespace nystream {

void defineCustomizedOp(py::module_& nyop) { (void)nyop; }

}  // namespace nystream
