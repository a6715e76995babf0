// stream_data.h - compressed bytes a reader hands out.
#pragma once

#include <cstdint>

namespace nyvex {
namespace readers {

// `data` points into the reader's buffer and stays valid until the reader's
// next read or release.
struct StreamData {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    int64_t pts = 0;
};

}  // namespace readers
}  // namespace nyvex
