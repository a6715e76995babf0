// annexb_reference.h - the Annex-B unit rules written the plain way, one
// byte at a time over a byte vector: the reference the reader's tests and its
// fuzzer compare H264Reader against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace annexb_reference {

struct Split {
    std::vector<std::vector<uint8_t>> units;  // delivered in order
    bool refused = false;                     // stopped at a unit over maxUnit bytes
};

// Reads on from `p` to the next start code (two or more zeros, then 0x01,
// zeros counted from where the read began). True with `p` after its 0x01 and
// `code` at its first byte, counting at most three zeros; false at the end.
inline bool nextStartCode(const std::vector<uint8_t>& file, size_t& p, size_t& code) {
    size_t zeros = 0;
    while (p < file.size()) {
        const uint8_t b = file[p++];
        if (b == 0) {
            ++zeros;
        } else if (b == 1 && zeros >= 2) {
            code = p - 1 - (zeros < 3 ? zeros : 3);
            return true;
        } else {
            zeros = 0;
        }
    }
    return false;
}

// Cuts `file` as the reader does, delivering units of at most `maxUnit` bytes.
inline Split split(const std::vector<uint8_t>& file, size_t maxUnit) {
    Split out;
    size_t pos = 0;
    for (;;) {
        size_t p = pos;
        size_t start = 0;
        if (!nextStartCode(file, p, start)) return out;
        size_t end = file.size();
        nextStartCode(file, p, end);
        if (end - start > maxUnit) {
            out.refused = true;
            return out;
        }
        out.units.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(start),
                               file.begin() + static_cast<std::ptrdiff_t>(end));
        pos = end;
    }
}

}  // namespace annexb_reference
