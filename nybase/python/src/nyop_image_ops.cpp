// nyop_image_ops.cpp - one-shot image functions.
#include "defines.h"

namespace nystream {

void defineNyopImageOps(py::module_& nyop) { (void)nyop; }

}  // namespace nystream
