// jpeg_reader.h - loads a JPEG file and finds where its image data ends, by
// walking the markers to the end-of-image marker (FF D9).
//
// Every marker segment is passed by its length field (so FF D9 inside a
// quantisation table, a restart interval, a comment or an APPn segment with
// its thumbnails ends nothing); entropy-coded data is scanned up to its next
// marker, stuffed FF 00 and restart markers included. After a non-baseline
// start-of-frame the image ends at the last EOI of the data; otherwise the
// first EOI met ends it. A JFXX thumbnail in APP0 is a complete JPEG of its
// own: a file that ends without an EOI of its main image is given the
// thumbnail's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_io.h"
#include "readers/stream_data.h"

namespace nyvex {
namespace readers {

// The most that is read from one file: 512 MiB.
constexpr size_t kJpegBufferSize = 0x20000000;

struct JpegLength {
    uint32_t length = 0;  // bytes from the first through the EOI that ends the image
    bool eoiFound = false;
};

// The marker walk over the `len` bytes at `data`. When no EOI ends the image,
// `length` is 0 or the end of a JFXX thumbnail's EOI that the walk passed.
JpegLength jpegImageLength(const uint8_t* data, size_t len);

// Reads the file at `path` to its end (at most kJpegBufferSize bytes; it may
// be a pipe) into `buffer`, which holds that many, and sets `length` to the
// image's length. A missing EOI is reported with "EOI missing from end of
// file!" on standard output. A file that does not open is reported with
// "Unable to open input file <path>" on standard error, one that fails to
// read with "Unable to read input file <path>: <reason>", and either is then
// thrown as std::runtime_error with that text. Returns `buffer`, or null
// where `onInterrupt` stopped the open or a read (`length` unchanged; what
// was read is dropped).
uint8_t* readJpegFile(const std::string& path, uint8_t* buffer, uint32_t& length,
                      nyvex::fileio::OnInterrupt onInterrupt = {});

// One JPEG file handed out (in the reader's buffer).
using JpegStream = StreamData;

class JpegReader {
public:
    explicit JpegReader(std::string path);

    // Allocates the file buffer (after releasing an earlier one); the file is
    // not touched. Throws std::bad_alloc.
    void init();

    // Reads the file again from its start and fills `stream` (pts 0), also
    // when no EOI was found; true when the length found is not 0. Without a
    // successful init it returns false and leaves `stream` unchanged. Throws
    // std::runtime_error as readJpegFile does.
    //
    // Where the hook given to onInterrupt() stops the open or a read, the
    // call returns false at once with stopped() true and `stream`
    // unchanged; the reader keeps the file open and what it read, and the
    // next call goes on reading from there instead of from the start.
    bool getStream(JpegStream& stream);

    // Frees the buffer (and closes a file whose read was stopped).
    void release();

    // Asked when a signal interrupts the open or a read (see getStream).
    void onInterrupt(nyvex::fileio::OnInterrupt hook) { onInterrupt_ = hook; }

    // Whether the last getStream ended because the hook stopped it.
    bool stopped() const { return stopped_; }

private:
    std::string path_;
    std::unique_ptr<uint8_t[]> buffer_;
    nyvex::fileio::OnInterrupt onInterrupt_;
    bool stopped_ = false;
    nyvex::fileio::Fd reading_;  // the file whose read was stopped
    size_t filled_ = 0;          // its bytes read so far
};

}  // namespace readers
}  // namespace nyvex
