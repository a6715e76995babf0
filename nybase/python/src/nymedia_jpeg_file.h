// nymedia_jpeg_file.h - loading a JPEG file by name for getJpegInfo and
// jpegSyncDecoder.
#pragma once

#include <cstdint>

namespace nystream {

// Bytes read at most from one JPEG file (and the size of its buffer).
constexpr uint32_t kJpegBufferSize = 0x20000000;

// Reads the file into `buffer` (kJpegBufferSize bytes) and sets `length` to
// the bytes of the image, from the first byte through its end-of-image
// marker; without such a marker "EOI missing from end of file!" goes to
// standard output and `length` is 0 (or the end of a JFXX thumbnail passed).
// A file that does not open writes "Unable to open input file <path>" to
// standard error and returns false.
bool readJpegFileChecked(const char* path, uint8_t* buffer, uint32_t* length);

}  // namespace nystream
