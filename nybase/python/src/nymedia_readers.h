// nymedia_readers.h - the media submodule's file readers: the Python classes
// over the plain readers of nybase/python/readers.
#pragma once

#include "defines.h"

namespace nystream {

// H264Reader and JpegReader; defineNymediaDecoder registers them after the
// decoder functions.
void defineH264JpegReaders(py::module_& nymedia);

// YUVReader; defineNymediaEncoder registers it last.
void defineYUVReader(py::module_& nymedia);

}  // namespace nystream
