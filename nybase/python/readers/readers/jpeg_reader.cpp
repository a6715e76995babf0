// jpeg_reader.cpp - JPEG marker walk and the JPEG file reader.

#include "readers/jpeg_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace nyvex {
namespace readers {

namespace {

// SOF1-SOF3, SOF5-SOF7, 0xC8 and SOF9-SOF11: not baseline SOF0 (0xC0), and
// not DHT (0xC4).
bool isOtherFrame(uint8_t m) { return (m >= 0xC1 && m <= 0xC3) || (m >= 0xC5 && m <= 0xCB); }

// Markers without a length field: a fill byte, a stuffed zero (entropy-coded
// data), TEM, the restart markers and SOI.
bool standsAlone(uint8_t m) { return m == 0xFF || m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8); }

// An APP0 segment at `f` that announces a JFXX thumbnail coded as JPEG.
bool isJfxxThumbnail(const uint8_t* d, size_t len, size_t f) {
    return d[f + 1] == 0xE0 && f + 9 < len && std::memcmp(d + f + 4, "JFXX", 4) == 0 &&
           d[f + 8] == 0x00 && d[f + 9] == 0x10;
}

// Big-endian segment length after the marker at `i` (it counts its own two bytes).
size_t segmentLength(const uint8_t* d, size_t i) { return (size_t{d[i + 2]} << 8) | d[i + 3]; }

// The last position j with FF D9 at j, j + 1; `len` when there is none.
size_t lastEoi(const uint8_t* d, size_t len) {
    for (size_t j = len < 2 ? 0 : len - 1; j-- > 0;) {
        if (d[j] == 0xFF && d[j + 1] == 0xD9) return j;
    }
    return len;
}

// The walk of jpegImageLength; `thumbnails` tells whether JFXX thumbnails
// are looked into (not inside a thumbnail).
JpegLength walkImage(const uint8_t* d, size_t len, bool thumbnails) {
    JpegLength out;
    if (len == 0) return out;

    // After a non-baseline frame header the image ends at the last EOI of the
    // data that lies at or after the header's last byte. That EOI is the
    // same for every such header, so it is looked up once.
    size_t lastD9 = 0;
    bool lastD9Known = false;

    size_t i = 0;
    for (;;) {
        if (i >= len) return out;
        while (d[i] != 0xFF) {
            if (i + 1 >= len) return out;
            ++i;
        }
        if (i + 1 >= len) return out;
        const uint8_t m = d[i + 1];

        if (m == 0xD9) {
            out.length = static_cast<uint32_t>(i + 2);
            out.eoiFound = true;
            return out;
        }
        if (standsAlone(m)) {
            i += m == 0xFF ? 1 : 2;
            continue;
        }
        if (isOtherFrame(m)) {
            size_t f = i;  // the 0xFF whose marker byte at f + 1 is looked at below
            if (i + 3 >= len) return out;
            const size_t e = i + 2 + segmentLength(d, i);
            if (e > len) return out;
            if (!lastD9Known) {
                lastD9 = lastEoi(d, len);
                lastD9Known = true;
            }
            f = e - 1;
            if (lastD9 < len && lastD9 >= e - 1) {
                if (lastD9 + 2 >= len) {
                    out.length = static_cast<uint32_t>(lastD9 + 2);
                    out.eoiFound = true;
                    return out;
                }
                f = lastD9;
            }
            // Without an EOI the walk goes on from the header's last byte,
            // taken as the 0xFF of a marker.
            if (f + 1 >= len) return out;
            if (d[f + 1] == 0xD9) {
                out.length = static_cast<uint32_t>(f + 2);
                out.eoiFound = true;
                return out;
            }
            i = f + 1;
            continue;
        }

        // Any other marker opens a segment, passed by its length.
        if (i + 3 >= len) return out;
        const size_t next = i + 2 + segmentLength(d, i);
        if (thumbnails && isJfxxThumbnail(d, len, i)) {
            // The thumbnail's own EOI is kept for a file whose main image
            // has none.
            const size_t start = i + 10;
            const size_t end = std::min(next, len);
            if (start < end) {
                const JpegLength inner = walkImage(d + start, end - start, false);
                if (inner.eoiFound) out.length = static_cast<uint32_t>(start + inner.length);
            }
        }
        if (next >= len) return out;
        i = next;
    }
}

}  // namespace

JpegLength jpegImageLength(const uint8_t* d, size_t len) {
    return walkImage(d, std::min(len, kJpegBufferSize), true);
}

namespace {

// The file for readJpegFile and JpegReader; one that does not open is
// reported and thrown. Without a descriptor where the hook stopped the open.
fileio::Fd openJpeg(const std::string& path, fileio::OnInterrupt onInterrupt) {
    fileio::Fd file = fileio::openRead(path.c_str(), onInterrupt);
    if (!file && errno != fileio::kStopped) {
        std::fprintf(stderr, "Unable to open input file %s\n", path.c_str());
        throw std::runtime_error("Unable to open input file " + path);
    }
    return file;
}

// Reads on, behind the `filled` bytes read before, to the end of the file or
// of the buffer (not to a size taken first: a pipe has none); the error of
// the read that ended it (kStopped where the hook stopped it), or 0.
int readJpeg(int fd, uint8_t* buffer, size_t& filled, fileio::OnInterrupt onInterrupt) {
    const fileio::Moved got = fileio::readFull(fd, buffer + filled, kJpegBufferSize - filled, onInterrupt);
    filled += got.count;
    return got.error;
}

[[noreturn]] void readFailed(const std::string& path, int error) {
    const std::string text = "Unable to read input file " + path + ": " + std::strerror(error);
    std::fprintf(stderr, "%s\n", text.c_str());
    throw std::runtime_error(text);
}

// The image's length in the `len` bytes read; a missing EOI is reported.
uint32_t measureJpeg(const uint8_t* buffer, size_t len) {
    const JpegLength found = jpegImageLength(buffer, len);
    if (!found.eoiFound) {
        std::fputs("EOI missing from end of file!\n", stdout);
        std::fflush(stdout);
    }
    return found.length;
}

}  // namespace

uint8_t* readJpegFile(const std::string& path, uint8_t* buffer, uint32_t& length, fileio::OnInterrupt onInterrupt) {
    fileio::Fd file = openJpeg(path, onInterrupt);
    if (!file) return nullptr;
    size_t len = 0;
    const int error = readJpeg(file.get(), buffer, len, onInterrupt);
    file.reset();
    if (error == fileio::kStopped) return nullptr;
    if (error != 0) readFailed(path, error);
    length = measureJpeg(buffer, len);
    return buffer;
}

JpegReader::JpegReader(std::string path) : path_(std::move(path)) {}

void JpegReader::init() {
    release();
    buffer_.reset(new uint8_t[kJpegBufferSize]);
}

bool JpegReader::getStream(JpegStream& stream) {
    stopped_ = false;
    if (!buffer_) return false;
    if (!reading_) {
        reading_ = openJpeg(path_, onInterrupt_);
        filled_ = 0;
        if (!reading_) {
            stopped_ = true;
            return false;
        }
    }
    const int error = readJpeg(reading_.get(), buffer_.get(), filled_, onInterrupt_);
    if (error == fileio::kStopped) {
        stopped_ = true;
        return false;
    }
    reading_.reset();
    if (error != 0) readFailed(path_, error);
    const uint32_t length = measureJpeg(buffer_.get(), filled_);
    stream.data = buffer_.get();
    stream.size = length;
    stream.pts = 0;
    return length != 0;
}

void JpegReader::release() {
    buffer_.reset();
    reading_.reset();
    filled_ = 0;
}

}  // namespace readers
}  // namespace nyvex
