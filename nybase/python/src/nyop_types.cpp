// nyop_types.cpp - op library enumerations, records, constants and version.
#include "defines.h"

namespace nystream {

void defineNyopTypes(py::module_& nyop) { (void)nyop; }

}  // namespace nystream
