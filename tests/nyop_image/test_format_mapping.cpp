// Format, interpolation and colour-conversion mappings.
#include "image_test_support.h"
#include "nyop_op_utils_format.h"

using namespace nyvex::nyop;
using imgtest::ImageTest;
using imgtest::opLogged;

namespace {

// Empty subclass so these checks run under ImageTest's setup and log capture.
class FormatMapping : public ImageTest {};

// Several format codes share one tile code, so the reverse map returns one representative per
// tile: 5001→3→5000 and 5003→2→5002.
TEST_F(FormatMapping, ImageFormatToTileAndBack) {
    struct Row {
        int format, tile, back;
    };
    const Row rows[] = {{0, 0, 0}, {1, 1, 1}, {5000, 3, 5000}, {5001, 3, 5000}, {5002, 2, 5002}, {5003, 2, 5002}};
    for (const Row& r : rows) {
        EXPECT_EQ(convertImageFormat2XIimgFormat(r.format), r.tile) << r.format;
        EXPECT_EQ(convertXIimgFormat2ImageFormat(r.tile), r.back) << r.tile;
    }
    // Valid conversions log nothing, even at trace level.
    EXPECT_TRUE(imgtest::opLogs(nybaseLL_TRACE).empty());
    // Unknown formats return -1 and warn with the value in the text.
    for (int bad : {5004, 5005, 2, -1}) {
        nysim::clearLogs();
        EXPECT_EQ(convertImageFormat2XIimgFormat(bad), -1);
        EXPECT_TRUE(opLogged("image format " + std::to_string(bad) + " is not expected.", nybaseLL_WARN));
    }
    // The reverse map refuses tile 4 with -1; no log is checked for it.
    EXPECT_EQ(convertXIimgFormat2ImageFormat(4), -1);
}

TEST_F(FormatMapping, ResizeTypeToInterpolationAndBack) {
    // Each pair must round-trip in both directions.
    const int pairs[][2] = {{5, 4097}, {6, 8192}, {7, 4099}, {8, 8193}, {9, 4096}, {11, 4098}};
    for (const auto& p : pairs) {
        EXPECT_EQ(convertResizeType2ImgInterpolate(p[0]), p[1]);
        EXPECT_EQ(convertImgInterpolate2ResizeType(p[1]), p[0]);
    }
    // Resize types without an interpolation return -1 and warn.
    for (int bad : {0, 1, 4, 10, 12}) {
        nysim::clearLogs();
        EXPECT_EQ(convertResizeType2ImgInterpolate(bad), -1) << bad;
        EXPECT_TRUE(opLogged("no corresponding interpolate method found for resize type " + std::to_string(bad) + ".",
                             nybaseLL_WARN));
    }
    nysim::clearLogs();
    // An unmapped interpolation also warns on the reverse lookup.
    EXPECT_EQ(convertImgInterpolate2ResizeType(4100), -1);
    EXPECT_TRUE(opLogged("no corresponding resize type found for interpolate method 4100.", nybaseLL_WARN));
}

TEST_F(FormatMapping, ColourConversionPairs) {
    struct Row {
        int code, in, out;
        bool ok;
    };
    // A code may accept one pair and refuse another: 3 takes 5001↔5000 but not 5002→5003, and 14
    // takes 5001→0 but not 5000→0.
    const Row rows[] = {
        {0, 0, 5000, true},     {0, 0, 5001, false},    {1, 0, 5001, true},     {2, 5004, 5004, true},
        {2, 0, 1, false},       {3, 5001, 5000, true},  {3, 5000, 5001, true},  {3, 5002, 5003, false},
        {4, 5003, 5000, true},  {5, 5002, 5001, true},  {6, 5003, 5001, true},  {7, 5002, 5000, true},
        {8, 0, 5004, true},     {9, 5003, 5004, true},  {10, 5001, 5004, true}, {11, 5002, 5004, true},
        {12, 5000, 5004, true}, {13, 5000, 0, true},    {14, 5001, 0, true},    {14, 5000, 0, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(validateColorCvtType(static_cast<nyopColorCvtCode>(r.code), static_cast<nyopImageType>(r.in),
                                       static_cast<nyopImageType>(r.out)),
                  r.ok)
            << r.code << ": " << r.in << " -> " << r.out;
    }
    EXPECT_TRUE(imgtest::opLogs(nybaseLL_TRACE).empty());  // a refused pair is silent
    // An unknown code, unlike a refused pair, is logged at error level.
    EXPECT_FALSE(validateColorCvtType(static_cast<nyopColorCvtCode>(15), nyopIMG_YUV_NV12, nyopIMG_YUV_NV12));
    EXPECT_TRUE(opLogged("color cvt code 15 is not supported.", nybaseLL_ERROR));
}

}  // namespace
