// JPEG marker walk, readJpegFile and JpegReader, on JPEG files built here.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "readers/jpeg_reader.h"
#include "readers_test_support.h"

using nyvex::readers::JpegLength;
using nyvex::readers::JpegReader;
using nyvex::readers::JpegStream;
using nyvex::readers::jpegImageLength;
using nyvex::readers::kJpegBufferSize;
using nyvex::readers::readJpegFile;
using readers_test::Bytes;
using readers_test::concat;
using readers_test::TempFile;

namespace {

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};

// A marker segment: FF, marker, big-endian length (counting itself), payload.
Bytes segment(uint8_t marker, const Bytes& payload) {
    const size_t len = payload.size() + 2;
    return concat({{0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, payload});
}

Bytes jfif() { return segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}); }

// Entropy-coded bytes: FF only as stuffed FF 00.
Bytes entropy(size_t n, uint32_t seed) {
    Bytes out;
    for (uint8_t b : readers_test::pattern(n, seed)) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0x00);
    }
    return out;
}

// A baseline (SOF0) or other-frame image: SOI, APP0, DQT, SOFn, DHT, SOS,
// entropy data, EOI.
Bytes image(uint8_t sof = 0xC0, const Bytes& app = jfif(), uint32_t seed = 1) {
    return concat({kSoi, app, segment(0xDB, Bytes(65, 1)),
                   segment(sof, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}),
                   segment(0xC4, Bytes(29, 2)), segment(0xDA, {3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0}),
                   entropy(200, seed), kEoi});
}

// A JFXX APP0 extension whose thumbnail is a complete small JPEG.
Bytes jfxx(const Bytes& thumbnail) {
    return segment(0xE0, concat({{'J', 'F', 'X', 'X', 0, 0x10}, thumbnail}));
}

// The walk on an exact-size heap copy, so that a read past the data is caught.
JpegLength walk(const Bytes& data) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
    std::copy(data.begin(), data.end(), copy.get());
    return jpegImageLength(data.empty() ? nullptr : copy.get(), data.size());
}

struct WalkCase {
    const char* name;
    Bytes data;
    uint32_t length;
    bool found;
};

template <size_t N>
void expectWalks(const WalkCase (&cases)[N]) {
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const JpegLength got = walk(c.data);
        EXPECT_EQ(c.length, got.length);
        EXPECT_EQ(c.found, got.eoiFound);
    }
}

TEST(JpegWalk, WellFormedFiles) {
    const Bytes base = image();
    const Bytes thumb = image(0xC0, jfif(), 7);
    const Bytes exif = segment(0xE1, concat({{'E', 'x', 'i', 'f', 0, 0}, thumb}));
    const Bytes withJfxx = concat({kSoi, jfif(), jfxx(thumb), Bytes(base.begin() + 2 + 18, base.end())});
    const Bytes progressive = concat({kSoi, jfif(), segment(0xC2, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}),
                                      entropy(50, 3), kEoi, entropy(50, 4), kEoi});
    const auto sz = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
    const WalkCase cases[] = {
        {"baseline", base, sz(base), true},
        {"baseline and 100 bytes after", concat({base, Bytes(100, 0x5A)}), sz(base), true},
        {"APP1 thumbnail skipped", concat({kSoi, exif, Bytes(base.begin() + 2, base.end())}), sz(base) + sz(exif),
         true},
        {"JFXX thumbnail passed", withJfxx, sz(withJfxx), true},
        {"progressive ends at the last EOI", progressive, sz(progressive), true},
        {"progressive, bytes after the last EOI", concat({progressive, {1, 2, 3}}), sz(progressive), true},
        {"other frame headers alike (SOF9)", image(0xC9), sz(image(0xC9)), true},
        {"DHT is no frame header", image(0xC4), sz(image(0xC4)), true},
        {"fill bytes before EOI", concat({kSoi, {0xFF, 0xFF, 0xD9}}), 5, true},
        {"APP1 lengths 0 and 1 still move on", concat({kSoi, {0xFF, 0xE1, 0, 0}, {0xFF, 0xE2, 0, 1}, kEoi}), 12,
         true},
    };
    expectWalks(cases);
}

// FF D9 inside a marker segment or stuffed entropy data ends nothing: every
// segment is passed by its length, and the image runs to its own EOI.
TEST(JpegWalk, EoiBytesInsideSegments) {
    const Bytes whole = image();
    const Bytes tail(whole.begin() + 2, whole.end());  // the image after its SOI
    const auto withSegment = [&](const Bytes& seg) { return concat({kSoi, seg, tail}); };
    const auto sz = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
    Bytes q(65, 1);
    q[10] = 0xFF;  // a quantisation value of 255 followed by 217
    q[11] = 0xD9;
    const Bytes cases[] = {
        withSegment(segment(0xDB, q)),                        // DQT
        withSegment(segment(0xDD, {0xFF, 0xD9})),             // DRI: restart interval 0xFFD9
        withSegment(segment(0xFE, {'a', 0xFF, 0xD9, 'b'})),   // COM
        withSegment(segment(0xE0, {'J', 'F', 'I', 'F', 0, 0xFF, 0xD9})),  // APP0, no JFXX
        withSegment(segment(0xC4, {0x00, 0xFF, 0xD9})),       // DHT
        concat({kSoi, segment(0xFE, {0xFF, 0xD9}), image()}),  // a comment, then a whole image
    };
    for (const Bytes& data : cases) {
        const JpegLength got = walk(data);
        EXPECT_EQ(sz(data), got.length);
        EXPECT_TRUE(got.eoiFound);
    }

    // Entropy-coded data: stuffed FF 00 and restart markers stay inside it.
    const Bytes scan = concat({kSoi, segment(0xDD, {0, 4}), segment(0xDA, {1, 1, 0, 0, 0x3F, 0}),
                               {0x12, 0xFF, 0x00, 0xD9, 0xFF, 0xD0, 0x34, 0xFF, 0xFF, 0xD1, 0x56}, kEoi, {1, 2}});
    EXPECT_EQ(sz(scan) - 2, walk(scan).length);
    // A segment whose length runs past the end hides the FF D9 after it.
    const Bytes cut = concat({kSoi, {0xFF, 0xFE, 0x40, 0x00}, kEoi});
    EXPECT_FALSE(walk(cut).eoiFound);
    EXPECT_EQ(0u, walk(cut).length);
}

TEST(JpegWalk, MalformedFiles) {
    const Bytes base = image();
    const Bytes thumb = image(0xC0, jfif(), 7);
    const Bytes jfxxOnly = concat({kSoi, jfif(), jfxx(thumb), Bytes(20, 0x11)});
    const WalkCase cases[] = {
        {"empty", {}, 0, false},
        {"no EOI", Bytes(base.begin(), base.end() - 2), 0, false},
        {"FF as the last byte", {0xFF, 0xD8, 0xFF}, 0, false},
        {"ends inside an APP1 length", {0xFF, 0xD8, 0xFF, 0xE1, 0x00}, 0, false},
        {"ends right after an APP1 marker", {0xFF, 0xD8, 0xFF, 0xE1}, 0, false},
        {"APP1 length past the end", concat({kSoi, {0xFF, 0xE1, 0x40, 0}, kEoi}), 0, false},
        {"ends right after an APP1 segment", concat({kSoi, segment(0xE1, {1, 2})}), 0, false},
        {"ends inside a SOF2 length", {0xFF, 0xD8, 0xFF, 0xC2, 0x00}, 0, false},
        {"SOF2 past the end", concat({kSoi, {0xFF, 0xC2, 0x40, 0, 1}}), 0, false},
        {"SOF2 length 0", concat({kSoi, {0xFF, 0xC2, 0, 0, 5}, kEoi}), 9, true},
        {"SOF2 up to the end", concat({kSoi, segment(0xC2, {1, 2, 3})}), 0, false},
        // Kept as it is: a JFXX file cut after its thumbnail gives the thumbnail's end.
        {"JFXX cut after the thumbnail", jfxxOnly, static_cast<uint32_t>(2 + jfif().size() + 10 + thumb.size()),
         false},
    };
    expectWalks(cases);
}

// readJpegFile reports a missing EOI on standard output, and an unopenable
// file on standard error and as an exception.
TEST(JpegReader, ReadsFilesAndReports) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[4096]);
    const Bytes base = image();
    struct Case {
        Bytes file;
        uint32_t length;
        const char* out;
    } cases[] = {
        {base, static_cast<uint32_t>(base.size()), ""},
        {Bytes(base.begin(), base.end() - 1), 0, "EOI missing from end of file!\n"},
        {{}, 0, "EOI missing from end of file!\n"},
    };
    for (const Case& c : cases) {
        TempFile tmp(c.file);
        uint32_t length = 99;
        testing::internal::CaptureStdout();
        uint8_t* got = readJpegFile(tmp.path(), buffer.get(), length);
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
        EXPECT_EQ(buffer.get(), got);
        EXPECT_EQ(c.length, length);
        EXPECT_TRUE(std::equal(c.file.begin(), c.file.end(), buffer.get()));
    }

    const std::string missing = readers_test::missingPath();
    uint32_t length = 99;
    testing::internal::CaptureStderr();
    try {
        readJpegFile(missing, buffer.get(), length);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Unable to open input file " + missing, e.what());
    }
    EXPECT_EQ("Unable to open input file " + missing + "\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(99u, length);
}

// The file size is taken in 64 bits before the 512 MiB cut: a sparse file of
// 4 GiB + 16 bytes is read as its first 512 MiB (the low 32 bits of its size
// would give 16 bytes, before its EOI).
TEST(JpegReader, FileSizeIn64Bits) {
    TempFile tmp;
    tmp.sparse((uint64_t{1} << 32) + 16, concat({kSoi, Bytes(20, 0x33), kEoi}));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kJpegBufferSize]);
    uint32_t length = 0;
    testing::internal::CaptureStdout();
    readJpegFile(tmp.path(), buffer.get(), length);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(24u, length);
}

TEST(JpegReader, Lifecycle) {
    const Bytes base = image();
    TempFile tmp(base);
    JpegReader reader(tmp.path());
    JpegStream stream;
    stream.size = 5;
    EXPECT_FALSE(reader.getStream(stream));  // before init: nothing read, nothing filled
    EXPECT_EQ(5u, stream.size);

    reader.init();
    reader.init();
    for (int round = 0; round < 2; ++round) {  // every call reads the file again
        stream.pts = 42;
        ASSERT_TRUE(reader.getStream(stream));
        EXPECT_EQ(base.size(), stream.size);
        EXPECT_EQ(0, stream.pts);
        EXPECT_EQ(0, std::memcmp(base.data(), stream.data, base.size()));
    }
    tmp.write({0xFF, 0xD8, 0x00});
    testing::internal::CaptureStdout();
    stream.pts = 42;
    EXPECT_FALSE(reader.getStream(stream));  // filled also when nothing was found
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, stream.size);
    EXPECT_EQ(0, stream.pts);
    EXPECT_NE(nullptr, stream.data);
    reader.release();
    EXPECT_FALSE(reader.getStream(stream));
}

}  // namespace
