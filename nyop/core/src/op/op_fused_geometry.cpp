// op_fused_geometry.cpp - pure size and geometry rules of the fused operators.
#include "op/op_fused_geometry.h"

#include <cmath>

namespace nyvex {
namespace nyop {
namespace fused {

bool letterboxGeometry(int32_t inWidth, int32_t inHeight, int32_t outWidth, int32_t outHeight, bool scaleup,
                       LetterboxGeometry* out) {
    // A null output or any side at or below zero returns false and leaves *out untouched.
    if (out == nullptr || inWidth <= 0 || inHeight <= 0 || outWidth <= 0 || outHeight <= 0) {
        return false;
    }
    LetterboxGeometry g;
    const double ratioW = static_cast<double>(outWidth) / static_cast<double>(inWidth);
    const double ratioH = static_cast<double>(outHeight) / static_cast<double>(inHeight);
    // The smaller ratio; the height ratio when both are equal.
    double ratio = (ratioW < ratioH) ? ratioW : ratioH;
    // Without scaleup, a ratio above 1 is capped, so a small input keeps its own size and is only
    // padded.
    if (!scaleup && ratio > 1.0) {
        ratio = 1.0;
    }
    // Padding is off only when the output size equals the input size exactly.
    g.paddingFlag = (outHeight == inHeight && outWidth == inWidth) ? 0 : 1;

    // Both products are at most the output size (plus rounding), so they fit in int32.
    g.unpadHeight = static_cast<int32_t>(std::round(static_cast<double>(inHeight) * ratio));
    g.unpadWidth = static_cast<int32_t>(std::round(static_cast<double>(inWidth) * ratio));

    const float marginH = static_cast<float>(static_cast<double>(outHeight - g.unpadHeight) / 2.0);
    const float marginW = static_cast<float>(static_cast<double>(outWidth - g.unpadWidth) / 2.0);
    // The shifts of -0.1 and +0.1 split an odd margin. A margin of 139.5 gives top
    // round(139.4)=139 and bottom round(139.6)=140, so the extra pixel goes to the bottom or
    // right.
    auto edge = [](float margin, double shift) {
        return static_cast<uint32_t>(static_cast<int64_t>(std::round(static_cast<double>(margin) + shift)));
    };
    g.edgeTop = edge(marginH, -0.1);
    g.edgeBottom = edge(marginH, 0.1);
    g.edgeLeft = edge(marginW, -0.1);
    g.edgeRight = edge(marginW, 0.1);

    g.paddedHeight = static_cast<uint64_t>(static_cast<uint32_t>(g.unpadHeight)) + g.edgeTop + g.edgeBottom;
    g.paddedWidth = static_cast<uint64_t>(static_cast<uint32_t>(g.unpadWidth)) + g.edgeLeft + g.edgeRight;
    // For the 1920x1080 example, the margins of 140 pad 640x360 to 640x640. That is 409600 pixels,
    // already a multiple of 64, so the buffer is 1228800 bytes.
    g.bufferSize = threeChannelBufferBytes(g.paddedWidth, g.paddedHeight);
    *out = g;
    return true;
}

uint64_t threeChannelBufferBytes(uint64_t width, uint64_t height) {
    // Widths and heights come from 32-bit fields, so the product fits in 64 bits.
    const uint64_t pixels = width * height;
    // The pixel count is rounded up to a multiple of 64, then times 3. For example, 100x100 gives
    // 10000, rounded to 10048, for 30144 bytes.
    return ((pixels + 63) & ~static_cast<uint64_t>(63)) * 3;
}

// For example, 13 becomes 20 masked with 0xFFF8, which is 16.
uint32_t align8(uint32_t x) { return (x + 7) & 0xFFF8u; }

uint32_t align16(uint32_t x) { return (x + 15) & 0xFFF0u; }

void tensorDims(int32_t tensorType, uint32_t width, uint32_t height, uint32_t* tensorWidth,
                uint32_t* tensorHeight) {
    // Types 1 and 3 align each side up to 8, and types 2 and 4 up to 16. Any other type keeps its
    // size.
    switch (tensorType) {
        case 1:  // TENSORIZATION_UINT8
        case 3:  // TENSORIZATION_FP16
            width = align8(width);
            height = align8(height);
            break;
        case 2:  // TENSORIZATION_UINT8_INTERLEAVE
        case 4:  // TENSORIZATION_FP16_INTERLEAVE
            width = align16(width);
            height = align16(height);
            break;
        default:
            break;
    }
    *tensorWidth = width;
    *tensorHeight = height;
}

bool tensorDimsFit(int32_t tensorType, uint32_t width, uint32_t height) {
    // Types other than 1 to 4 get no real per-side limit.
    uint32_t limit = UINT32_MAX;
    if (tensorType == 1 || tensorType == 3) limit = kMaxAlign8Side;
    if (tensorType == 2 || tensorType == 4) limit = kMaxAlign16Side;
    return width <= limit && height <= limit;
}

uint64_t tensorOutputBytes(int32_t tensorType, uint32_t width, uint32_t height) {
    uint32_t w = 0;
    uint32_t h = 0;
    tensorDims(tensorType, width, height, &w, &h);
    // Types 3 and 4 take 8 bytes per aligned pixel, and all others 4. For example, type 1 at
    // 100x50 aligns to 104x56, giving 23296 bytes.
    const uint64_t bytesPerElement = (tensorType == 3 || tensorType == 4) ? 8 : 4;
    return static_cast<uint64_t>(w) * h * bytesPerElement;
}

uint32_t nv12InputBytesSigned(int32_t width, int32_t height) {
    // The product wraps as a 32-bit value; formed unsigned to stay defined.
    const uint32_t bits = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3u;
    const int32_t product = static_cast<int32_t>(bits);
    // The product is halved as a signed int32. For example, 1920x1080 gives 6220800 and then
    // 3110400.
    return static_cast<uint32_t>(product / 2);
}

// This is the same w*h*3/2 done in unsigned arithmetic. FusedOp::inputBytes checks w*h*3 against
// UINT32_MAX before calling it.
uint32_t nv12InputBytesUnsigned(uint32_t width, uint32_t height) { return (height * width * 3u) >> 1; }

// The three-channel byte count, formed in 32 bits. FusedOp::inputBytes bounds it before calling.
uint32_t rgbInputBytes(uint32_t width, uint32_t height) { return height * width * 3u; }

}  // namespace fused
}  // namespace nyop
}  // namespace nyvex
