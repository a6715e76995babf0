// op_fused_ops.h - the twelve fused pre-processing operators.
//
// Each class is a FusedOp built from its own description (records in upload
// order, property table, buffer-size rule), given in the class's source file
// op_fused_<chain>.cpp, which also registers the class under its op key.
#pragma once

#include "op/op_fused_base.h"

namespace nyvex {
namespace nyop {

// 100: NV12 resize to RGB; no intermediate buffer.
class FusionYuvResize2RgbNormTensorOp : public FusedOp {
public:
    FusionYuvResize2RgbNormTensorOp();
};

// 101: NV12 colour conversion, resize.
class FusionYuvCvtColorResizeNormTensorOp : public FusedOp {
public:
    FusionYuvCvtColorResizeNormTensorOp();
};

// 102: NV12 resize, colour conversion, crop of the resize output.
class FusionYuvResizeCvtColorCropNormTensorOp : public FusedOp {
public:
    FusionYuvResizeCvtColorCropNormTensorOp();
};

// 103: NV12 crop of the input, colour conversion, resize.
class FusionYuvCropCvtColorResizeNormTensorOp : public FusedOp {
public:
    FusionYuvCropCvtColorResizeNormTensorOp();
};

// 104: NV12 colour conversion, resize, crop of the resize output.
class FusionYuvCvtColorResizeCropNormTensorOp : public FusedOp {
public:
    FusionYuvCvtColorResizeCropNormTensorOp();
};

// 105: NV12 colour conversion, letterbox.
class FusionYuvCvtColorLetterboxNormTensorOp : public FusedOp {
public:
    FusionYuvCvtColorLetterboxNormTensorOp();
};

// 106: NV12 letterbox, conversion to RGB.
class FusionYuvLetterbox2RgbNormTensorOp : public FusedOp {
public:
    FusionYuvLetterbox2RgbNormTensorOp();
};

// 107: RGB colour conversion only.
class FusionRgbCvtColorNormTensorOp : public FusedOp {
public:
    FusionRgbCvtColorNormTensorOp();
};

// 108: RGB resize, colour conversion.
class FusionRgbResizeCvtColorNormTensorOp : public FusedOp {
public:
    FusionRgbResizeCvtColorNormTensorOp();
};

// 109: RGB resize, colour conversion, crop of the resize output.
class FusionRgbResizeCvtColorCropNormTensorOp : public FusedOp {
public:
    FusionRgbResizeCvtColorCropNormTensorOp();
};

// 110: RGB crop of the input, resize, colour conversion.
class FusionRgbCropResizeCvtColorNormTensorOp : public FusedOp {
public:
    FusionRgbCropResizeCvtColorNormTensorOp();
};

// 111: RGB letterbox, colour conversion.
class FusionRgbLetterbox2CvtcolorNormTensorOp : public FusedOp {
public:
    FusionRgbLetterbox2CvtcolorNormTensorOp();
};

}  // namespace nyop
}  // namespace nyvex
