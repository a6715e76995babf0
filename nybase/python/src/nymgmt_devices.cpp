// nymgmt_devices.cpp - the five device functions of nymgmt.
#include "defines.h"

namespace nystream {

void defineNymgmtDevices(py::module_& nymgmt) { (void)nymgmt; }

}  // namespace nystream
