// nyop_functions.cpp - op creation, execution and attribute functions.
#include "defines.h"

namespace nystream {

void defineNyopOpFunctions(py::module_& nyop) { (void)nyop; }

}  // namespace nystream
