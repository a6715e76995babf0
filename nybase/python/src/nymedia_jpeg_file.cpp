// nymedia_jpeg_file.cpp - the marker walk that finds where a JPEG file's
// image ends.
#include "nymedia_jpeg_file.h"

#include <algorithm>
#include <cstdio>

namespace nystream {
namespace {

bool isSof(uint8_t m) { return (m >= 0xC1 && m <= 0xC3) || (m >= 0xC5 && m <= 0xCB); }

bool isJfxxThumbnail(const uint8_t* b, uint32_t f, uint32_t len) {
    return b[f + 1] == 0xE0 && f + 9 < len && b[f + 4] == 0x4A && b[f + 5] == 0x46 && b[f + 6] == 0x58 &&
           b[f + 7] == 0x58 && b[f + 8] == 0x00 && b[f + 9] == 0x10;
}

// The walk over `len` bytes; returns the image length (0 when no
// end-of-image marker ends it, or the end of a thumbnail passed).
uint32_t imageLength(const uint8_t* b, uint32_t len, bool* found) {
    *found = false;
    uint32_t i = 0, result = 0;
    bool thumbnail = false;
    for (;;) {
        while (b[i] != 0xFF) {  // 4a
            if (i + 1 >= len) return result;
            ++i;
        }
        if (i + 1 >= len) return result;  // 4b
        uint32_t f = i;
        const uint8_t m = b[i + 1];
        if (m >= 0xE1 && m <= 0xEF) {  // APP1..APP15: skipped by length
            if (i + 3 > len || i + 3 >= len) return result;
            const uint32_t l = (uint32_t{b[i + 2]} << 8) | b[i + 3];
            const uint64_t next = uint64_t{i} + 2 + l;
            if (next >= len) return result;
            i = static_cast<uint32_t>(next);
            continue;
        }
        if (isSof(m)) {
            if (i + 3 >= len) return result;
            const uint32_t l = (uint32_t{b[i + 2]} << 8) | b[i + 3];
            const uint64_t e = uint64_t{i} + 2 + l;
            if (e > len) return result;
            uint32_t last = static_cast<uint32_t>(e) - 1;
            for (uint32_t j = last; j + 1 < len; ++j) {
                if (b[j] == 0xFF && b[j + 1] == 0xD9) {
                    if (j + 2 >= len) {
                        *found = true;
                        return j + 2;
                    }
                    last = j;
                }
            }
            if (last + 1 >= len) return result;
            f = last;  // the last marker found stands for the 0xFF of step 7
        }
        if (isJfxxThumbnail(b, f, len)) thumbnail = true;
        if (b[f + 1] == 0xD9) {
            result = f + 2;
            if (!thumbnail) {
                *found = true;
                return result;
            }
            thumbnail = false;
        }
        i = f + 1;
    }
}

}  // namespace

bool readJpegFileChecked(const char* path, uint8_t* buffer, uint32_t* length) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "Unable to open input file %s\n", path);
        return false;
    }
    std::fseek(file, 0, SEEK_END);
    const long end = std::ftell(file);
    const uint32_t size = end < 0 ? 0 : static_cast<uint32_t>(end);  // the low 32 bits
    std::fseek(file, 0, SEEK_SET);
    const uint32_t len = std::min(size, kJpegBufferSize);
    const size_t got = std::fread(buffer, 1, len, file);
    std::fclose(file);
    // Bytes the read did not deliver count as zeros, not as stale memory.
    std::fill(buffer + got, buffer + len, uint8_t{0});
    bool found = false;
    const uint32_t result = size == 0 ? 0 : imageLength(buffer, len, &found);
    if (!found) std::printf("EOI missing from end of file!\n");
    *length = result;
    return true;
}

}  // namespace nystream
