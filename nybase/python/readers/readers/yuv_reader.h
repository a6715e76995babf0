// yuv_reader.h - reads a raw file of back-to-back 8-bit YUV 4:2:0 pictures
// (YUV420P, NV12, NV21), one picture per call, into a host picture buffer.
//
// The stride is the number of bytes of one luma line in the file; with
// cw = (stride + 1) / 2 and ch = (height + 1) / 2 the planes are
//   YUV420P: Y stride x height, U cw x ch, V cw x ch  (strides stride, cw, cw)
//   NV12/21: Y stride x height, UV 2cw x ch           (strides stride, 2cw, 0)
//
// With an OnInterrupt hook (onInterrupt()), a read or the open that the hook
// stops ends the call at once, with stopped() true. Nothing read is lost: a
// stopped getFrame uses up no time stamp and keeps the part of the picture
// it read, and the next one goes on from there; a stopped init leaves the
// reader without file and buffer, as one whose file did not open, until init
// is called again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file_io.h"

namespace nyvex {
namespace readers {

// Pixel format codes of the media library that the reader knows.
constexpr int32_t kYuvFormatYUV420P = 0;
constexpr int32_t kYuvFormatNV12 = 12;
constexpr int32_t kYuvFormatNV21 = 13;

// One picture as the media library's frame record describes it; the planes
// point into the reader's buffer (absent planes are null with stride 0).
struct YuvPicture {
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    uint32_t strides[3] = {0, 0, 0};
    uint32_t dataSize = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t pixelFormat = 0;
    int64_t pts = 0;
};

class YUVReader {
public:
    YUVReader(std::string path, int32_t pixelFormat, int32_t width, int32_t height, int32_t stride);

    // Releases what an earlier init took, then checks the format and the
    // sizes, opens the file for reading and allocates a zeroed picture buffer.
    // Refusals print on standard output and leave the reader without file or
    // buffer. Throws std::bad_alloc.
    void init();

    // Describes the next picture in `picture` (the time stamp is used up by
    // every call that the hook did not stop, also one that delivers nothing)
    // and reads it; true when a picture was read. A picture that the end of
    // the file cuts short in its last plane is delivered with the rest of
    // that plane zero-filled; one cut earlier is not. Reads go on until each
    // plane is whole or the file ends (a pipe gives what it holds, a signal
    // may interrupt a read); a read that fails prints "Read data failed" and
    // delivers nothing.
    bool getFrame(YuvPicture& picture);

    // Goes back to the first picture; the time stamps go on. (A pipe cannot
    // go back: it reads on.)
    void seekToStart();

    // Closes the file and frees the buffer.
    void release();

    // Asked when a signal interrupts the open or a read (see above).
    void onInterrupt(nyvex::fileio::OnInterrupt hook) { onInterrupt_ = hook; }

    // Whether the last init or getFrame ended because the hook stopped it.
    bool stopped() const { return stopped_; }

    int32_t pictureSize() const { return pictureSize_; }
    int64_t counter() const { return counter_; }

private:
    std::string path_;
    int32_t pixelFormat_;
    int32_t width_;
    int32_t height_;
    int32_t stride_;
    int64_t counter_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    int32_t planeSizes_[3] = {0, 0, 0};
    int32_t pictureSize_ = 0;
    uint32_t planeStrides_[3] = {0, 0, 0};
    nyvex::fileio::Fd file_;
    nyvex::fileio::OnInterrupt onInterrupt_;
    bool stopped_ = false;
    size_t filled_ = 0;  // bytes of the next picture that a stopped getFrame read
};

}  // namespace readers
}  // namespace nyvex
