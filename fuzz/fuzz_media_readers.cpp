// libFuzzer target: the media file readers' parsers on arbitrary bytes.
//
// The first byte picks H264Reader's window and unit limit (small ones, so
// that window edges and refusals are met all the time); the rest is the file.
// - H264Reader cuts the file; its units must be those of the unit rules
//   written byte by byte, and a refused unit must stay refused.
// - The JPEG marker walk runs on an exact-size copy of the file; its result
//   must be that of the walk written step by step, with a forward search for
//   every non-baseline frame header.
// - The media library's sequence header parsing (nymediaGetVideoInfo, H.264
//   and HEVC) runs on the file: it answers 0 or a refusal, and a malformed
//   header (a scaling-list delta out of range, say) reads nothing undefined.
// - Its H.264 sequence sets of the file and their rewrite without
//   reordering: the rewrite keeps every set that parsed (id, size, POC type)
//   and gives each set it could rewrite a reordering depth of 0.
// Run with -close_fd_mask=3: the readers report refusals on stdout/stderr.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "annexb_reference.h"
#include "nymedia.h"
#include "nymedia_bitstream.h"
#include "readers/h264_reader.h"
#include "readers/jpeg_reader.h"

namespace {

using nyvex::readers::H264Reader;
using nyvex::readers::H264Unit;
using nyvex::readers::JpegLength;

constexpr size_t kWindows[16] = {1, 2, 3, 4, 5, 6, 7, 8, 13, 16, 31, 64, 100, 256, 1024, 1 << 16};
constexpr size_t kUnitLimits[16] = {1, 2, 3, 4, 5, 6, 8, 9, 12, 16, 33, 64, 100, 255, 1024, 1 << 16};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_media_readers: %s\n", what);
    std::abort();
}

// The fuzzer's file, reached by path: an anonymous in-memory file.
const std::string& scratchPath() {
    static const std::string path = [] {
        const int fd = memfd_create("fuzz_media_readers", 0);
        if (fd < 0) fail("memfd_create failed");
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void writeScratch(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(scratchPath().c_str(), "wb");
    if (!f) fail("cannot write the scratch file");
    if (size && std::fwrite(data, 1, size, f) != size) fail("short write");
    std::fclose(f);
}

void checkH264(const std::vector<uint8_t>& file, size_t window, size_t maxUnit) {
    const annexb_reference::Split want = annexb_reference::split(file, maxUnit);
    H264Reader reader(scratchPath(), maxUnit, window);
    reader.init();
    H264Unit unit;
    for (size_t i = 0; i < want.units.size(); ++i) {
        if (!reader.getStream(unit)) fail("a unit is missing");
        if (unit.pts != static_cast<int64_t>(i)) fail("wrong pts");
        if (unit.size != want.units[i].size() || std::memcmp(unit.data, want.units[i].data(), unit.size) != 0) {
            fail("a unit differs");
        }
    }
    if (reader.getStream(unit)) fail("a unit too many");
    if (reader.getStream(unit)) fail("a unit after the end or after a refusal");
    reader.release();
}

// The walk step by step: a marker without a length field is stepped over,
// any other opens a segment that is passed by its length; a non-baseline
// frame header searches the rest of the data for EOI markers; a JFXX
// thumbnail's own EOI is kept for a file whose main image has none.
JpegLength referenceWalk(const uint8_t* d, size_t len, bool thumbnails = true) {
    JpegLength out;
    size_t i = 0;
    while (i < len) {
        if (d[i] != 0xFF) {
            ++i;
            continue;
        }
        if (i + 1 >= len) return out;
        const uint8_t m = d[i + 1];
        if (m == 0xD9) {
            out.length = static_cast<uint32_t>(i + 2);
            out.eoiFound = true;
            return out;
        }
        if (m == 0xFF) {
            i += 1;
            continue;
        }
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            i += 2;
            continue;
        }
        if (i + 3 >= len) return out;
        const size_t length = size_t{d[i + 2]} << 8 | d[i + 3];
        if (m == 0xC1 || m == 0xC2 || m == 0xC3 || (m >= 0xC5 && m <= 0xCB)) {
            const size_t e = i + 2 + length;
            if (e > len) return out;
            size_t last = e - 1;
            for (size_t j = e - 1; j + 1 < len; ++j) {
                if (d[j] == 0xFF && d[j + 1] == 0xD9) last = j;
            }
            if (last + 1 >= len) return out;
            if (d[last + 1] == 0xD9) {
                out.length = static_cast<uint32_t>(last + 2);
                out.eoiFound = true;
                return out;
            }
            i = last + 1;
            continue;
        }
        const size_t next = i + 2 + length;
        if (thumbnails && m == 0xE0 && i + 9 < len && d[i + 4] == 'J' && d[i + 5] == 'F' && d[i + 6] == 'X' &&
            d[i + 7] == 'X' && d[i + 8] == 0 && d[i + 9] == 0x10) {
            const size_t start = i + 10;
            const size_t end = next < len ? next : len;
            if (start < end) {
                const JpegLength inner = referenceWalk(d + start, end - start, false);
                if (inner.eoiFound) out.length = static_cast<uint32_t>(start + inner.length);
            }
        }
        if (next >= len) return out;
        i = next;
    }
    return out;
}

// The sequence header parsers of the media library on the file.
void checkVideoInfo(const std::vector<uint8_t>& file) {
    static const bool initialized = nymediaSystemInitialize() == nymediaER_SUCCESS;
    if (!initialized) fail("nymediaSystemInitialize failed");
    std::vector<uint8_t> copy(file);
    const nymediaStream stream{copy.empty() ? nullptr : copy.data(), static_cast<uint32_t>(copy.size()), 0, 0};
    for (const nymediaCodecType codec : {NYMEDIA_CODEC_DEC_H264, NYMEDIA_CODEC_DEC_HEVC}) {
        nymediaDecVideoInfo info{};
        const nymediaErr rc = nymediaGetVideoInfo(&stream, codec, &info);
        if (rc != nymediaER_SUCCESS && rc != nymediaER_RSLT_ERR_BAD_PARAMETER) fail("unexpected video info status");
        if (rc == nymediaER_SUCCESS && (info.width == 0 || info.height == 0)) fail("a parsed header without a size");
    }
}

void checkSequenceRewrite(const std::vector<uint8_t>& file) {
    using nymedia_impl::SequenceInfo;
    const std::vector<uint8_t> copy(file);  // exact size
    const std::vector<SequenceInfo> sets = nymedia_impl::h264SequenceSets(copy.data(), copy.size());
    std::vector<uint8_t> rewritten;
    if (!nymedia_impl::h264WithoutReordering(copy.data(), copy.size(), &rewritten)) {
        for (const SequenceInfo& s : sets) {
            if (s.restrictionBit != 0) fail("a set that could be rewritten was not");
        }
        return;
    }
    const std::vector<SequenceInfo> again = nymedia_impl::h264SequenceSets(rewritten.data(), rewritten.size());
    if (again.size() != sets.size()) fail("the rewrite changed the sequence sets");
    for (size_t i = 0; i < sets.size(); ++i) {
        const SequenceInfo &a = sets[i], &b = again[i];
        if (a.spsId != b.spsId || a.width != b.width || a.height != b.height || a.pocType != b.pocType) {
            fail("the rewrite changed a sequence set");
        }
        if (a.restrictionBit != 0 && (!b.reorderSignalled || b.reorderDepth != 0)) fail("a set still reorders");
    }
}

void checkJpeg(const std::vector<uint8_t>& file) {
    // An exact-size heap copy, so that any read past the data is caught.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(file.size() ? file.size() : 1));
    if (!file.empty()) std::memcpy(copy, file.data(), file.size());
    const JpegLength got = nyvex::readers::jpegImageLength(file.empty() ? nullptr : copy, file.size());
    const JpegLength want = referenceWalk(copy, file.size());
    std::free(copy);
    if (got.length != want.length || got.eoiFound != want.eoiFound) fail("the JPEG walk differs");
    if (got.length > file.size()) fail("JPEG length past the data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1 << 20)) return 0;
    const size_t window = kWindows[data[0] & 15];
    const size_t maxUnit = kUnitLimits[data[0] >> 4];
    const std::vector<uint8_t> file(data + 1, data + size);
    writeScratch(file.data(), file.size());
    checkH264(file, window, maxUnit);
    checkJpeg(file);
    checkVideoInfo(file);
    checkSequenceRewrite(file);
    return 0;
}
