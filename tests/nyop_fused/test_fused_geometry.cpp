// Pure size and geometry rules of the fused operators.
#include <gtest/gtest.h>

#include <string>

#include "op/op_fused_geometry.h"

namespace fz = nyvex::nyop::fused;

namespace {

// One row of expected letterbox results for an iw x ih input fitted into ow x oh; the named
// columns of the table below follow this field order.
struct LetterboxCase {
    int32_t iw, ih, ow, oh;
    bool scaleup;
    int32_t unpadW, unpadH;
    uint32_t top, bottom, left, right;
    uint8_t flag;
    uint64_t buffer;
};

// Test names: "in1920x1080_out640x640", "_noscaleup" added when the ratio is capped.
std::string caseName(const LetterboxCase& c) {
    // gtest refuses two parameters with the same name, so each table row needs a distinct
    // combination of sizes and scaleup.
    return "in" + std::to_string(c.iw) + "x" + std::to_string(c.ih) + "_out" + std::to_string(c.ow) + "x" +
           std::to_string(c.oh) + (c.scaleup ? "" : "_noscaleup");
}
// Lets gtest print a failing row by its case name instead of its raw bytes.
void PrintTo(const LetterboxCase& c, std::ostream* os) { *os << caseName(c); }

class LetterboxTable : public ::testing::TestWithParam<LetterboxCase> {};

TEST_P(LetterboxTable, GeometryMatches) {
    const LetterboxCase& c = GetParam();
    fz::LetterboxGeometry g;
    // ASSERT rather than EXPECT, so a refused geometry stops before its unset fields are compared.
    ASSERT_TRUE(fz::letterboxGeometry(c.iw, c.ih, c.ow, c.oh, c.scaleup, &g));
    EXPECT_EQ(g.unpadWidth, c.unpadW);
    EXPECT_EQ(g.unpadHeight, c.unpadH);
    EXPECT_EQ(g.edgeTop, c.top);
    EXPECT_EQ(g.edgeBottom, c.bottom);
    EXPECT_EQ(g.edgeLeft, c.left);
    EXPECT_EQ(g.edgeRight, c.right);
    EXPECT_EQ(g.paddingFlag, c.flag);
    EXPECT_EQ(g.paddedWidth, static_cast<uint64_t>(c.ow));
    EXPECT_EQ(g.paddedHeight, static_cast<uint64_t>(c.oh));
    EXPECT_EQ(g.bufferSize, c.buffer);
}

// Worked row 2: 1280x720 into 300x300 scales by 300/1280, giving 169 rows; the margin of 131
// splits 65 above and 66 below. The buffer is 300*300 = 90000 pixels rounded up to 90048, times 3
// = 270144. In these rows the flag is 0 only where input and output sizes are equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, LetterboxTable,
    ::testing::Values(
        // iw    ih    ow   oh   up    uw   uh   top  bot  left right flag buffer
        LetterboxCase{1920, 1080, 640, 640, true, 640, 360, 140, 140, 0, 0, 1, 1228800},
        LetterboxCase{1280, 720, 300, 300, true, 300, 169, 65, 66, 0, 0, 1, 270144},  // odd margin: extra row below
        LetterboxCase{100, 100, 101, 51, true, 51, 51, 0, 0, 25, 25, 1, 15552},
        LetterboxCase{100, 100, 101, 100, true, 100, 100, 0, 0, 0, 1, 1, 30336},  // odd margin: extra column right
        LetterboxCase{300, 200, 300, 200, true, 300, 200, 0, 0, 0, 0, 0, 180096},
        LetterboxCase{200, 100, 400, 200, true, 400, 200, 0, 0, 0, 0, 1, 240000},  // enlarged, flag still 1
        LetterboxCase{1280, 720, 640, 640, true, 640, 360, 140, 140, 0, 0, 1, 1228800},
        LetterboxCase{416, 416, 416, 416, true, 416, 416, 0, 0, 0, 0, 0, 519168},
        LetterboxCase{200, 100, 400, 200, false, 200, 100, 50, 50, 100, 100, 1, 240000}),  // ratio capped at 1
    [](const ::testing::TestParamInfo<LetterboxCase>& info) { return caseName(info.param); });

// Each case has a zero or negative dimension; edgeTop is preset to 77 to show that a refusal
// writes nothing into the result.
TEST(LetterboxGeometry, ZeroOrNegativeSizeIsRefusedAndLeavesResultAlone) {
    const int32_t cases[][4] = {{0, 100, 640, 640}, {100, 0, 640, 640}, {100, 100, 0, 640},
                                {100, 100, 640, 0}, {0, 0, 0, 0},       {-1, 100, 640, 640}};
    for (const auto& c : cases) {
        fz::LetterboxGeometry g;
        g.edgeTop = 77;
        EXPECT_FALSE(fz::letterboxGeometry(c[0], c[1], c[2], c[3], true, &g));
        EXPECT_EQ(g.edgeTop, 77u);
    }
    EXPECT_FALSE(fz::letterboxGeometry(10, 10, 10, 10, true, nullptr));
}

// 65536*65536 is 2^32, which is already zero in 32 bits, so only a 64-bit product gives
// 12884901888 here.
TEST(LetterboxGeometry, HugeOutputBufferIsReportedIn64Bits) {
    fz::LetterboxGeometry g;
    ASSERT_TRUE(fz::letterboxGeometry(65536, 65536, 65536, 65536, true, &g));
    EXPECT_EQ(g.bufferSize, 65536ull * 65536ull * 3ull);
}

// Example: 100x75 is 7500 pixels, rounded up to 7552 (118*64), times 3 = 22656.
TEST(FusedSizes, ThreeChannelBufferRoundsPixelsTo64) {
    EXPECT_EQ(fz::threeChannelBufferBytes(300, 300), 270144u);
    EXPECT_EQ(fz::threeChannelBufferBytes(100, 75), 22656u);
    EXPECT_EQ(fz::threeChannelBufferBytes(224, 224), 150528u);
    EXPECT_EQ(fz::threeChannelBufferBytes(100, 50), 15168u);
    EXPECT_EQ(fz::threeChannelBufferBytes(0, 0), 0u);
    EXPECT_EQ(fz::threeChannelBufferBytes(65536, 65536), 12884901888ull);  // no 32-bit wrap
}

// Input type and size, expected tensor width and height after rounding, and expected output bytes.
struct TensorCase {
    int32_t type;
    uint32_t w, h;
    uint32_t tw, th;
    uint64_t bytes;
};

// Test names: "type1_224x224" ("typem1" for type -1).
std::string caseName(const TensorCase& c) {
    // A '-' is not allowed in a gtest name, so type -1 is spelled "m1".
    return "type" + (c.type < 0 ? "m" + std::to_string(-c.type) : std::to_string(c.type)) + "_" + std::to_string(c.w) +
           "x" + std::to_string(c.h);
}
void PrintTo(const TensorCase& c, std::ostream* os) { *os << caseName(c); }

class TensorTable : public ::testing::TestWithParam<TensorCase> {};

TEST_P(TensorTable, SizeAndDims) {
    const TensorCase& c = GetParam();
    uint32_t tw = 0;
    uint32_t th = 0;
    fz::tensorDims(c.type, c.w, c.h, &tw, &th);
    EXPECT_EQ(tw, c.tw);
    EXPECT_EQ(th, c.th);
    EXPECT_EQ(fz::tensorOutputBytes(c.type, c.w, c.h), c.bytes);
}

// The rows show the rules: type 1 rounds 100x50 to 104x56, giving 104*56*4 = 23296 bytes; types 2
// and 4 round both sides to 16; types 1 and 3 round width to 8 and height to 8 (200 stays 200);
// types 0, 5, 6 and -1 do not round. Types 3 and 4 take 8 bytes per pixel, the others 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorTable,
    ::testing::Values(TensorCase{1, 224, 224, 224, 224, 200704}, TensorCase{2, 225, 225, 240, 240, 230400},
                      TensorCase{5, 225, 225, 225, 225, 202500}, TensorCase{4, 100, 50, 112, 64, 57344},
                      TensorCase{1, 100, 50, 104, 56, 23296}, TensorCase{0, 100, 50, 100, 50, 20000},
                      TensorCase{3, 640, 640, 640, 640, 3276800}, TensorCase{0, 640, 640, 640, 640, 1638400},
                      TensorCase{0, 300, 200, 300, 200, 240000}, TensorCase{1, 300, 200, 304, 200, 243200},
                      TensorCase{2, 300, 200, 304, 208, 252928}, TensorCase{3, 300, 200, 304, 200, 486400},
                      TensorCase{4, 300, 200, 304, 208, 505856}, TensorCase{6, 10, 10, 10, 10, 400},
                      TensorCase{-1, 10, 10, 10, 10, 400},
                      // the rounding masks keep 16 bits: 65535 rounds to 0
                      TensorCase{1, 65535, 8, 0, 8, 0},
                      // unrounded sizes beyond 32 bits are not truncated
                      TensorCase{0, 65536, 65536, 65536, 65536, 17179869184ull}),
    [](const ::testing::TestParamInfo<TensorCase>& info) { return caseName(info.param); });

// 65528 is the largest multiple of 8 and 65520 the largest multiple of 16 within 16 bits; one more
// would round past 65535.
TEST(FusedSizes, TensorDimsFitUpToTheMaskLimits) {
    EXPECT_TRUE(fz::tensorDimsFit(1, 65528, 65528));
    EXPECT_FALSE(fz::tensorDimsFit(1, 65529, 8));
    EXPECT_FALSE(fz::tensorDimsFit(3, 8, 65529));
    EXPECT_TRUE(fz::tensorDimsFit(2, 65520, 65520));
    EXPECT_FALSE(fz::tensorDimsFit(4, 65521, 16));
    EXPECT_TRUE(fz::tensorDimsFit(0, 0xFFFFFFFFu, 0xFFFFFFFFu));  // no rounding, no limit
    EXPECT_TRUE(fz::tensorDimsFit(5, 70000, 70000));
}

TEST(FusedSizes, InputBytes) {
    // Each NV12 size is w*h*3/2 truncated: 5x3 gives 45/2 = 22.
    EXPECT_EQ(fz::nv12InputBytesSigned(1920, 1080), 3110400u);
    EXPECT_EQ(fz::nv12InputBytesSigned(5, 3), 22u);
    EXPECT_EQ(fz::nv12InputBytesSigned(3, 3), 13u);
    EXPECT_EQ(fz::nv12InputBytesUnsigned(1920, 1080), 3110400u);
    EXPECT_EQ(fz::nv12InputBytesUnsigned(3, 3), 13u);
    // A product beyond int32 is halved as a signed number in one rule and
    // as an unsigned one in the other.
    EXPECT_EQ(fz::nv12InputBytesSigned(46341, 46341), 3221232422u);
    EXPECT_EQ(fz::nv12InputBytesUnsigned(46341, 46341), 1073748773u);
    // RGB input is w*h*3 with no rounding: 1920*1080*3 = 6220800.
    EXPECT_EQ(fz::rgbInputBytes(1920, 1080), 6220800u);
    EXPECT_EQ(fz::rgbInputBytes(1280, 720), 2764800u);
}

}  // namespace
