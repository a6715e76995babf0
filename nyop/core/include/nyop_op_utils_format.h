// nyop_op_utils_format.h - translations between the public image enumerations
// of the op library and the codes the device kernels' records carry.
#pragma once

#include "nyop_def.h"

namespace nyvex {
namespace nyop {

// Public image format -> kernel tile format (0 NV12, 1 I420, 2 interleaved
// three-channel, 3 planar three-channel); -1 (with a warning) if none.
int convertImageFormat2XIimgFormat(int imageFormat);
// Kernel tile format -> public image format (BGR reads back as RGB); -1 if none.
int convertXIimgFormat2ImageFormat(int xiImgFormat);
// Public resize type -> kernel interpolation filter id; -1 if none.
int convertResizeType2ImgInterpolate(int resizeType);
// Kernel interpolation filter id -> public resize type; -1 if none.
int convertImgInterpolate2ResizeType(int interpolate);
// True when the conversion code turns an image of format `input` into `output`.
bool validateColorCvtType(nyopColorCvtCode code, nyopImageType input, nyopImageType output);

}  // namespace nyop
}  // namespace nyvex
