// nymgmt_dies.cpp - die functions.
#include "defines.h"

namespace nystream {

void defineNymgmtDies(py::module_& nymgmt) { (void)nymgmt; }

}  // namespace nystream
