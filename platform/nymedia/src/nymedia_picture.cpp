// nymedia_picture.cpp - picture layouts and conversions.
#include "nymedia_picture.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "nydevrt.h"
#include "nymedia_internal.h"

namespace nymedia_impl {
namespace {

// Rounds v up to the next multiple of a, which must not be zero: v 1921 and a 64 give (1921 + 63)
// / 64 = 31, then 31 * 64 = 1984.
uint32_t roundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Line bytes and rows of each plane; false for a format without a layout.
bool planeShapes(nymediaPixelFormat format, uint32_t w, uint32_t h, PlaneLayout* l) {
    // Chroma sizes are half the picture's, rounded up so the last odd column and row keep a
    // sample: 1921 x 1081 gives 961 x 541.
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Fills only the first `planes` entries of lineBytes and rows; the rest keep the zeros that
    // PlaneLayout starts with.
    auto set = [&](uint32_t planes, std::initializer_list<uint32_t> lb, std::initializer_list<uint32_t> rows) {
        l->planes = planes;
        std::copy(lb.begin(), lb.end(), l->lineBytes);
        std::copy(rows.begin(), rows.end(), l->rows);
    };
    switch (format) {
        // 4:2:0 halves the chroma planes both ways, 4:2:2 halves only their width, and 4:4:4 keeps
        // both planes full size.
        case NYMEDIA_PIX_FMT_YUV420P: set(3, {w, cw, cw}, {h, ch, ch}); return true;
        case NYMEDIA_PIX_FMT_YUV422P: set(3, {w, cw, cw}, {h, h, h}); return true;
        case NYMEDIA_PIX_FMT_YUV444P: set(3, {w, w, w}, {h, h, h}); return true;
        case NYMEDIA_PIX_FMT_NV12:
        // The second plane interleaves the two chroma samples, so its line holds 2 * cw bytes. A
        // width of 5 gives a luma line of 5 and a chroma line of 6, which is why layoutFor picks
        // the longer of the two pitches.
        case NYMEDIA_PIX_FMT_NV21: set(2, {w, 2 * cw}, {h, ch}); return true;
        case NYMEDIA_PIX_FMT_GRAY8: set(1, {w}, {h}); return true;
        case NYMEDIA_PIX_FMT_RGB24:
        // Three bytes per pixel, packed in one plane.
        case NYMEDIA_PIX_FMT_BGR24: set(1, {3 * w}, {h}); return true;
        default: return false;
    }
}

// FFmpeg's full-range ("J") formats as their plain layouts.
AVPixelFormat plainLayout(int format, bool* fullRange) {
    // Only the "J" cases write *fullRange; every other format leaves the caller's value alone.
    // Scaler::convert relies on this, because it first seeds the flag from the frame's
    // color_range.
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: *fullRange = true; return AV_PIX_FMT_YUV411P;
        default: return static_cast<AVPixelFormat>(format);
    }
}

bool isRgb(AVPixelFormat f) {
    return f == AV_PIX_FMT_RGB24 || f == AV_PIX_FMT_BGR24;
}

// Alignment 0 lets FFmpeg choose the line padding, so linesize may exceed the line's bytes. On
// either failure FramePtr frees whatever was allocated and null is returned.
FramePtr newFrame(AVPixelFormat format, int width, int height) {
    FramePtr f(av_frame_alloc());
    if (!f) return nullptr;
    f->format = format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    return f;
}

// Writes every byte of one plane: each line's picture bytes, then zeros up
// to the pitch, so a frame's bytes depend on its picture alone and never on
// what its memory held before.
void writePlane(uint8_t* dst, uint32_t stride, const uint8_t* src, int srcStride, uint32_t lineBytes, uint32_t rows) {
    av_image_copy_plane(dst, static_cast<int>(stride), src, srcStride, static_cast<int>(lineBytes),
                        static_cast<int>(rows));  // one copy where both pitches are the line
    const uint32_t padding = stride - lineBytes;  // layoutFor makes stride >= lineBytes
    if (padding == 0) return;
    // The offset is computed in 64 bits so that stride * r cannot wrap for tall, wide planes.
    for (uint32_t r = 0; r < rows; ++r) std::memset(dst + uint64_t{stride} * r + lineBytes, 0, padding);
}

}  // namespace

// Example: YUV420P at 1920 x 1080 with alignment 64 gives line bytes 1920/960/960, equal strides,
// rows 1080/540/540, offsets 0, 2073600 and 2592000, and a size of 3110400. The 65536 limit keeps
// every line (at most 3 * 65536 bytes for RGB) inside uint32.
bool layoutFor(nymediaPixelFormat format, uint32_t width, uint32_t height, uint32_t alignment, PlaneLayout* out) {
    PlaneLayout l;
    if (width == 0 || height == 0 || width > 65536 || height > 65536 || alignment == 0) return false;
    if (!planeShapes(format, width, height, &l)) return false;
    for (uint32_t p = 0; p < l.planes; ++p) l.stride[p] = roundUp(l.lineBytes[p], alignment);
    if (format == NYMEDIA_PIX_FMT_NV12 || format == NYMEDIA_PIX_FMT_NV21) {
        // One pitch for both planes, as the card's NV12/NV21 readers take it
        // (the chroma plane at pitch x height): the longer line's, which is
        // the chroma line where the width is odd.
        l.stride[0] = l.stride[1] = std::max(l.stride[0], l.stride[1]);
    }
    // Planes sit back to back with no gap, and each offset is the sum of the earlier planes'
    // stride * rows, added up in 64 bits.
    uint64_t offset = 0;
    for (uint32_t p = 0; p < l.planes; ++p) {
        l.offset[p] = offset;
        offset += uint64_t{l.stride[p]} * l.rows[p];
    }
    l.size = offset;
    *out = l;
    return true;
}

// The caller's pitches are taken as they are: no rounding, and NV12/NV21 planes may keep different
// pitches. `strides` must hold one entry per plane, and a pitch shorter than its line is rejected.
// l.size starts at zero and grows plane by plane.
bool layoutWithStrides(nymediaPixelFormat format, uint32_t width, uint32_t height, const uint32_t* strides,
                       PlaneLayout* out) {
    PlaneLayout l;
    if (width == 0 || height == 0 || width > 65536 || height > 65536) return false;
    if (!planeShapes(format, width, height, &l)) return false;
    for (uint32_t p = 0; p < l.planes; ++p) {
        if (strides[p] < l.lineBytes[p]) return false;
        l.stride[p] = strides[p];
        l.offset[p] = l.size;
        l.size += uint64_t{l.stride[p]} * l.rows[p];
    }
    *out = l;
    return true;
}

AVPixelFormat toAv(nymediaPixelFormat format) {
    switch (format) {
        case NYMEDIA_PIX_FMT_YUV420P: return AV_PIX_FMT_YUV420P;
        case NYMEDIA_PIX_FMT_YUV422P: return AV_PIX_FMT_YUV422P;
        case NYMEDIA_PIX_FMT_YUV444P: return AV_PIX_FMT_YUV444P;
        case NYMEDIA_PIX_FMT_NV12: return AV_PIX_FMT_NV12;
        case NYMEDIA_PIX_FMT_NV21: return AV_PIX_FMT_NV21;
        case NYMEDIA_PIX_FMT_GRAY8: return AV_PIX_FMT_GRAY8;
        case NYMEDIA_PIX_FMT_RGB24: return AV_PIX_FMT_RGB24;
        case NYMEDIA_PIX_FMT_BGR24: return AV_PIX_FMT_BGR24;
        default: return AV_PIX_FMT_NONE;
    }
}

// A fill of -1 leaves the bytes as malloc returns them. Any other value (0..255, set through the
// test control) is written over every byte, slack included. Null comes back when malloc fails.
HostBytes allocHost(uint64_t size) {
    // A little slack: FFmpeg's SIMD copies may read a few bytes past a line.
    HostBytes bytes(static_cast<uint8_t*>(std::malloc(size + 64)));
    const int fill = hostFill();
    if (bytes && fill >= 0) std::memset(bytes.get(), fill, size + 64);
    return bytes;
}

Scaler::~Scaler() { sws_freeContext(ctx_); }

// sws_getCachedContext returns the current context when its parameters match. Otherwise it frees
// that context and builds a new one, so a failure leaves ctx_ null and the destructor has nothing
// stale to free.
bool Scaler::convert(const AVFrame* src, AVFrame* dst) {
    bool fullRange = src->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat from = plainLayout(src->format, &fullRange);
    bool unused = false;
    const AVPixelFormat to = plainLayout(dst->format, &unused);
    ctx_ = sws_getCachedContext(ctx_, src->width, src->height, from, dst->width, dst->height, to, SWS_BICUBIC,
                                nullptr, nullptr, nullptr);
    if (ctx_ == nullptr) return false;
    // Only BT.709 gets its own table; every other colorspace uses swscale's default. Source and
    // destination use the same table, so the call changes range and nothing else.
    const int space = src->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    const int* coefs = sws_getCoefficients(space);
    const int srcRange = fullRange ? 1 : 0;
    // Example: limited-range YUV to RGB24 gives srcRange 0 and dstRange 1, which stretches 16..235
    // to 0..255. A full-range YUVJ source going to YUV420P keeps range 1 on both sides. Brightness
    // is 0, and contrast and saturation are 1 << 16, which is 1.0 in 16.16 fixed point.
    const int dstRange = isRgb(to) ? 1 : srcRange;  // no range conversion between YUV layouts
    sws_setColorspaceDetails(ctx_, coefs, srcRange, coefs, dstRange, 0, 1 << 16, 1 << 16);
    // sws_scale returns the height of the output it wrote; anything short of the whole destination
    // picture counts as a failure.
    return sws_scale(ctx_, src->data, src->linesize, 0, src->height, dst->data, dst->linesize) == dst->height;
}

// Errors: a size or format that layoutFor refuses gives the codec error, allocation failures give
// out-of-memory, and a failed conversion gives the codec error. On each early return the owning
// pointers free `bytes` and `converted`.
nymediaErr toHostPicture(const AVFrame* src, nymediaPixelFormat format, uint32_t alignment, Scaler& scaler,
                         HostPicture* out) {
    PlaneLayout l;
    if (!layoutFor(format, static_cast<uint32_t>(src->width), static_cast<uint32_t>(src->height), alignment, &l)) {
        return nymediaER_RSLT_ERR_CODEC;
    }
    HostBytes bytes = allocHost(l.size);
    if (!bytes) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
    bool unused = false;
    const AVPixelFormat target = toAv(format);
    const AVFrame* from = src;
    FramePtr converted;
    // The layouts are compared plain, so a YUVJ420P decode asked for as YUV420P is copied plane by
    // plane and never goes through swscale.
    if (plainLayout(src->format, &unused) != target) {
        converted = newFrame(target, src->width, src->height);
        if (!converted) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
        if (!scaler.convert(src, converted.get())) return nymediaER_RSLT_ERR_CODEC;
        from = converted.get();
    }
    for (uint32_t p = 0; p < l.planes; ++p) {
        // `from` now has the target's planes, so plane p of the frame matches plane p of the
        // layout. writePlane zero-fills each line's padding.
        writePlane(bytes.get() + l.offset[p], l.stride[p], from->data[p], from->linesize[p], l.lineBytes[p], l.rows[p]);
    }
    out->bytes = std::move(bytes);
    out->layout = l;
    out->width = static_cast<uint32_t>(src->width);
    out->height = static_cast<uint32_t>(src->height);
    return nymediaER_SUCCESS;
}

// The caller's format must map to FFmpeg and its strides must hold each line. Memory must be host
// or device, and every plane pointer or bus address must be non-zero. Each plane is copied into a
// frame of FFmpeg's own pitch.
nymediaErr fromCallerFrame(const nymediaFrame& frame, AVPixelFormat target, Scaler& scaler, AVFrame** out) {
    PlaneLayout l;
    const AVPixelFormat format = toAv(frame.pixelFormat);
    if (format == AV_PIX_FMT_NONE || !layoutWithStrides(frame.pixelFormat, frame.width, frame.height, frame.stride, &l)) {
        return nymediaER_RSLT_ERR_BAD_PARAMETER;
    }
    if (frame.memoryType != NYMEDIA_MEM_HOST && frame.memoryType != NYMEDIA_MEM_DEVICE) {
        return nymediaER_RSLT_ERR_BAD_PARAMETER;
    }
    FramePtr in = newFrame(format, static_cast<int>(frame.width), static_cast<int>(frame.height));
    if (!in) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
    std::vector<uint8_t> staging;
    for (uint32_t p = 0; p < l.planes; ++p) {
        const uint8_t* src = nullptr;
        if (frame.memoryType == NYMEDIA_MEM_HOST) {
            src = static_cast<const uint8_t*>(frame.data[p]);
            if (src == nullptr) return nymediaER_RSLT_ERR_BAD_PARAMETER;
        } else {
            const uint64_t address = frame.busAddress[p];
            uint32_t device = 0;
            if (address == 0) return nymediaER_RSLT_ERR_BAD_PARAMETER;
            if (nydevrt_address_device(address, &device) != NYDEVRT_SUCCESS) return nymediaER_RSLT_ERR_DEVICE;
            // The device read stops at the end of the last line's picture bytes, so a caller need
            // not own the padding after it. Example: stride 2048, 1080 rows and 1920 line bytes
            // give 2048 * 1079 + 1920 = 2211712 bytes.
            const uint64_t bytes = uint64_t{l.stride[p]} * (l.rows[p] - 1) + l.lineBytes[p];
            // One staging buffer serves every plane and is resized to fit each device read.
            staging.resize(bytes);
            if (nydevrt_memcpy(device, staging.data(), bytes, address, kDdr2Host) != NYDEVRT_SUCCESS) {
                return nymediaER_RSLT_ERR_DEVICE;
            }
            src = staging.data();
        }
        av_image_copy_plane(in->data[p], in->linesize[p], src, static_cast<int>(l.stride[p]),
                            static_cast<int>(l.lineBytes[p]), static_cast<int>(l.rows[p]));
    }
    bool fullRange = false;
    // Example: a YUV420P caller frame with a YUVJ420P target has the same planes, so the frame is
    // only relabelled. The fullRange value written by these calls is not used.
    if (plainLayout(format, &fullRange) == plainLayout(target, &fullRange)) {
        in->format = target;  // the same planes; a "J" target only names the range
        *out = in.release();
        return nymediaER_SUCCESS;
    }
    // Otherwise swscale converts; on a failed return FramePtr frees both the staged frame and the
    // new one.
    FramePtr converted = newFrame(target, in->width, in->height);
    if (!converted) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
    if (!scaler.convert(in.get(), converted.get())) return nymediaER_RSLT_ERR_CODEC;
    *out = converted.release();
    return nymediaER_SUCCESS;
}

// Every picture type other than P and B, an unknown or missing one included, is reported as I.
nymediaFrameType frameTypeOf(const AVFrame* f) {
    switch (f->pict_type) {
        case AV_PICTURE_TYPE_P: return NYMEDIA_FRM_P;
        case AV_PICTURE_TYPE_B: return NYMEDIA_FRM_B;
        default: return NYMEDIA_FRM_I;
    }
}

}  // namespace nymedia_impl
