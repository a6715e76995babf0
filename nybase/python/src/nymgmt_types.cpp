// nymgmt_types.cpp - management enumerations, records, constants and library calls.
#include "defines.h"

namespace nystream {

void defineNymgmtTypes(py::module_& nymgmt) { (void)nymgmt; }

}  // namespace nystream
