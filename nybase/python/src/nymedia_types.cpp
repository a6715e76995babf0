// nymedia_types.cpp - shared media types, constants and version calls.
#include "defines.h"

namespace nystream {

void defineNymediaTypes(py::module_& nymedia) { (void)nymedia; }

}  // namespace nystream
