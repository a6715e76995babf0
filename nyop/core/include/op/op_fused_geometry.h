// op_fused_geometry.h - pure size and geometry rules of the fused
// pre-processing operators (keys 100 to 111).
//
// Nothing here touches an op or the device: the letterbox geometry shared by
// the three letterbox operators, the intermediate-buffer size rule, the byte
// sizes of NV12 and RGB input images, and the output size and shape that a
// tensor type implies. Sizes that may exceed 32 bits are computed in 64 bits;
// the caller decides what to do with a size that does not fit.
#pragma once

#include <cstdint>

namespace nyvex {
namespace nyop {
namespace fused {

// Result of one letterbox computation.
struct LetterboxGeometry {
    int32_t unpadWidth = 0;   // scaled image size, borders excluded
    int32_t unpadHeight = 0;
    uint32_t edgeTop = 0;
    uint32_t edgeBottom = 0;
    uint32_t edgeLeft = 0;
    uint32_t edgeRight = 0;
    uint8_t paddingFlag = 0;  // 0 when the output size equals the input size
    uint64_t paddedWidth = 0;   // unpadWidth + left + right
    uint64_t paddedHeight = 0;  // unpadHeight + top + bottom
    uint64_t bufferSize = 0;    // intermediate buffer of the padded image
};

// Scales an input of inWidth x inHeight into outWidth x outHeight with the
// aspect ratio kept (never above 1.0 when scaleup is false) and centres it
// between borders; an odd margin puts the extra row at the bottom and the
// extra column at the right. Returns false, leaving *out untouched, when any
// of the four sizes is 0 or negative: the scale is then undefined.
bool letterboxGeometry(int32_t inWidth, int32_t inHeight, int32_t outWidth, int32_t outHeight, bool scaleup,
                       LetterboxGeometry* out);

// Bytes of a three-channel, one-byte-per-channel image whose pixel count is
// rounded up to a multiple of 64: ((width x height + 63) & ~63) x 3.
uint64_t threeChannelBufferBytes(uint64_t width, uint64_t height);

// Row and column rounding of the tensor layouts; the masks keep the low 16 bits.
uint32_t align8(uint32_t x);   // (x + 7) & 0xFFF8
uint32_t align16(uint32_t x);  // (x + 15) & 0xFFF0

// Tensor width and height as the tensor type lays them out: A8 for types 1
// and 3, A16 for 2 and 4, unchanged for any other type.
void tensorDims(int32_t tensorType, uint32_t width, uint32_t height, uint32_t* tensorWidth,
                uint32_t* tensorHeight);
// Whether the tensor layout keeps width and height whole: the 16-bit masks
// cut a side above kMaxAlign8Side (types 1 and 3) or kMaxAlign16Side (types
// 2 and 4); other types keep any size.
constexpr uint32_t kMaxAlign8Side = 65528;
constexpr uint32_t kMaxAlign16Side = 65520;
bool tensorDimsFit(int32_t tensorType, uint32_t width, uint32_t height);
// Output bytes for a tensor type: 4 bytes per element for the uint8 layouts
// and unknown types, 8 for the fp16 layouts (1 and 2: x4, 3 and 4: x8,
// others: width x height x 4 without rounding).
uint64_t tensorOutputBytes(int32_t tensorType, uint32_t width, uint32_t height);

// NV12 input bytes, width x height x 3 / 2: the product taken as a wrapping
// int32 and halved with signed division (rounding toward zero).
uint32_t nv12InputBytesSigned(int32_t width, int32_t height);
// The same with the product and the halving in unsigned 32-bit arithmetic.
uint32_t nv12InputBytesUnsigned(uint32_t width, uint32_t height);
// Three-channel input bytes, width x height x 3 in unsigned 32-bit arithmetic.
uint32_t rgbInputBytes(uint32_t width, uint32_t height);

}  // namespace fused
}  // namespace nyop
}  // namespace nyvex
