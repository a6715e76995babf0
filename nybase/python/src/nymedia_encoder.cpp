// nymedia_encoder.cpp - encoder types and functions, YUVReader.
#include "defines.h"

namespace nystream {

void defineNymediaEncoder(py::module_& nymedia) { (void)nymedia; }

}  // namespace nystream
