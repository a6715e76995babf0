// nyrt_core_def.h - shape record of the runtime.
#pragma once

#include "nybase.h"

namespace nyvex {
namespace nyrt {

// A copy of one nybaseShape (ndims and all six dimensions).
struct nyrtShape : public nybaseShape {
    nyrtShape() : nybaseShape{} {}
    nyrtShape(const nybaseShape& shape) : nybaseShape(shape) {}  // NOLINT: implicit, a plain copy
};

}  // namespace nyrt
}  // namespace nyvex
