// nymedia_decoder.cpp - decoder types and functions, H264Reader and JpegReader.
#include "defines.h"

namespace nystream {

void defineNymediaDecoder(py::module_& nymedia) { (void)nymedia; }

}  // namespace nystream
