// nymedia_picture.h - picture layouts of the library's pixel formats and the
// conversions between FFmpeg frames, host pictures and device memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "nymedia.h"

struct SwsContext;

namespace nymedia_impl {

// Planes of one picture, back to back.
struct PlaneLayout {
    uint32_t planes = 0;
    uint32_t lineBytes[NYMEDIA_MAX_VIDEO_PLANE] = {};  // bytes of picture data in one line
    uint32_t stride[NYMEDIA_MAX_VIDEO_PLANE] = {};
    uint32_t rows[NYMEDIA_MAX_VIDEO_PLANE] = {};
    uint64_t offset[NYMEDIA_MAX_VIDEO_PLANE] = {};
    uint64_t size = 0;
};

// Layout with every line's bytes rounded up to `alignment`, the two planes
// of NV12 and NV21 with one pitch (the longer line's); false for a format
// the library does not lay out.
bool layoutFor(nymediaPixelFormat format, uint32_t width, uint32_t height, uint32_t alignment, PlaneLayout* out);
// The planes' line bytes and rows for the given strides (a caller's frame).
bool layoutWithStrides(nymediaPixelFormat format, uint32_t width, uint32_t height, const uint32_t* strides,
                       PlaneLayout* out);

AVPixelFormat toAv(nymediaPixelFormat format);  // AV_PIX_FMT_NONE when unmapped

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using HostBytes = std::unique_ptr<uint8_t[], FreeDeleter>;
HostBytes allocHost(uint64_t size);  // null when out of memory

// A picture in host memory laid out by `layout`.
struct HostPicture {
    HostBytes bytes;
    PlaneLayout layout;
    uint32_t width = 0, height = 0;
};

// Owns a cached scaler.
class Scaler {
public:
    Scaler() = default;
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    ~Scaler();
    // Converts `src` into `dst` (same size). The sample range is kept between
    // YUV layouts; only a conversion to RGB reads it.
    bool convert(const AVFrame* src, AVFrame* dst);

private:
    SwsContext* ctx_ = nullptr;
};

// Decoded frame -> host picture in `format`, lines rounded to `alignment`.
// Copies plane by plane when the layouts match, converts otherwise. 0, or
// 402011 where memory cannot be had, 402010 for a picture that cannot be
// laid out or converted.
nymediaErr toHostPicture(const AVFrame* src, nymediaPixelFormat format, uint32_t alignment, Scaler& scaler,
                         HostPicture* out);

// A caller's frame (host planes, or device planes read through the device
// runtime) -> a new refcounted frame of `target` format. Returns 0 or a status.
nymediaErr fromCallerFrame(const nymediaFrame& frame, AVPixelFormat target, Scaler& scaler, AVFrame** out);

nymediaFrameType frameTypeOf(const AVFrame* f);

}  // namespace nymedia_impl
