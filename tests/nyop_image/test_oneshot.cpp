// One-shot image calls: one run per call on the simulated card (instruction,
// records, input and output addresses) and their refusals.
#include <functional>
#include <stdexcept>

#include "image_test_support.h"
#include "nydevrt.h"
#include "nyop_api.h"

using imgtest::Datasets;
using imgtest::ImageTest;
using imgtest::LastRun;
using imgtest::opLogged;

namespace {

// Builds an image description from five values in the order width, height, width pitch, height
// pitch and format, so each geometry in this file is spelled out in one call.
nyopImageDesc desc(int w, int h, int wp, int hp, nyopImageType format) {
    nyopImageDesc d;
    d.imageWidth = w;
    d.imageHeight = h;
    d.imageWidthPitch = wp;
    d.imageHeightPitch = hp;
    d.imageFormat = format;
    return d;
}

class OneShot : public ImageTest {
protected:
    // Buffers are allocated after the base SetUp so that deviceBuffer can use the simulated card
    // the base fixture prepares.
    void SetUp() override {
        ImageTest::SetUp();
        in_ = deviceBuffer();
        // Sixteen output buffers cover the largest output count nyopScale accepts (its refusal
        // message gives the range [1,16]), and they also serve the batch rows that read up to
        // three handles.
        for (int i = 0; i < 16; ++i) outs_.push_back(deviceBuffer());
        // The single-output calls write to outs_[0], so checkRun's comparison by position works
        // for them as well as for multi-output calls.
        out_ = outs_[0];
    }

    // The run's instruction and address lists.
    LastRun checkRun(uint32_t typeId, uint32_t configs, uint32_t outputs) {
        // Reads the instruction and address lists the simulator recorded for the most recent run;
        // a call that never ran would leave an older run here.
        LastRun run = imgtest::lastRun();
        EXPECT_EQ(run.opTypeId, typeId);
        EXPECT_EQ(run.configs.size(), configs);
        // Every call in this file has exactly one input, so the list must be exactly the address
        // of in_.
        EXPECT_EQ(run.inputs, std::vector<uint64_t>{imgtest::addr(in_)});
        EXPECT_EQ(run.outputs.size(), outputs);
        // Outputs are matched by index, so output i must be written to outs_[i]; for example, a
        // batch of 3 uses outs_[0..2].
        for (size_t i = 0; i < run.outputs.size(); ++i) EXPECT_EQ(run.outputs[i], imgtest::addr(outs_[i]));
        // A stream block still live after the call means the one-shot path left parameter memory
        // on the card.
        EXPECT_EQ(nysim::liveBlocks().stream, 0u);
        return run;
    }

    // uid the next op gets (creates and destroys one op).
    uint32_t nextUid() {
        nyopOp* op = nullptr;
        // Creating an op takes the next uid from a counter, so this probe reports that value and
        // also uses it up.
        EXPECT_EQ(nyopCreateOp(nyopOP_FLIP, &op), 0u);
        uint32_t uid = 0;
        EXPECT_EQ(nyopGetOpAttr(op, "uid", nyopDT_UINT_32, &uid), 0u);
        // Destroying the probe does not return its uid: two calls to nextUid with nothing in
        // between differ by exactly 1.
        nyopDestroyOp(op);
        return uid;
    }

public:
    // These members are public because the table helper struct A reads them from outside the
    // class.
    void* in_ = nullptr;
    void* out_ = nullptr;
    std::vector<void*> outs_;
};

// Height 1080 with height pitch 1088: the tests that read pitch fields can tell a pitch from a
// height.
const nyopImageDesc kNv12Image = desc(1920, 1080, 1920, 1088, nyopIMG_YUV_NV12);

TEST_F(OneShot, Resize) {
    // The output width pitch 704 is wider than the width 640, so the record shows which of the two
    // was passed on.
    nyopImageDesc out = desc(640, 480, 704, 480, nyopIMG_RGB_PLANAR);
    ASSERT_EQ(nyopResize(nyopRESIZE_BILINEAR_CV, kNv12Image, in_, out, out_), 0u);
    // Resize produces op type 2006, three config records and one output.
    LastRun run = checkRun(2006, 3, 1);
    // Record 0 begins with the input width.
    EXPECT_EQ(run.field<int32_t>(0, 0), 1920);
    // Offset 20 holds the input height pitch, 1088 and not the height 1080.
    EXPECT_EQ(run.field<uint32_t>(0, 20), 1088u);
    EXPECT_EQ(run.field<uint32_t>(0, 24), 704u);  // the output pitch as given
    // 6 is the value of nyopRESIZE_BILINEAR_CV; the scale refusal below names the same type as 6.
    EXPECT_EQ(run.field<int32_t>(0, 32), 6);
    EXPECT_EQ(run.field<int32_t>(1, 0), 0);
    EXPECT_EQ(run.field<int32_t>(2, 0), 5000);
}

TEST_F(OneShot, Crop) {
    nyopCropRect rect{1280, 600, 640, 480};  // reaches the right edge exactly
    nyopImageDesc out = desc(640, 480, 640, 480, nyopIMG_YUV_NV12);
    // The rectangle also reaches the bottom edge exactly: 600 + 480 = 1080. It is accepted, so the
    // bound check is inclusive.
    ASSERT_EQ(nyopCrop(&rect, kNv12Image, in_, out, out_), 0u);
    LastRun run = checkRun(2005, 1, 1);
    // Offset 0 is the format: NV12 shows as 0, as the crop format-mismatch message also shows.
    EXPECT_EQ(run.field<int32_t>(0, 0), 0);
    EXPECT_EQ(run.field<int32_t>(0, 24), 640);
    // The rectangle's origin is stored at offsets 36 (x = 1280) and 40 (y = 600).
    EXPECT_EQ(run.field<int32_t>(0, 36), 1280);
    EXPECT_EQ(run.field<int32_t>(0, 40), 600);
}

TEST_F(OneShot, CropTakesTheOutputSizeOverTheRectangle) {
    nyopCropRect rect{0, 0, 100, 100};
    nyopImageDesc out = desc(64, 32, 64, 32, nyopIMG_YUV_NV12);
    ASSERT_EQ(nyopCrop(&rect, kNv12Image, in_, out, out_), 0u);
    // A 100 x 100 rectangle with a 64 x 32 output only produces a warning, and the crop still
    // runs.
    EXPECT_TRUE(opLogged("crop rect width/height is not the same with width/height in outputImageDesc.", nybaseLL_WARN));
    // The output width 64 is the one recorded, not the rectangle's 100.
    EXPECT_EQ(checkRun(2005, 1, 1).field<int32_t>(0, 24), 64);
}

TEST_F(OneShot, YuvFlip) {
    // The flip keeps the input geometry, so the output description is a copy of the input.
    nyopImageDesc out = kNv12Image;
    ASSERT_EQ(nyopYuvFlip(nyopFLIP_Y_AXIS, kNv12Image, in_, out, out_), 0u);
    LastRun run = checkRun(1100, 1, 1);
    // Offset 8 holds the height pitch 1088.
    EXPECT_EQ(run.field<int32_t>(0, 8), 1088);
    // The flip type (nyopFLIP_Y_AXIS here) is stored at offset 32.
    EXPECT_EQ(run.field<int32_t>(0, 32), 1);
}

TEST_F(OneShot, WarpAffine) {
    nyopAffineMatrix m{{1.0, 0.25, -3.0, -0.5, 2.0, 7.5}};
    nyopPaddingValues border{{16, 128, 255}};
    nyopImageDesc out = desc(640, 360, 640, 360, nyopIMG_YUV_NV12);
    // Mode 2 and border mode 3 pass the call's own checks.
    ASSERT_EQ(nyopWarpAffine(&m, nyopWARP_AFFINE_MODE_BUTT, nyopEDGE_PADDING_TYPE_BUTT, &border, kNv12Image, in_, out,
                             out_),
              0u);
    // Warp affine has op type 2003 and one record holding matrix, modes and border values.
    LastRun run = checkRun(2003, 1, 1);
    // The six matrix entries are stored as doubles at offsets 32, 40, 48, 56, 64 and 72, in the
    // order given.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(run.field<double>(0, 32 + 8 * k), m.matrix[k]);
    EXPECT_EQ(run.field<int32_t>(0, 80), 2);
    EXPECT_EQ(run.field<int32_t>(0, 84), 3);
    // The three border values follow as int32 at 88, 92 and 96, in their original order.
    EXPECT_EQ(run.field<int32_t>(0, 88), 16);
    EXPECT_EQ(run.field<int32_t>(0, 92), 128);
    EXPECT_EQ(run.field<int32_t>(0, 96), 255);
}

TEST_F(OneShot, CvtColor) {
    nyopImageDesc in = desc(640, 480, 640, 480, nyopIMG_YUV_NV12);
    nyopImageDesc out = desc(640, 480, 640, 480, nyopIMG_BGR_PLANAR);
    // NV12 in and BGR planar out at the same 640 x 480 size and pitch is a pairing the call
    // accepts.
    ASSERT_EQ(nyopCvtColor(nyopCOLOR_YUV2BGR_NV12, nyopCOLOR_SPACE_BT601, in, in_, out, out_), 0u);
    // Colour conversion is op type 2000 with a single record.
    LastRun run = checkRun(2000, 1, 1);
    EXPECT_EQ(run.field<int32_t>(0, 32), 1);
    // The value at offset 36 is read as a 16-bit field, not a 32-bit one.
    EXPECT_EQ(run.field<uint16_t>(0, 36), 1);
}

TEST_F(OneShot, ResizeCopyMakeBorder) {
    nyopPaddingValues values{{114, 114, 114}};
    nyopPaddingEdges edges{80, 80, 0, 0};
    // Zero output pitches are accepted here; a pitch of 128 for width 64 is refused in the table
    // below.
    nyopImageDesc out = desc(640, 640, 0, 0, nyopIMG_YUV_NV12);
    ASSERT_EQ(nyopResizeCopyMakeBorder(nyopRESIZE_BILINEAR, nyopEDGE_PADDING_TYPE_CONSTANT, &values, &edges, kNv12Image,
                                       in_, out, out_),
              0u);
    // Resize with border has op type 2001 and three records: geometry, padding and resize
    // settings.
    LastRun run = checkRun(2001, 3, 1);
    // The inner area is the output minus the edges: the first two edges are 80 each, so the height
    // is 640 - 80 - 80 = 480 and the width stays 640.
    EXPECT_EQ(run.field<int32_t>(0, 8), 640);   // inner width
    EXPECT_EQ(run.field<int32_t>(0, 12), 480);  // inner height
    // Each padding value 114 is 0x72, and the three fill the upper three bytes of the word; the
    // low byte holds 01.
    EXPECT_EQ(run.field<uint32_t>(1, 0), 0x72727201u);
    // Record 1 repeats the two 80-pixel edges at offsets 4 and 8.
    EXPECT_EQ(run.field<uint32_t>(1, 4), 80u);
    EXPECT_EQ(run.field<uint32_t>(1, 8), 80u);
    EXPECT_EQ(run.field<int32_t>(2, 0), 0);
}

TEST_F(OneShot, BatchCropResize) {
    // The second rectangle touches the bottom-right corner exactly: 1856 + 64 = 1920 and 1016 + 64
    // = 1080.
    nyopCropRect rects[3] = {{0, 0, 64, 64}, {1856, 1016, 64, 64}, {100, 200, 300, 400}};
    nyopImageDesc out = desc(224, 224, 224, 224, nyopIMG_YUV_NV12);
    ASSERT_EQ(nyopBatchCropResize(rects, 3, nyopRESIZE_BILINEAR_PILLOW, kNv12Image, in_, out, outs_.data()), 0u);
    // Four records, one shared and one per rectangle, plus three outputs that checkRun matches to
    // outs_[0..2].
    LastRun run = checkRun(2002, 4, 3);
    EXPECT_EQ(run.field<int32_t>(0, 4), 4097);
    // The shared record holds the rectangle count, 3, at offset 40.
    EXPECT_EQ(run.field<uint32_t>(0, 40), 3u);
    // Record 2 belongs to the second rectangle, whose x is 1856.
    EXPECT_EQ(run.field<int32_t>(2, 0), 1856);
    // Record 3 belongs to the third rectangle; its height 400 is at offset 12, after x, y and
    // width.
    EXPECT_EQ(run.field<int32_t>(3, 12), 400);
}

TEST_F(OneShot, Scale) {
    // The second output has zero pitches, and the call still runs with them.
    nyopImageDesc outs[2] = {desc(1280, 720, 1280, 720, nyopIMG_YUV_NV12), desc(320, 180, 0, 0, nyopIMG_YUV_NV12)};
    ASSERT_EQ(nyopScale(nyopRESIZE_BILINEAR, 2, kNv12Image, in_, outs, outs_.data()), 0u);
    // Scale is op type 200 with one record and two outputs.
    LastRun run = checkRun(200, 1, 2);
    // The output count is stored at offset 16.
    EXPECT_EQ(run.field<int32_t>(0, 16), 2);
    // Output descriptions start at offset 24, 16 bytes each; 4 bytes into the second one is its
    // width, 320.
    EXPECT_EQ(run.field<int32_t>(0, 24 + 16 + 4), 320);
}

// ---------------------------------------------------------------------------
// Refusals: code, message, and how many ops were made on the way.
// ---------------------------------------------------------------------------
struct Refusal {
    // Label shown by SCOPED_TRACE when a row fails.
    const char* what;
    // Takes the fixture so that the row can reach buffers that exist only after SetUp.
    std::function<nyopErr(OneShot&)> call;
    // Every row in the table expects 200003.
    nyopErr code;
    // The ERROR text the call must log.
    const char* message;
    uint32_t opsMade;  // 0: refused before creating, 1: created and destroyed
};

// The fixture's buffers, for the table's calls.
struct A {
    // Static accessors let the table's lambdas read the fixture's public buffers from the fixture
    // they are given.
    static void* in(OneShot& t) { return t.in_; }
    static void* out(OneShot& t) { return t.out_; }
    // Points into the fixture's 16 output buffers.
    static void** outs(OneShot& t) { return t.outs_.data(); }
};

TEST_F(OneShot, Refusals) {
    const nyopImageDesc nv12 = desc(64, 32, 64, 32, nyopIMG_YUV_NV12);
    const nyopImageDesc i420 = desc(64, 32, 64, 32, nyopIMG_YUV_I420);
    // Exactly covers the 64 x 32 image, so it passes the bounds check; the I420 row needs it to
    // get past the bounds check.
    static nyopCropRect rect{0, 0, 64, 32};
    // x = 1 pushes the right edge to 1 + 64 = 65, one pixel past the width 64.
    static nyopCropRect wide{1, 0, 64, 32};
    // x is the largest int32, so x + width cannot be held in an int32; the row expects the
    // crop-params error.
    static nyopCropRect wrap{2147483647, 0, 64, 32};
    static nyopAffineMatrix m{{1, 0, 0, 0, 1, 0}};
    static nyopPaddingValues pv{{0, 0, 0}};
    static nyopPaddingEdges pe{0, 0, 0, 0};
    // 257 entries, one more than the 256 limit, so the count-257 rows pass real storage.
    static nyopCropRect rects[257] = {};
    // Filled again on every run of the test, so the contents do not depend on an earlier run.
    for (auto& r : rects) r = {0, 0, 8, 8};
    static nyopImageDesc scaleOuts[17];
    for (auto& d : scaleOuts) d = desc(8, 8, 8, 8, nyopIMG_YUV_NV12);
    // Shared by two rows; each fills it again before use.
    static void* handles[257];
    // Each row is run by the loop below, which also checks the log and the uid counter.
    const Refusal rows[] = {
        {"resize null handle", [&](OneShot& t) { return nyopResize(nyopRESIZE_BILINEAR_CV, nv12, A::in(t), nv12, nullptr); },
         200003, "inputHandle or outputHandle is empty.", 0},
        {"crop null rect", [&](OneShot& t) { return nyopCrop(nullptr, nv12, A::in(t), nv12, A::out(t)); }, 200003,
         "cropRect param is empty.", 0},
        {"crop format mismatch",
         [&](OneShot& t) { return nyopCrop(&rect, nv12, A::in(t), desc(64, 32, 64, 32, nyopIMG_RGB888), A::out(t)); },
         200003, "input image format 0 and output image format 5002 should be the same.", 0},
        {"crop one pixel outside", [&](OneShot& t) { return nyopCrop(&wide, nv12, A::in(t), nv12, A::out(t)); }, 200003,
         "nyop: crop params error - (x + width) and (y + height) should not large than input image width and height.",
         0},
        {"crop x + width wraps", [&](OneShot& t) { return nyopCrop(&wrap, nv12, A::in(t), nv12, A::out(t)); }, 200003,
         "nyop: crop params error", 0},
        {"crop I420 refused by the op", [&](OneShot& t) { return nyopCrop(&rect, i420, A::in(t), i420, A::out(t)); },
         200003, "Failed to set op config \"iimage_format\"", 1},
        {"flip both axes", [&](OneShot& t) { return nyopYuvFlip(nyopFLIP_BOTH_AXES, nv12, A::in(t), nv12, A::out(t)); },
         200003, "this flipType is not currently supported", 0},
        {"flip null handle", [&](OneShot& t) { return nyopYuvFlip(nyopFLIP_X_AXIS, nv12, nullptr, nv12, A::out(t)); },
         200003, "inputHandle or outputHandle is empty", 0},
        {"warp null matrix",
         [&](OneShot& t) {
             return nyopWarpAffine(nullptr, nyopWARP_AFFINE_MODE_NEAREST, nyopEDGE_PADDING_TYPE_CONSTANT, &pv, nv12,
                                   A::in(t), nv12, A::out(t));
         },
         200003, "inputHandle or outputHandle is empty", 0},
        {"warp null border values",
         [&](OneShot& t) {
             // A null border-value pointer is refused before any op is made.
             return nyopWarpAffine(&m, nyopWARP_AFFINE_MODE_NEAREST, nyopEDGE_PADDING_TYPE_CONSTANT, nullptr, nv12,
                                   A::in(t), nv12, A::out(t));
         },
         200003, "borderValues param is empty.", 0},
        {"warp mode 3",
         [&](OneShot& t) {
             // 3 is one past mode 2, which the warp test above shows is accepted.
             return nyopWarpAffine(&m, static_cast<nyopWarpAffineMode>(3), nyopEDGE_PADDING_TYPE_CONSTANT, &pv, nv12,
                                   A::in(t), nv12, A::out(t));
         },
         200003, "warpAffineMode is invalid", 0},
        {"cvt code against formats",
         [&](OneShot& t) {
             // The conversion code asks for RGB, but the output is BGR planar; the message gives
             // NV12 as 0 and BGR planar as 5001.
             return nyopCvtColor(nyopCOLOR_YUV2RGB_NV12, nyopCOLOR_SPACE_BT709, nv12, A::in(t),
                                 desc(64, 32, 64, 32, nyopIMG_BGR_PLANAR), A::out(t));
         },
         200003, "color cvt type 0 could not convert image from input format 0 to output format 5001.", 0},
        {"cvt different pitches",
         [&](OneShot& t) {
             // The widths match, but an output width pitch of 128 against the input's 64 counts as
             // a different size.
             return nyopCvtColor(nyopCOLOR_YUV2RGB_NV12, nyopCOLOR_SPACE_BT709, nv12, A::in(t),
                                 desc(64, 32, 128, 32, nyopIMG_RGB_PLANAR), A::out(t));
         },
         200003, "input image and output image should be of same size.", 0},
        {"border null edges",
         [&](OneShot& t) {
             // Null edges are refused, even though the values pointer is valid.
             return nyopResizeCopyMakeBorder(nyopRESIZE_BILINEAR, nyopEDGE_PADDING_TYPE_CONSTANT, &pv, nullptr, nv12,
                                             A::in(t), nv12, A::out(t));
         },
         200003, "nyopResizeCopyMakeBorder: nullptr param(s) is not supported.", 0},
        {"border output pitch",
         [&](OneShot& t) {
             // Output width pitch 128 for a width of 64 is refused; zero or equal pitches pass.
             return nyopResizeCopyMakeBorder(nyopRESIZE_BILINEAR, nyopEDGE_PADDING_TYPE_CONSTANT, &pv, &pe, nv12,
                                             A::in(t), desc(64, 32, 128, 32, nyopIMG_YUV_NV12), A::out(t));
         },
         200003, "nyopResizeCopyMakeBorder: not support extra pitch align for output.", 0},
        {"border format",
         [&](OneShot& t) {
             // Matching formats are still refused when the format is RGB888 (5002).
             return nyopResizeCopyMakeBorder(nyopRESIZE_BILINEAR, nyopEDGE_PADDING_TYPE_CONSTANT, &pv, &pe,
                                             desc(64, 32, 64, 32, nyopIMG_RGB888), A::in(t),
                                             desc(64, 32, 64, 32, nyopIMG_RGB888), A::out(t));
         },
         200003,
         "nyopResizeCopyMakeBorder: only support YUV_NV12 and BGR888. Also input image format 5002 and output image "
         "format 5002 should be same.",
         0},
        {"batch count 257",
         [&](OneShot& t) {
             // The count check refuses 257 before any rectangle or handle is used.
             return nyopBatchCropResize(rects, 257, nyopRESIZE_BILINEAR_PILLOW, nv12, A::in(t), nv12, A::outs(t));
         },
         200003, "cropNum 257 should be positive integer(>0) and not large than 256.", 0},
        {"batch count 257 refused before the handles are read",
         [&](OneShot& t) {
             for (int i = 0; i < 257; ++i) handles[i] = A::out(t);
             // A null handle at index 2 would be refused if it were read, but the count check
             // fires first and its message is the one expected.
             handles[2] = nullptr;
             return nyopBatchCropResize(rects, 257, nyopRESIZE_BILINEAR_PILLOW, nv12, A::in(t), nv12, handles);
         },
         200003, "cropNum 257 should be positive integer(>0) and not large than 256.", 0},
        {"batch count 0 with null rects: the rectangle check comes first",
         [&](OneShot& t) {
             // With count 0 and null rectangles, the null-rectangle message wins over the count
             // message.
             return nyopBatchCropResize(nullptr, 0, nyopRESIZE_BILINEAR_PILLOW, nv12, A::in(t), nv12, A::outs(t));
         },
         200003, "cropRect param is empty.", 0},
        {"batch count -1",
         [&](OneShot& t) {
             // The count is signed and is printed as -1.
             return nyopBatchCropResize(rects, -1, nyopRESIZE_BILINEAR_PILLOW, nv12, A::in(t), nv12, A::outs(t));
         },
         200003, "cropNum -1 should be positive integer(>0) and not large than 256.", 0},
        {"batch null output handle",
         [&](OneShot& t) {
             for (int i = 0; i < 257; ++i) handles[i] = A::out(t);
             handles[2] = nullptr;
             // With count 3, index 2 is read, so the null handle is now the reason for refusal.
             return nyopBatchCropResize(rects, 3, nyopRESIZE_BILINEAR_PILLOW, nv12, A::in(t), nv12, handles);
         },
         200003, "nyopBatchCropResize: some outputHandle param is nullptr.", 0},
        {"batch null rects",
         [&](OneShot& t) {
             return nyopBatchCropResize(nullptr, 2, nyopRESIZE_BILINEAR_PILLOW, nv12, A::in(t), nv12, A::outs(t));
         },
         200003, "cropRect param is empty.", 0},
        {"batch rectangle outside",
         [&](OneShot& t) {
             // One rectangle reaching x = 65 on a 64-wide image; this check's message differs from
             // nyopCrop's.
             return nyopBatchCropResize(&wide, 1, nyopRESIZE_BILINEAR_PILLOW, nv12, A::in(t), nv12, A::outs(t));
         },
         200003,
         "Crop Rect Params Error: (x + width) and (y + height) should not large than input image width and height.",
         0},
        {"batch format",
         [&](OneShot& t) {
             // In this message the output format (5002) is listed before the input format (0).
             return nyopBatchCropResize(rects, 1, nyopRESIZE_BILINEAR_PILLOW, nv12, A::in(t),
                                        desc(8, 8, 8, 8, nyopIMG_RGB888), A::outs(t));
         },
         200003, "output image format should be same as the input image format: [5002 vs. 0].", 0},
        {"scale null descriptions",
         [&](OneShot& t) { return nyopScale(nyopRESIZE_BILINEAR, 1, nv12, A::in(t), nullptr, A::outs(t)); }, 200003,
         "nyopScale: inputHandle or outputHandles or output image param is nullptr.", 0},
        {"scale count 17",
         [&](OneShot& t) { return nyopScale(nyopRESIZE_BILINEAR, 17, nv12, A::in(t), scaleOuts, A::outs(t)); }, 200003,
         "nyopScale: output count 17 is out of range [1,16].", 0},
        {"scale count 0 refused by the op",
         [&](OneShot& t) { return nyopScale(nyopRESIZE_BILINEAR, 0, nv12, A::in(t), scaleOuts, A::outs(t)); }, 200003,
         "scale op's output count 0 is out of range [1,16].", 1},
        {"scale input format",
         [&](OneShot& t) { return nyopScale(nyopRESIZE_BILINEAR, 1, i420, A::in(t), scaleOuts, A::outs(t)); }, 200003,
         "nyopScale: input format 1 is not supported. only YUV_NV12 is supported at now.", 0},
        {"scale resize type 12",
         [&](OneShot& t) {
             // 12 is refused by nyopScale itself, before any op exists.
             return nyopScale(static_cast<nyopResizeType>(12), 1, nv12, A::in(t), scaleOuts, A::outs(t));
         },
         200003, "nyopScale: resize Type 12 is not supported.", 0},
        {"scale resize type refused by the op",
         [&](OneShot& t) { return nyopScale(nyopRESIZE_BILINEAR_CV, 1, nv12, A::in(t), scaleOuts, A::outs(t)); },
         200003, "resize type 6 is not supported. only BILINEAR is supported for this op.", 1},
    };
    // opsMade counts ops created between the two uid probes: 0 when the call refuses early, 1 when
    // an op was made and then refused a setting.
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.what);
        // The probe takes a uid itself, so with no ops made in between the next probe returns
        // before + 1.
        const uint32_t before = nextUid();
        // Logs are cleared so that only this row's call can satisfy the message check.
        nysim::clearLogs();
        EXPECT_EQ(r.call(*this), r.code);
        EXPECT_TRUE(opLogged(r.message, nybaseLL_ERROR));
        // For example, "crop I420 refused by the op" makes one op, so the probe must return before
        // + 2.
        EXPECT_EQ(nextUid(), before + 1 + r.opsMade);
        // Every refusal, early or late, must leave no stream memory on the card.
        EXPECT_EQ(nysim::liveBlocks().stream, 0u);
    }
}

// A C caller can pass any int where an enumeration is expected: each call
// refuses an out-of-range value with a message (and no undefined behaviour).
TEST_F(OneShot, OutOfRangeEnumValuesAreRefused) {
    const nyopImageDesc nv12 = desc(64, 32, 64, 32, nyopIMG_YUV_NV12);
    // 777 is used as a format value outside nyopImageType.
    const nyopImageDesc bad = desc(64, 32, 64, 32, static_cast<nyopImageType>(777));
    static nyopCropRect rect{0, 0, 8, 8};
    static nyopAffineMatrix m{{1, 0, 0, 0, 1, 0}};
    static nyopPaddingValues pv{{0, 0, 0}};
    static nyopPaddingEdges pe{0, 0, 0, 0};
    static nyopImageDesc scaleOut = desc(8, 8, 8, 8, nyopIMG_YUV_NV12);
    // 1000 is one out-of-range resize type, reused by several rows.
    const auto resize = static_cast<nyopResizeType>(1000);
    struct Row {
        const char* what;
        std::function<nyopErr(OneShot&)> call;
    };
    const Row rows[] = {
        {"nyopResize type", [&](OneShot& t) { return nyopResize(resize, nv12, A::in(t), nv12, A::out(t)); }},
        {"nyopResize format", [&](OneShot& t) { return nyopResize(nyopRESIZE_BILINEAR, bad, A::in(t), bad, A::out(t)); }},
        {"nyopCrop format", [&](OneShot& t) { return nyopCrop(&rect, bad, A::in(t), bad, A::out(t)); }},
        {"nyopYuvFlip type",
         [&](OneShot& t) { return nyopYuvFlip(static_cast<nyopFlipType>(-1), nv12, A::in(t), nv12, A::out(t)); }},
        {"nyopWarpAffine mode",
         [&](OneShot& t) {
             return nyopWarpAffine(&m, static_cast<nyopWarpAffineMode>(1000), nyopEDGE_PADDING_TYPE_CONSTANT, &pv, nv12,
                                   A::in(t), nv12, A::out(t));
         }},
        {"nyopWarpAffine border",
         [&](OneShot& t) {
             // A negative padding type on an otherwise valid warp.
             return nyopWarpAffine(&m, nyopWARP_AFFINE_MODE_NEAREST, static_cast<nyopPaddingType>(-5), &pv, nv12,
                                   A::in(t), nv12, A::out(t));
         }},
        {"nyopCvtColor code",
         [&](OneShot& t) {
             return nyopCvtColor(static_cast<nyopColorCvtCode>(1000), nyopCOLOR_SPACE_BT709, nv12, A::in(t), nv12,
                                 A::out(t));
         }},
        {"nyopCvtColor space",
         [&](OneShot& t) {
             // Only the colour space is out of range; the formats match the YUV-to-BGR code.
             return nyopCvtColor(nyopCOLOR_YUV2BGR_NV12, static_cast<nyopColorSpace>(1000), nv12, A::in(t),
                                 desc(64, 32, 64, 32, nyopIMG_BGR_PLANAR), A::out(t));
         }},
        {"nyopResizeCopyMakeBorder type",
         [&](OneShot& t) {
             return nyopResizeCopyMakeBorder(resize, nyopEDGE_PADDING_TYPE_CONSTANT, &pv, &pe, nv12, A::in(t), nv12,
                                             A::out(t));
         }},
        {"nyopResizeCopyMakeBorder padding",
         [&](OneShot& t) {
             // Padding type 4 is cast into the enumeration.
             return nyopResizeCopyMakeBorder(nyopRESIZE_BILINEAR, static_cast<nyopPaddingType>(4), &pv, &pe, nv12,
                                             A::in(t), nv12, A::out(t));
         }},
        {"nyopBatchCropResize type",
         [&](OneShot& t) { return nyopBatchCropResize(&rect, 1, resize, nv12, A::in(t), nv12, A::outs(t)); }},
        {"nyopScale type",
         [&](OneShot& t) {
             // Scale with a single output and a resize type of -1.
             return nyopScale(static_cast<nyopResizeType>(-1), 1, nv12, A::in(t), &scaleOut, A::outs(t));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        nysim::clearLogs();
        nysim::clearSnapshots();
        // Only a nonzero code is required; the exact code is not checked for these rows.
        EXPECT_NE(r.call(*this), 0u);
        // Each refusal must log at least one op line.
        EXPECT_FALSE(imgtest::opLogs().empty());
        EXPECT_TRUE(nysim::snapshots().empty());  // nothing ran
        // No stream memory may be left even though nothing ran.
        EXPECT_EQ(nysim::liveBlocks().stream, 0u);
    }

    // The attribute calls.
    nyopOp* op = nullptr;
    // A real op so that only the data type or parameter shape makes the attribute calls fail.
    ASSERT_EQ(nyopCreateOp(nyopOP_RESIZE, &op), 0u);
    const auto type = static_cast<nyopDataType>(1000);
    const auto shape = static_cast<nyopParamType>(-3);
    int32_t value = 0;
    // Data type 1000 with a valid element shape returns nyopER_INVALID_PARAM.
    EXPECT_EQ(nyopSetOpAttr(op, "iimage_width", type, nyopPARAM_ELEMENT, 64), nyopER_INVALID_PARAM);
    // A parameter shape of -3 with a valid data type is also refused.
    EXPECT_EQ(nyopSetOpAttr(op, "iimage_width", nyopDT_INT, shape, 64), nyopER_INVALID_PARAM);
    EXPECT_EQ(nyopGetOpAttr(op, "iimage_width", type, &value), nyopER_INVALID_PARAM);
    // The array getter checks the data type as well, with a zero count.
    EXPECT_EQ(nyopGetOpAttrArray(op, "input_size", type, 0, &value), nyopER_INVALID_PARAM);
    nyopDestroyOp(op);
    // An unknown op type keeps its documented exception.
    EXPECT_THROW(nyopCreateOp(static_cast<nyopOpType>(1000), &op), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Geometry whose byte sizes the op cannot compute: refused with 200003 before
// anything reaches the card, in the one-shot calls and in nyopExecuteOp.
// ---------------------------------------------------------------------------
struct Unsizable {
    const char* what;
    std::function<nyopErr(OneShot&)> call;
    nyopErr code;
    const char* message;  // the size query's ERROR text; null: the call runs
};

// An op of the key with the settings, executed once on buffers large enough
// for every side whose size can be computed.
nyopErr executeWith(int key, const std::vector<imgtest::Setting>& settings) {
    // imgtest::Op owns the op for the length of this call.
    imgtest::Op op(key);
    imgtest::applyAll(op.get(), settings);
    // Buffers are 4 * kBufferBytes, so buffer size does not make the execution fail.
    Datasets data(1, 1, 4 * imgtest::kBufferBytes);
    return nyopExecuteOp(op.get(), data.input, data.output);
}

TEST_F(OneShot, SizesThatCannotBeComputedAreRefused) {
    // 65536 * 65536 * 3 = 12884901888 bytes, the number in the classic message.
    const nyopImageDesc rgbHuge = desc(65536, 65536, 65536, 65536, nyopIMG_RGB888);
    // NV12 takes 1.5 bytes per pixel: 65536 * 65536 * 1.5 = 6442450944, the number in classicNv12.
    const nyopImageDesc nv12Huge = desc(65536, 65536, 65536, 65536, nyopIMG_YUV_NV12);
    // Same size as rgbHuge in BGR888, which yields the same 12884901888-byte message.
    const nyopImageDesc bgrHuge = desc(65536, 65536, 65536, 65536, nyopIMG_BGR888);
    const nyopImageDesc nv12 = desc(64, 32, 64, 32, nyopIMG_YUV_NV12);
    const char* classic = "nyop: image size of 12884901888 bytes does not fit in 32 bits.";
    const char* classicNv12 = "nyop: image size of 6442450944 bytes does not fit in 32 bits.";
    static nyopCropRect rect{0, 0, 8, 8};
    static nyopAffineMatrix m{{1, 0, 0, 0, 1, 0}};
    static nyopPaddingValues pv{{0, 0, 0}};
    static nyopPaddingEdges pe{0, 0, 0, 0};
    // Scale is given a valid first output and an unsizable second, so every output has to be
    // checked.
    static nyopImageDesc scaleOuts[2];
    scaleOuts[0] = nv12;
    scaleOuts[1] = nv12Huge;
    // A complete settings set for the fused op; rows override only the width and height they test.
    const std::vector<imgtest::Setting> fused101 = {
        {"iimage_width", 64},  {"iimage_height", 48}, {"iimage_width_pitch", 64}, {"iimage_height_pitch", 48},
        {"oimage_width", 32},  {"oimage_height", 32}, {"resize_type", 1},         {"color_cvt_code", 0},
        {"color_space", 0},    {"norma_type", 3},     {"tensor_type0", 1},        {"mean0", 0.5, nyopDT_FLOAT},
        {"mean1", 0.5, nyopDT_FLOAT}, {"mean2", 0.5, nyopDT_FLOAT}, {"std0", 0.5, nyopDT_FLOAT},
        {"std1", 0.5, nyopDT_FLOAT},  {"std2", 0.5, nyopDT_FLOAT}};
    // Takes the base settings by value, so fused101 stays unchanged between rows; the overrides
    // are appended after the base entries.
    auto with = [](std::vector<imgtest::Setting> settings, std::initializer_list<imgtest::Setting> more) {
        settings.insert(settings.end(), more.begin(), more.end());
        return settings;
    };
    const Unsizable rows[] = {
        {"nyopResize 65536 x 65536 RGB888 input",
         [&](OneShot& t) { return nyopResize(nyopRESIZE_BILINEAR_CV, rgbHuge, A::in(t), desc(64, 32, 64, 32, nyopIMG_RGB888), A::out(t)); },
         200003, classic},
        {"nyopResize output beyond 32 bits",
         [&](OneShot& t) { return nyopResize(nyopRESIZE_BILINEAR_CV, nv12, A::in(t), nv12Huge, A::out(t)); }, 200003,
         classicNv12},
        {"nyopResize largest NV12 input that fits runs",
         [&](OneShot& t) {
             // 65536 * 43690 * 1.5 = 4294901760, below 2^32 = 4294967296. With 43691 rows the size
             // would be over the limit, so this is the largest height that fits.
             return nyopResize(nyopRESIZE_BILINEAR_CV, desc(65536, 43690, 65536, 43690, nyopIMG_YUV_NV12), A::in(t),
                               nv12, A::out(t));
         },
         0, nullptr},
        {"nyopCrop", [&](OneShot& t) { return nyopCrop(&rect, rgbHuge, A::in(t), desc(8, 8, 8, 8, nyopIMG_RGB888), A::out(t)); },
         200003, classic},
        {"nyopYuvFlip", [&](OneShot& t) { return nyopYuvFlip(nyopFLIP_X_AXIS, nv12Huge, A::in(t), nv12Huge, A::out(t)); },
         200003, classicNv12},
        {"nyopWarpAffine (200003, as its other refusals)",
         [&](OneShot& t) {
             // The huge input is on the input side; the output is the small NV12.
             return nyopWarpAffine(&m, nyopWARP_AFFINE_MODE_BILINEAR, nyopEDGE_PADDING_TYPE_CONSTANT, &pv, nv12Huge,
                                   A::in(t), nv12, A::out(t));
         },
         200003, classicNv12},
        {"nyopCvtColor",
         [&](OneShot& t) {
             // Both sides are huge, and the message expected is the NV12 input's.
             return nyopCvtColor(nyopCOLOR_YUV2RGB_NV12, nyopCOLOR_SPACE_BT709, nv12Huge, A::in(t),
                                 desc(65536, 65536, 65536, 65536, nyopIMG_RGB_PLANAR), A::out(t));
         },
         200003, classicNv12},
        {"nyopResizeCopyMakeBorder",
         [&](OneShot& t) {
             // The output is small with zero pitches, so only the BGR888 input is unsizable.
             return nyopResizeCopyMakeBorder(nyopRESIZE_BILINEAR, nyopEDGE_PADDING_TYPE_CONSTANT, &pv, &pe, bgrHuge,
                                             A::in(t), desc(64, 64, 0, 0, nyopIMG_BGR888), A::out(t));
         },
         200003, classic},
        {"nyopBatchCropResize",
         [&](OneShot& t) {
             return nyopBatchCropResize(&rect, 1, nyopRESIZE_BILINEAR_PILLOW, rgbHuge, A::in(t),
                                        desc(8, 8, 8, 8, nyopIMG_RGB888), A::outs(t));
         },
         200003, classic},
        {"nyopScale second output",
         [&](OneShot& t) { return nyopScale(nyopRESIZE_BILINEAR, 2, nv12, A::in(t), scaleOuts, A::outs(t)); }, 200003,
         classicNv12},
        {"nyopExecuteOp resize 65536 x 65536 RGB888 input",
         [&](OneShot&) {
             // 5002 is RGB888, as the format messages above show, and resize type 6 is the CV
             // bilinear type used by nyopResize.
             return executeWith(nyopOP_RESIZE,
                                {{"iimage_width", 65536}, {"iimage_height", 65536}, {"iimage_width_pitch", 65536},
                                 {"iimage_height_pitch", 65536}, {"iimage_format", 5002}, {"oimage_width", 64},
                                 {"oimage_height", 32}, {"oimage_width_pitch", 64}, {"oimage_height_pitch", 32},
                                 {"oimage_format", 5002}, {"resize_type", 6}});
         },
         200003, classic},
        {"nyopExecuteOp fused output of 65536 x 65536",
         [&](OneShot&) {
             // Only the output size is raised, so the message names the output.
             return executeWith(nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR,
                                with(fused101, {{"oimage_width", 65536}, {"oimage_height", 65536}}));
         },
         200003, "nyop: output of 65536x65536 of op nyopYuvCvtColorResizeNormTensor is too large"},
        {"nyopExecuteOp fused input beyond 32 bits",
         [&](OneShot&) {
             // Only the input size is raised, so the message names the input.
             return executeWith(nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR,
                                with(fused101, {{"iimage_width", 65536}, {"iimage_height", 65536}}));
         },
         200003, "nyop: input of 65536x65536 of op nyopYuvCvtColorResizeNormTensor is too large"},
    };
    for (const Unsizable& r : rows) {
        SCOPED_TRACE(r.what);
        nysim::clearLogs();
        nysim::clearSnapshots();
        EXPECT_EQ(r.call(*this), r.code);
        // A null message marks the row that must run: exactly one snapshot is expected.
        if (r.message == nullptr) {
            EXPECT_EQ(nysim::snapshots().size(), 1u);
        } else {
            // On failure the full log is printed to help find the text that was actually logged.
            EXPECT_TRUE(opLogged(r.message, nybaseLL_ERROR)) << ::testing::PrintToString(imgtest::opLogs());
            // Each refused size also logs this generic line next to the specific message.
            EXPECT_TRUE(opLogged("cannot be computed.", nybaseLL_ERROR));
            EXPECT_TRUE(nysim::snapshots().empty());  // nothing ran
        }
        EXPECT_EQ(nysim::liveBlocks().stream, 0u);
    }
}

TEST_F(OneShot, DeviceQueryFailure) {
    nyopCropRect rect{0, 0, 64, 32};
    const nyopImageDesc nv12 = desc(64, 32, 64, 32, nyopIMG_YUV_NV12);
    // The device query's code 101003 appears inside the logged text.
    const char* text = "nyop: failed to get device for op execute. Error code is [101003].\n ";
    // The crop asks before creating its op, the others after setting the attributes.
    uint32_t before = nextUid();
    // Makes the next nybaseGetDevice call fail with nybaseER_INVALID_DEVICE.
    nysim::failCall("nybaseGetDevice", 1, nybaseER_INVALID_DEVICE);
    // A failed device query shows up as 200012.
    EXPECT_EQ(nyopCrop(&rect, nv12, in_, nv12, out_), 200012u);
    EXPECT_TRUE(opLogged(text, nybaseLL_ERROR));
    // before + 1 means the crop failed before creating an op.
    EXPECT_EQ(nextUid(), before + 1);
    before = nextUid();
    nysim::failCall("nybaseGetDevice", 1, nybaseER_INVALID_DEVICE);
    EXPECT_EQ(nyopYuvFlip(nyopFLIP_X_AXIS, nv12, in_, nv12, out_), 200012u);
    // before + 2 means the flip had created one op when the device query failed.
    EXPECT_EQ(nextUid(), before + 2);
}

TEST_F(OneShot, ExecutionFailure) {
    const nyopImageDesc nv12 = desc(64, 32, 64, 32, nyopIMG_YUV_NV12);
    // The parameter upload fails: the execution's own code, except for the warp.
    nysim::failCall("nydevrt_malloc_stream", 1, NYDEVRT_ERR_NO_MEMORY);
    // A failed stream allocation makes the flip return 200010, and that code also appears in the
    // logged text.
    EXPECT_EQ(nyopYuvFlip(nyopFLIP_X_AXIS, nv12, in_, nv12, out_), 200010u);
    EXPECT_TRUE(opLogged("nyop: failed to executeOpInstruction. Error code is [200010].\n ", nybaseLL_ERROR));
    nyopAffineMatrix m{{1, 0, 0, 0, 1, 0}};
    nyopPaddingValues pv{{0, 0, 0}};
    nysim::failCall("nydevrt_malloc_stream", 1, NYDEVRT_ERR_NO_MEMORY);
    // The same allocation failure makes the warp return 200012 instead.
    EXPECT_EQ(nyopWarpAffine(&m, nyopWARP_AFFINE_MODE_BILINEAR, nyopEDGE_PADDING_TYPE_CONSTANT, &pv, nv12, in_, nv12,
                             out_),
              200012u);
    // A failed run: the run's own code, the op destroyed once, nothing left on the card.
    nysim::clearLogs();
    // Makes the next synchronous run fail with a timeout.
    nysim::failCall("nydevrt_run_stream_sync", 1, NYDEVRT_ERR_TIMEOUT);
    EXPECT_EQ(nyopCvtColor(nyopCOLOR_YUV2RGB_NV12, nyopCOLOR_SPACE_BT709, nv12, in_,
                           desc(64, 32, 64, 32, nyopIMG_RGB_PLANAR), out_),
              200012u);
    // The text expected here differs from the allocation failure's ("execute Op Instruction" with
    // 200012).
    EXPECT_TRUE(opLogged("nyop: failed to execute Op Instruction. Error code is [200012].\n ", nybaseLL_ERROR));
    // The failed run must still free its stream memory.
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);
}

}  // namespace
