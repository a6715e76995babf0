// yuv_reader.cpp - raw YUV 4:2:0 picture reader.

#include "readers/yuv_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace nyvex {
namespace readers {

// Only stores the arguments; format and sizes are checked by init, and nothing is opened or
// allocated here.
YUVReader::YUVReader(std::string path, int32_t pixelFormat, int32_t width, int32_t height,
                     int32_t stride)
    : path_(std::move(path)),
      pixelFormat_(pixelFormat),
      width_(width),
      height_(height),
      stride_(stride) {}

void YUVReader::init() {
    // Releasing first means a refused or failed init leaves neither the file nor the buffer of an
    // earlier init behind.
    release();
    stopped_ = false;
    if (pixelFormat_ != kYuvFormatYUV420P && pixelFormat_ != kYuvFormatNV12 &&
        pixelFormat_ != kYuvFormatNV21) {
        std::printf("Sorry, format %d is not supported yet!\n", pixelFormat_);
        std::fflush(stdout);
        return;
    }
    // Sizes in 64 bits: the picture must fit the frame record's 32-bit fields.
    const int64_t cw = (int64_t{stride_} + 1) / 2;
    // Chroma sizes round up: with stride 7 and height 5, cw is 4 and ch is 3, so ySize 35, chroma
    // 12 and total 59.
    const int64_t ch = (int64_t{height_} + 1) / 2;
    const int64_t ySize = int64_t{stride_} * height_;
    const int64_t chroma = cw * ch;
    const int64_t total = ySize + 2 * chroma;
    // The products are formed in 64 bits, so a total above the 32-bit limit is caught here rather
    // than wrapping.
    if (width_ <= 0 || height_ <= 0 || stride_ <= 0 || total > std::numeric_limits<int32_t>::max()) {
        std::printf("Sorry, size %dx%d with stride %d is not supported!\n", width_, height_, stride_);
        std::fflush(stdout);
        return;
    }

    fileio::Fd file = fileio::openRead(path_.c_str(), onInterrupt_);
    // errno set to kStopped tells a hook-stopped open from one that failed; a stopped one prints
    // nothing.
    if (!file && errno == fileio::kStopped) {
        stopped_ = true;
        return;
    }
    if (!file) {
        std::printf("Fail to open file <%s>\n", path_.c_str());
        std::fflush(stdout);
        return;
    }
    // The trailing () zero-fills the buffer, so planes never read hold zeros.
    buffer_.reset(new uint8_t[static_cast<size_t>(total)]());
    file_ = std::move(file);
    planeSizes_[0] = static_cast<int32_t>(ySize);
    planeStrides_[0] = static_cast<uint32_t>(stride_);
    if (pixelFormat_ == kYuvFormatYUV420P) {
        planeSizes_[1] = planeSizes_[2] = static_cast<int32_t>(chroma);
        planeStrides_[1] = planeStrides_[2] = static_cast<uint32_t>(cw);
    } else {
        // NV12 and NV21 keep U and V interleaved in one plane of twice the chroma size; plane 2
        // gets no size here, so getFrame gives it no pointer.
        planeSizes_[1] = static_cast<int32_t>(2 * chroma);
        planeStrides_[1] = static_cast<uint32_t>(2 * cw);
    }
    pictureSize_ = static_cast<int32_t>(total);
}

bool YUVReader::getFrame(YuvPicture& picture) {
    stopped_ = false;
    // Starting from an empty record leaves absent planes null with stride 0.
    picture = YuvPicture{};
    uint8_t* base = buffer_.get();
    if (base) {
        picture.planes[0] = base;
        picture.planes[1] = base + planeSizes_[0];
        if (planeSizes_[2] != 0) picture.planes[2] = base + planeSizes_[0] + planeSizes_[1];
    }
    for (int p = 0; p < 3; ++p) picture.strides[p] = planeStrides_[p];
    picture.dataSize = static_cast<uint32_t>(pictureSize_);
    picture.width = static_cast<uint32_t>(width_);
    picture.height = static_cast<uint32_t>(height_);
    picture.pixelFormat = pixelFormat_;
    // The counter moves before the checks below, so a call that delivers nothing still uses a time
    // stamp; only a stopped read gives it back.
    picture.pts = counter_++;
    if (!base || !file_) return false;

    // The planes lie back to back in the buffer; a stopped call read the
    // first filled_ bytes of them.
    size_t planeStart = 0;
    for (int p = 0; p < 3; ++p) {
        const size_t want = static_cast<size_t>(planeSizes_[p]);
        if (want == 0) continue;
        // Planes that a stopped call already read in full are skipped; `had` is how far into this
        // plane it got.
        if (filled_ < planeStart + want) {
            const size_t had = filled_ - planeStart;
            const fileio::Moved got =
                fileio::readFull(file_.get(), picture.planes[p] + had, want - had, onInterrupt_);
            filled_ += got.count;
            if (got.error == fileio::kStopped) {
                --counter_;  // the picture keeps its time stamp for the call that delivers it
                stopped_ = true;
                return false;
            }
            const size_t count = filled_ - planeStart;
            if (got.error != 0) {
                filled_ = 0;
                std::printf("Read data failed\n");
                std::fflush(stdout);
                return false;
            }
            // Nothing read for this plane ends the picture undelivered, also after earlier planes
            // were read. A short plane 0 is zero-filled, but plane 1 then reads nothing and lands
            // here.
            if (count == 0) {
                filled_ = 0;
                return false;
            }
            // A plane cut short by the end of the file: no stale bytes of
            // the picture before.
            std::memset(picture.planes[p] + count, 0, want - count);
            // The zero-filled tail counts as read, so the next plane starts right after it.
            filled_ = planeStart + want;
        }
        planeStart += want;
    }
    filled_ = 0;
    return true;
}

void YUVReader::seekToStart() {
    // A partly read picture from a stopped call is dropped, so the next getFrame starts a whole
    // picture.
    filled_ = 0;
    if (file_) ::lseek(file_.get(), 0, SEEK_SET);
}

void YUVReader::release() {
    if (file_) {
        file_.reset();
        for (int p = 0; p < 3; ++p) {
            planeSizes_[p] = 0;
            planeStrides_[p] = 0;
        }
        pictureSize_ = 0;
    }
    buffer_.reset();
    filled_ = 0;
}

}  // namespace readers
}  // namespace nyvex
