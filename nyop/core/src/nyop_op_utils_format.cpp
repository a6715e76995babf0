// nyop_op_utils_format.cpp - image format, interpolation and colour-conversion
// mappings shared by the crop and batch crop-resize operators and the one-shot calls.
#include "nyop_op_utils_format.h"

#include <cstddef>

#include "nybase.h"

namespace nyvex {
namespace nyop {

namespace {

struct CodePair {
    int publicValue;
    // One row pairing a public enum value with the kernel's number. The lookups scan in table
    // order and stop at the first match, so a column is only safe to search if its values are
    // unique. That is why kFormatToKernel, whose kernel column repeats 2 and 3, has the separate
    // table kKernelToFormat for the way back.
    int kernelValue;
};

// Public resize type <-> kernel interpolation filter id.
constexpr CodePair kInterpolation[] = {
    {nyopRESIZE_BILINEAR_PILLOW, 0x1001}, {nyopRESIZE_BILINEAR_CV, 0x2000},
    {nyopRESIZE_LANCZOS_PILLOW, 0x1003},  {nyopRESIZE_LANCZOS_CV, 0x2001},
    {nyopRESIZE_BOX_PILLOW, 0x1000},      {nyopRESIZE_BICUBIC_PILLOW, 0x1002},
};

// Public image format -> kernel tile format (many to one).
constexpr CodePair kFormatToKernel[] = {
    {nyopIMG_YUV_NV12, 0},   {nyopIMG_YUV_I420, 1}, {nyopIMG_RGB_PLANAR, 3},
    {nyopIMG_BGR_PLANAR, 3}, {nyopIMG_RGB888, 2},   {nyopIMG_BGR888, 2},
};

// Kernel tile format -> public image format (BGR formats come back as RGB).
constexpr CodePair kKernelToFormat[] = {
    {nyopIMG_YUV_NV12, 0}, {nyopIMG_YUV_I420, 1}, {nyopIMG_RGB888, 2}, {nyopIMG_RGB_PLANAR, 3},
};

// One admitted colour conversion: the code plus the exact input and output image types it accepts.
// validateColorCvtType admits a triple only when all three fields match a single row.
struct CvtPair {
    int code;
    int input;
    int output;
};

// Every admitted (code, input, output) combination except COLOR_NO_CHANGE.
constexpr CvtPair kCvtPairs[] = {
    {nyopCOLOR_YUV2RGB_NV12, nyopIMG_YUV_NV12, nyopIMG_RGB_PLANAR},
    {nyopCOLOR_YUV2BGR_NV12, nyopIMG_YUV_NV12, nyopIMG_BGR_PLANAR},
    {nyopCOLOR_BGR2RGB, nyopIMG_BGR_PLANAR, nyopIMG_RGB_PLANAR},
    {nyopCOLOR_RGB2BGR, nyopIMG_RGB_PLANAR, nyopIMG_BGR_PLANAR},
    {nyopCOLOR_BGR2RGB_INTERLEAVE2PLANAR, nyopIMG_BGR888, nyopIMG_RGB_PLANAR},
    {nyopCOLOR_RGB2BGR_INTERLEAVE2PLANAR, nyopIMG_RGB888, nyopIMG_BGR_PLANAR},
    {nyopCOLOR_BGR2BGR_INTERLEAVE2PLANAR, nyopIMG_BGR888, nyopIMG_BGR_PLANAR},
    {nyopCOLOR_RGB2RGB_INTERLEAVE2PLANAR, nyopIMG_RGB888, nyopIMG_RGB_PLANAR},
    {nyopCOLOR_YUV2GRAY_NV12, nyopIMG_YUV_NV12, nyopIMG_GRAY},
    {nyopCOLOR_BGR2GRAY_INTERLEAVE, nyopIMG_BGR888, nyopIMG_GRAY},
    {nyopCOLOR_BGR2GRAY_PLANAR, nyopIMG_BGR_PLANAR, nyopIMG_GRAY},
    {nyopCOLOR_RGB2GRAY_INTERLEAVE, nyopIMG_RGB888, nyopIMG_GRAY},
    {nyopCOLOR_RGB2GRAY_PLANAR, nyopIMG_RGB_PLANAR, nyopIMG_GRAY},
    {nyopCOLOR_RGB2YUV_NV12_PLANAR, nyopIMG_RGB_PLANAR, nyopIMG_YUV_NV12},
    {nyopCOLOR_BGR2YUV_NV12_PLANAR, nyopIMG_BGR_PLANAR, nyopIMG_YUV_NV12},
};

// Linear scan that returns the kernel value of the first row whose public value matches, or -1
// when none does. Every kernel value in the tables is non-negative, so -1 cannot be mistaken for a
// hit. For example, nyopRESIZE_LANCZOS_CV in kInterpolation gives 0x2001.
template <size_t N>
int lookupKernel(const CodePair (&table)[N], int publicValue) {
    for (const CodePair& p : table) {
        if (p.publicValue == publicValue) return p.kernelValue;
    }
    return -1;
}

// Reverse scan, again first match wins. With kKernelToFormat, 3 gives nyopIMG_RGB_PLANAR, so
// nyopIMG_BGR_PLANAR goes to 3 and comes back as RGB planar.
template <size_t N>
int lookupPublic(const CodePair (&table)[N], int kernelValue) {
    for (const CodePair& p : table) {
        if (p.kernelValue == kernelValue) return p.publicValue;
    }
    return -1;
}

}  // namespace

// The mapping is many to one: nyopIMG_RGB888 and nyopIMG_BGR888 both give 2. A format with no row,
// such as nyopIMG_GRAY, is logged as a warning and yields -1, which callers must test for.
int convertImageFormat2XIimgFormat(int imageFormat) {
    int code = lookupKernel(kFormatToKernel, imageFormat);
    if (code < 0) {
        nybaseLogMessage(nybaseLC_OP, nybaseLL_WARN, __func__, __FILE__, __LINE__,
                         "image format %d is not expected.", imageFormat);
    }
    return code;
}

// Only kernel codes 0 to 3 map back, for example 2 to nyopIMG_RGB888. Any other code logs a
// warning and returns -1.
int convertXIimgFormat2ImageFormat(int xiImgFormat) {
    int format = lookupPublic(kKernelToFormat, xiImgFormat);
    if (format < 0) {
        nybaseLogMessage(nybaseLC_OP, nybaseLL_WARN, __func__, __FILE__, __LINE__,
                         "image format %d is not expected.", xiImgFormat);
    }
    return format;
}

// Both columns of kInterpolation are unique, so this function and its inverse share one table and
// round-trip exactly.
int convertResizeType2ImgInterpolate(int resizeType) {
    int code = lookupKernel(kInterpolation, resizeType);
    if (code < 0) {
        nybaseLogMessage(nybaseLC_OP, nybaseLL_WARN, __func__, __FILE__, __LINE__,
                         "no corresponding interpolate method found for resize type %d.", resizeType);
    }
    return code;
}

int convertImgInterpolate2ResizeType(int interpolate) {
    int type = lookupPublic(kInterpolation, interpolate);
    if (type < 0) {
        nybaseLogMessage(nybaseLC_OP, nybaseLL_WARN, __func__, __FILE__, __LINE__,
                         "no corresponding resize type found for interpolate method %d.", interpolate);
    }
    return type;
}

// The code is range-checked first, so a value outside the enum is logged as an error. A code
// inside the enum but paired with the wrong types fails without a log. For example,
// nyopCOLOR_BGR2RGB with BGR_PLANAR to RGB_PLANAR is admitted, but with BGR888 as input it is not,
// because that combination belongs to nyopCOLOR_BGR2RGB_INTERLEAVE2PLANAR.
bool validateColorCvtType(nyopColorCvtCode code, nyopImageType input, nyopImageType output) {
    const int c = static_cast<int>(code);
    if (c < 0 || c >= nyopCOLOR_CVT_CODE_BUTT) {
        nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, __func__, __FILE__, __LINE__,
                         "color cvt code %d is not supported.", c);
        return false;
    }
    // NO_CHANGE has no table row: it admits any format, as long as input and output are the same.
    if (c == nyopCOLOR_NO_CHANGE) return input == output;
    for (const CvtPair& p : kCvtPairs) {
        if (p.code == c && p.input == static_cast<int>(input) && p.output == static_cast<int>(output)) {
            return true;
        }
    }
    return false;
}

}  // namespace nyop
}  // namespace nyvex
