// YUVReader: plane layouts, pictures as file slices, time stamps, refusals
// and cut pictures.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "readers/yuv_reader.h"
#include "readers_test_support.h"

using nyvex::readers::kYuvFormatNV12;
using nyvex::readers::kYuvFormatNV21;
using nyvex::readers::kYuvFormatYUV420P;
using nyvex::readers::YuvPicture;
using nyvex::readers::YUVReader;
using readers_test::Bytes;
using readers_test::TempFile;

namespace {

struct Layout {
    int32_t format, width, height, stride;
    uint32_t planes[3];   // plane sizes
    uint32_t strides[3];
};

const Layout kLayouts[] = {
    {kYuvFormatYUV420P, 1920, 1080, 1920, {2073600, 518400, 518400}, {1920, 960, 960}},
    {kYuvFormatNV12, 1920, 1080, 2048, {2211840, 1105920, 0}, {2048, 2048, 0}},
    {kYuvFormatYUV420P, 5, 3, 5, {15, 6, 6}, {5, 3, 3}},
    {kYuvFormatNV21, 5, 3, 5, {15, 12, 0}, {5, 6, 0}},
    {kYuvFormatNV12, 4, 2, 6, {12, 6, 0}, {6, 6, 0}},
};

uint32_t total(const Layout& l) { return l.planes[0] + l.planes[1] + l.planes[2]; }

// Each picture is the next slice of the file, its planes back to back with
// the layout's sizes and strides; every call uses a time stamp.
TEST(YUVReader, PicturesAreFileSlices) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(std::to_string(l.format) + " " + std::to_string(l.width) + "x" + std::to_string(l.height));
        const uint32_t size = total(l);
        const Bytes file = readers_test::pattern(2 * size, static_cast<uint32_t>(l.stride));
        TempFile tmp(file);
        YUVReader reader(tmp.path(), l.format, l.width, l.height, l.stride);
        reader.init();
        ASSERT_EQ(static_cast<int32_t>(size), reader.pictureSize());

        YuvPicture pic;
        for (int64_t pts : {0, 1}) {
            ASSERT_TRUE(reader.getFrame(pic));
            EXPECT_EQ(pts, pic.pts);
            EXPECT_EQ(size, pic.dataSize);
            EXPECT_EQ(static_cast<uint32_t>(l.width), pic.width);
            EXPECT_EQ(static_cast<uint32_t>(l.height), pic.height);
            EXPECT_EQ(l.format, pic.pixelFormat);
            EXPECT_EQ(pic.planes[0] + l.planes[0], pic.planes[1]);
            EXPECT_EQ(l.planes[2] ? pic.planes[1] + l.planes[1] : nullptr, pic.planes[2]);
            for (int p = 0; p < 3; ++p) EXPECT_EQ(l.strides[p], pic.strides[p]);
            EXPECT_EQ(0, std::memcmp(file.data() + pts * size, pic.planes[0], size));
        }
        EXPECT_FALSE(reader.getFrame(pic));  // end of file, pts 2 used up
        reader.seekToStart();
        ASSERT_TRUE(reader.getFrame(pic));
        EXPECT_EQ(3, pic.pts);
        EXPECT_EQ(0, std::memcmp(file.data(), pic.planes[0], size));
        reader.release();
    }
}

// A picture cut in its last plane is delivered with the rest of that plane
// zeroed, not with bytes of the picture before; one cut in an earlier plane
// is not delivered.
TEST(YUVReader, CutPictures) {
    const Layout& l = kLayouts[2];  // YUV420P 5x3: 15 + 6 + 6
    const Bytes full = readers_test::pattern(27, 9);
    struct Case {
        size_t cut;  // bytes of the second picture in the file
        bool delivered;
    } cases[] = {{0, false}, {10, false}, {15, false}, {20, false}, {22, true}, {26, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        Bytes file = full;
        for (size_t i = 0; i < c.cut; ++i) file.push_back(static_cast<uint8_t>(0xA0 + i));
        TempFile tmp(file);
        YUVReader reader(tmp.path(), l.format, l.width, l.height, l.stride);
        reader.init();
        YuvPicture pic;
        ASSERT_TRUE(reader.getFrame(pic));
        ASSERT_EQ(c.delivered, reader.getFrame(pic));
        if (c.delivered) {
            EXPECT_EQ(0, std::memcmp(file.data() + 27, pic.planes[0], c.cut));
            for (size_t i = c.cut; i < 27; ++i) EXPECT_EQ(0, pic.planes[0][i]) << i;
        }
        EXPECT_FALSE(reader.getFrame(pic));
        EXPECT_EQ(3, reader.counter());
    }
}

// Refused formats and sizes print their message, open nothing (no message
// about the missing file) and leave the reader reading nothing.
TEST(YUVReader, Refusals) {
    const std::string missing = readers_test::missingPath();
    struct Case {
        int32_t format, width, height, stride;
        std::string out;
    } cases[] = {
        {18, 4, 4, 4, "Sorry, format 18 is not supported yet!\n"},
        {-1, 4, 4, 4, "Sorry, format -1 is not supported yet!\n"},
        {0, 0, 4, 4, "Sorry, size 0x4 with stride 4 is not supported!\n"},
        {12, 4, -2, 4, "Sorry, size 4x-2 with stride 4 is not supported!\n"},
        {13, 4, 4, 0, "Sorry, size 4x4 with stride 0 is not supported!\n"},
        {0, 37837, 37837, 37837, "Sorry, size 37837x37837 with stride 37837 is not supported!\n"},
        {0, 46341, 46341, 46341, "Sorry, size 46341x46341 with stride 46341 is not supported!\n"},
        {0, 4, 4, 4, "Fail to open file <" + missing + ">\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        YUVReader reader(missing, c.format, c.width, c.height, c.stride);
        testing::internal::CaptureStdout();
        reader.init();
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
        YuvPicture pic;
        EXPECT_FALSE(reader.getFrame(pic));
        EXPECT_EQ(nullptr, pic.planes[0]);
        EXPECT_EQ(0, pic.pts);
        EXPECT_EQ(0, reader.pictureSize());
    }
    // The largest square YUV420P picture within 32 bits: 37836 x 37836 is
    // 2,147,344,344 bytes; 37837 x 37837 would be 2,147,495,691.
    YUVReader big(missing, 0, 37836, 37836, 37836);
    testing::internal::CaptureStdout();
    big.init();
    EXPECT_EQ("Fail to open file <" + missing + ">\n", testing::internal::GetCapturedStdout());
}

// Reads before init, after release and after a failed init give nothing and
// use up a time stamp; a second init starts again from the first picture.
TEST(YUVReader, Lifecycle) {
    const Bytes file = readers_test::pattern(54, 3);
    TempFile tmp(file);
    YUVReader reader(tmp.path(), kYuvFormatYUV420P, 5, 3, 5);
    YuvPicture pic;
    EXPECT_FALSE(reader.getFrame(pic));
    EXPECT_EQ(0, pic.pts);
    EXPECT_EQ(nullptr, pic.planes[0]);

    reader.init();
    ASSERT_TRUE(reader.getFrame(pic));
    EXPECT_EQ(1, pic.pts);
    EXPECT_EQ(0, std::memcmp(file.data(), pic.planes[0], 27));
    reader.init();
    ASSERT_TRUE(reader.getFrame(pic));
    EXPECT_EQ(2, pic.pts);
    EXPECT_EQ(0, std::memcmp(file.data(), pic.planes[0], 27));

    reader.release();
    EXPECT_FALSE(reader.getFrame(pic));
    EXPECT_EQ(0u, pic.dataSize);
    reader.seekToStart();
    reader.release();
    EXPECT_EQ(4, reader.counter());
}

}  // namespace
