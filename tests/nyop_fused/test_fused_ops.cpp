// The twelve fused operators through the C API and the simulated card:
// identity, runs and their records, builds that must not run, the ledger of
// intermediate buffers, sizes and shapes, property tables.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>

#include "fused_support.h"
#include "utils.h"

using namespace fused_test;
using nyvex::nyop::FusedRecords;

namespace {

struct Identity {
    int key;
    const char* name;
    int typeId;
    uint32_t configCount;
    uint32_t bufferCount;
    int cvtIndex;          // position of the colour record in the upload list, -1 when none
    uint32_t bufferBytes;  // intermediate buffer for the runnable settings
    uint32_t validFlag;
};

// Printed (and so named in the test list) by its key.
void PrintTo(const Identity& id, std::ostream* os) { *os << "key" << id.key; }

const Identity kIdentities[] = {
    {100, "nyopYuvNv12Resize2RgbNormalTensor", 107, 5, 0, -1, 0, 0},
    {101, "nyopYuvCvtColorResizeNormTensor", 119, 6, 1, 1, 3072, 1},
    {102, "nyopYuvResizeCvtColorCropNormTensorOp", 116, 7, 1, 1, 3072, 1},
    {103, "nyopOP_FUSION_OP_YUV_NV12_CROP_CVTCOLOR_RESIZE_NORM_TENSOR", 121, 7, 1, 2, 768, 1},
    {104, "nyopYuvCvtColorResizeCropNormTensorOp", 117, 7, 1, 1, 3072, 1},
    {105, "nyopYuvCvtColorLetterboxNormTensor", 118, 7, 1, 1, 3072, 1},
    {106, "nyopOP_FUSION_OP_YUV_NV12_LETTERBOX_2RGB_NORM_TENSOR", 115, 7, 1, 1, 3072, 1},
    {107, "nyopRgbCvtColorNormalizationTensor", 302, 6, 1, 1, 9216, 0},
    {108, "nyopRgbResizeCvtColorNormTensorOp", 301, 7, 1, 1, 3072, 1},
    {109, "nyopRgbResizeCvtColorCropNormTensorOp", 300, 8, 1, 1, 3072, 1},
    {110, "nyopRgbCropResizeCvtColorNormTensor", 305, 8, 1, 2, 768, 1},
    {111, "nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR", 303, 8, 1, 1, 3072, 1},
};

std::vector<size_t> recordSizes(nyopOp* op) {
    uint32_t count = 0;
    EXPECT_EQ(0u, nyopGetOpAttr(op, "config_count", nyopDT_UINT_32, &count));
    // Every fused record is at least 4 bytes; the exact sizes are checked per record below.
    return std::vector<size_t>(count, 4);
}

image_cvt_color_t cvtRecordOf(const std::vector<uint8_t>& bytes) {
    image_cvt_color_t r{};
    std::memcpy(&r, bytes.data(), sizeof(r));
    return r;
}

class FusedEachKey : public FusedTest, public ::testing::WithParamInterface<Identity> {};

TEST_P(FusedEachKey, IdentityAndCounts) {
    const Identity& id = GetParam();
    FusedHandle h(id.key, {}, false);
    uint32_t u32 = 0;
    int32_t i32 = 0;
    uint8_t u8 = 0;
    uint64_t nameAddr = 0;
    ASSERT_EQ(0u, nyopGetOpAttr(h.get(), "name", nyopDT_UINT_64, &nameAddr));
    EXPECT_STREQ(id.name, reinterpret_cast<const char*>(static_cast<uintptr_t>(nameAddr)));
    EXPECT_EQ(0u, nyopGetOpAttr(h.get(), "op_type", nyopDT_UINT_32, &u32));
    EXPECT_EQ(static_cast<uint32_t>(id.key), u32);
    EXPECT_EQ(0u, nyopGetOpAttr(h.get(), "type_id", nyopDT_INT, &i32));
    EXPECT_EQ(id.typeId, i32);
    EXPECT_EQ(0u, nyopGetOpAttr(h.get(), "config_count", nyopDT_UINT_32, &u32));
    EXPECT_EQ(id.configCount, u32);
    EXPECT_EQ(0u, nyopGetOpAttr(h.get(), "buffer_count", nyopDT_UINT_32, &u32));
    EXPECT_EQ(id.bufferCount, u32);
    EXPECT_EQ(0u, nyopGetOpAttr(h.get(), "input_count", nyopDT_UINT_32, &u32));
    EXPECT_EQ(1u, u32);
    EXPECT_EQ(0u, nyopGetOpAttr(h.get(), "output_count", nyopDT_UINT_32, &u32));
    EXPECT_EQ(1u, u32);
    EXPECT_EQ(0u, nyopGetOpAttr(h.get(), "is_runmodel_input", nyopDT_UINT_8, &u8));
    EXPECT_EQ(1u, u8);
    // Nothing set: the op does not run and takes nothing from the card.
    Datasets data;
    EXPECT_EQ(static_cast<nyopErr>(nyopER_OP_NOT_CONFIGURED), nyopExecuteOp(h.get(), data.input, data.output));
    EXPECT_EQ(2u, nysim::liveBlocks().total());  // only the two dataset buffers
}

// A run with the runnable settings: the kernel id, the records, the
// intermediate buffer named inside the colour record, and a clean card after.
TEST_P(FusedEachKey, RunsAndReleasesItsBuffer) {
    const Identity& id = GetParam();
    FusedHandle h(id.key);
    Datasets data(h);
    ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output)) << ::testing::PrintToString(opLogs());

    const std::vector<nysim::RunSnapshot> runs = nysim::snapshots();
    ASSERT_EQ(1u, runs.size());
    int32_t kernel = 0;
    ASSERT_GE(runs.back().instructions.size(), 64u);
    std::memcpy(&kernel, runs.back().instructions.data() + 16, 4);  // opTypeId
    EXPECT_EQ(id.typeId, kernel);
    uint64_t in = 0, out = 0;
    const auto records = lastRunRecords(recordSizes(h.get()), &in, &out);
    ASSERT_EQ(id.configCount, records.size());
    EXPECT_EQ(data.inputAddrs[0], in);
    EXPECT_EQ(data.outputAddrs[0], out);

    const auto mallocs = calls("nydevrt_malloc_ddr_share");
    const auto frees = calls("nydevrt_free_ddr_share");
    ASSERT_EQ(id.bufferCount, mallocs.size());
    ASSERT_EQ(id.bufferCount, frees.size());
    if (id.cvtIndex >= 0) {
        ASSERT_EQ(5u, mallocs[0].args.size());
        const uint64_t buffer = mallocs[0].args[4];
        EXPECT_EQ(id.bufferBytes, mallocs[0].args[2]);
        EXPECT_EQ(buffer, frees[0].args[1]);
        std::vector<size_t> sizes(static_cast<size_t>(id.cvtIndex), 4);
        sizes.push_back(sizeof(image_cvt_color_t));
        const image_cvt_color_t cvt = cvtRecordOf(lastRunRecords(sizes).back());
        EXPECT_EQ(buffer, cvt.dst_image_buf_addr);
        EXPECT_EQ(id.bufferBytes, cvt.dst_image_buf_size);
        EXPECT_EQ(id.validFlag, cvt.dst_image_buf_valid_flag);
    }
    expectCardClean();
    h.destroy();
    EXPECT_EQ(2u, nysim::liveBlocks().total());  // the two dataset buffers only
}

INSTANTIATE_TEST_SUITE_P(Keys, FusedEachKey, ::testing::ValuesIn(kIdentities),
                         [](const ::testing::TestParamInfo<Identity>& info) {
                             return "key" + std::to_string(info.param.key);
                         });

// ---- record bytes against the worked examples ----

TEST_F(FusedTest, RgbLetterboxRecordsMatchTheWorkedExample) {
    // 480 x 640 into 640 x 640: 80 columns of border on either side.
    FusedHandle h(111, {I("iimage_width", 480), I("iimage_height", 640), I("iimage_width_pitch", 480),
                        I("iimage_height_pitch", 640), I("oimage_width", 640), I("oimage_height", 640),
                        I("resize_type", 6), I("color_cvt_code", 3), I("color_space", 1), I("tensor_type0", 3),
                        I("norma_type", 4), F("scale0", 1.0), F("scale1", 0.5), F("scale2", -2.0)});
    Datasets data(h);
    ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
    const auto r = lastRunRecords({36, 24, 24, 4, 12, 6, 4, 4});
    ASSERT_EQ(8u, r.size());

    image_resize_t resize{480, 640, 480, 640, 480, 640, 480, 640, BILINEAR_CV};
    EXPECT_EQ(bytesOf(resize), r[0]);

    const uint64_t buffer = calls("nydevrt_malloc_ddr_share").at(0).args.at(4);
    std::vector<uint8_t> cvt = {0x03, 0x00, 0x01, 0x00, 0x00, 0xC0, 0x12, 0x00};  // code 3, BT601, 1228800
    for (int i = 0; i < 8; ++i) cvt.push_back(static_cast<uint8_t>(buffer >> (8 * i)));
    cvt.insert(cvt.end(), {0x01, 0x00, 0x00, 0x00});
    EXPECT_EQ(cvt, std::vector<uint8_t>(r[1].begin(), r[1].begin() + 20));
    EXPECT_GE(buffer, 0x100000000ull);  // shared DDR lies above 4 GiB

    const std::vector<uint8_t> edge = {0x01, 0x72, 0x72, 0x72, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x50, 0,    0,    0,    0x50, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(edge, r[2]);
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 0, 0}), r[3]);
    EXPECT_EQ((std::vector<uint8_t>{0xC3, 0x37, 0x4C, 0x37, 0x7F, 0x36, 0x54, 0x33, 0x2B, 0x33, 0x33, 0x33}), r[4]);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x3C, 0x00, 0x38, 0x00, 0xC0}), r[5]);
    EXPECT_EQ((std::vector<uint8_t>{3, 0, 0, 0}), r[6]);
    EXPECT_EQ((std::vector<uint8_t>{0x88, 0x13, 0, 0}), r[7]);  // 5000
    expectCardClean();
}

TEST_F(FusedTest, LetterboxEdgesOfTheNv12Operators) {
    struct Case {
        int key, iw, ih, ow, oh;
        image_edge_padding_t edge;
        int32_t unpadW, unpadH;
        uint32_t buffer;
    };
    const Case cases[] = {
        {105, 1920, 1080, 640, 640, {1, 114, 114, 114, 140, 140, 0, 0, 0}, 640, 360, 1228800},
        {105, 1280, 720, 300, 300, {1, 114, 114, 114, 65, 66, 0, 0, 0}, 300, 169, 270144},
        {106, 300, 200, 300, 200, {0, 114, 114, 114, 0, 0, 0, 0, 0}, 300, 200, 180096},
        {106, 100, 100, 101, 51, {1, 114, 114, 114, 0, 0, 25, 25, 0}, 51, 51, 15552},
        {111, 200, 100, 400, 200, {1, 114, 114, 114, 0, 0, 0, 0, 0}, 400, 200, 240000},
    };
    for (const Case& c : cases) {
        nysim::reset();
        ASSERT_EQ(0u, nybaseSetDevice(0));
        FusedHandle h(c.key, {I("iimage_width", c.iw), I("iimage_height", c.ih), I("oimage_width", c.ow),
                              I("oimage_height", c.oh)});
        Datasets data(h);
        ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output)) << c.key;
        const auto r = lastRunRecords({36, 24, 24});
        ASSERT_EQ(3u, r.size());
        EXPECT_EQ(bytesOf(c.edge), r[2]) << c.key << " " << c.iw << "x" << c.ih;
        image_resize_t resize{};
        std::memcpy(&resize, r[0].data(), sizeof(resize));
        EXPECT_EQ(c.unpadW, resize.oimage_width);
        EXPECT_EQ(c.unpadH, resize.oimage_height);
        EXPECT_EQ(static_cast<uint32_t>(c.unpadW), resize.oimage_width_pitch);
        EXPECT_EQ(static_cast<uint32_t>(c.unpadH), resize.oimage_height_pitch);
        EXPECT_EQ(c.buffer, cvtRecordOf(r[1]).dst_image_buf_size);
        expectCardClean();
    }
}

TEST_F(FusedTest, KeyHundredUploadsOnlyItsFiveRecords) {
    FusedHandle h(100, {I("resize_type", 12)});  // beyond RESIZE_BUTT, still taken
    Datasets data(h);
    ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
    const auto r = lastRunRecords({36, 4, 12, 6, 4});
    ASSERT_EQ(5u, r.size());
    image_resize_t resize{64, 48, 32, 32, 64, 48, 0, 0, static_cast<RESIZE_TYPE>(12)};
    EXPECT_EQ(bytesOf(resize), r[0]);
    EXPECT_TRUE(calls("nydevrt_malloc_ddr_share").empty());
    EXPECT_EQ(0u, h.bufferAddress());
    expectCardClean();
}

// Derived fields of the crop operators, read from the uploaded records.
TEST_F(FusedTest, CropOperatorsDeriveTheirStages) {
    {
        // 103: resize input is the window, with the rows of the full input.
        FusedHandle h(103, {I("iimage_width", 640), I("iimage_height", 480), I("iimage_width_pitch", 704),
                            I("iimage_height_pitch", 496), I("crop_x", 600), I("crop_y", 0), I("crop_width", 40),
                            I("crop_height", 480), I("oimage_width", 100), I("oimage_height", 50)});
        Datasets data(h);
        ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
        const auto r = lastRunRecords({40, 36, 24});
        ASSERT_EQ(3u, r.size());
        image_resize_t resize{40, 480, 100, 50, 704, 496, 100, 50, BILINEAR};
        EXPECT_EQ(bytesOf(resize), r[1]);
        EXPECT_EQ(15168u, cvtRecordOf(r[2]).dst_image_buf_size);
    }
    {
        // 110: the crop record's output pitches are the window.
        nysim::reset();
        ASSERT_EQ(0u, nybaseSetDevice(0));
        FusedHandle h(110, {I("crop_x", 10), I("crop_y", 20), I("crop_width", 50), I("crop_height", 28),
                            I("oimage_width", 224), I("oimage_height", 224)});
        Datasets data(h);
        ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
        const auto r = lastRunRecords({40, 36, 24});
        ASSERT_EQ(3u, r.size());
        const image_crop_t crop{10, 20, 50, 28, 50, 28, 64, 48, 64, 48};
        EXPECT_EQ(bytesOf(crop), r[0]);
        image_resize_t resize{50, 28, 224, 224, 64, 48, 224, 224, BILINEAR};
        EXPECT_EQ(bytesOf(resize), r[1]);
        EXPECT_EQ(150528u, cvtRecordOf(r[2]).dst_image_buf_size);
    }
    {
        // 109: the crop stage reads the resize output.
        nysim::reset();
        ASSERT_EQ(0u, nybaseSetDevice(0));
        FusedHandle h(109, {I("resize_width", 300), I("resize_height", 200)});
        Datasets data(h);
        ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
        const auto r = lastRunRecords({36, 24, 40});
        ASSERT_EQ(3u, r.size());
        image_crop_t crop{};
        std::memcpy(&crop, r[2].data(), sizeof(crop));
        EXPECT_EQ(300u, crop.iimage_width);
        EXPECT_EQ(200u, crop.iimage_height);
        EXPECT_EQ(180096u, cvtRecordOf(r[1]).dst_image_buf_size);
    }
}

// ---- builds that must not run ----

struct Refusal {
    const char* what;
    int key;
    std::vector<Setting> settings;
    const char* message;  // expected ERROR text, null: the op logs nothing
    // A geometry whose sizes cannot be computed is refused before the build.
    nyopErr result = nyopER_UPLOAD;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class FusedRefusal : public FusedTest, public ::testing::WithParamInterface<Refusal> {};

// A refused build: 200010 (200003 when the sizes cannot be computed), no
// buffer requested, nothing left on the card, and no buffer address reported
// afterwards, even after an earlier run.
TEST_P(FusedRefusal, RefusedWithoutTouchingTheCard) {
    const Refusal& c = GetParam();
    FusedHandle h(c.key);
    Datasets data(h);
    ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));  // a run that works first
    ASSERT_NE(0u, h.op()->getBufferAddressByIndex(0));               // freed by that run
    for (const Setting& s : c.settings) ASSERT_EQ(0u, apply(h.get(), s)) << s.name;
    nysim::clearJournal();
    nysim::clearLogs();

    EXPECT_EQ(c.result, nyopExecuteOp(h.get(), data.input, data.output));
    EXPECT_TRUE(calls("nydevrt_malloc_ddr_share").empty());
    EXPECT_TRUE(calls("nydevrt_malloc_stream").empty());
    // A run refused before the build leaves the op as the earlier run did;
    // the refused build itself reports no buffer.
    if (c.result == nyopER_UPLOAD) {
        EXPECT_EQ(0u, h.bufferAddress());
    }
    EXPECT_EQ(static_cast<nyopErr>(nyopER_INVALID_PARAM),
              nyopSetOpAttr(h.get(), "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
    EXPECT_EQ(0u, h.bufferAddress());
    if (c.message == nullptr) {
        nysim::clearLogs();
        EXPECT_EQ(static_cast<nyopErr>(nyopER_UPLOAD), nyopExecuteOp(h.get(), data.input, data.output));
        EXPECT_TRUE(opLogs().empty()) << ::testing::PrintToString(opLogs());
    } else {
        EXPECT_TRUE(opLogged(c.message)) << ::testing::PrintToString(opLogs());
    }
    expectCardClean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FusedRefusal,
    ::testing::Values(
        Refusal{"gate111", 111, {I("iimage_format", 5002), I("resize_type", 6)}, nullptr},
        Refusal{"gate110", 110, {I("iimage_format", 5003), I("resize_type", 5)}, nullptr},
        Refusal{"gate109", 109, {I("iimage_format", 5002), I("resize_type", 5)}, nullptr},
        Refusal{"crop102", 102, {I("crop_x", 17)}, "crop rect is out of bound, resize output=[32,32], crop_rect=[17,0,16,16]"},
        Refusal{"crop104", 104, {I("crop_y", 1), I("oimage_height", 32)},
                "crop rect is out of bound, resize output=[32,32], crop_rect=[0,1,16,32]"},
        Refusal{"crop109", 109, {I("crop_x", 20)}, "crop rect is out of bound, resize output=[32,32], crop_rect=[20,0,16,16]"},
        Refusal{"crop103", 103, {I("crop_width", 65)}, "crop rect is out of bound, input size=[64,48], crop_rect=[0,0,65,24]"},
        Refusal{"crop110", 110, {I("crop_y", 25)}, "crop rect is out of bound, input size=[64,48], crop_rect=[0,25,32,24]"},
        Refusal{"letterboxZeroIn105", 105, {I("iimage_height", 0)}, "letterbox size is invalid"},
        Refusal{"letterboxZeroOut106", 106, {I("oimage_width", 0)}, "letterbox size is invalid"},
        Refusal{"letterboxZero111", 111, {I("iimage_width", 0), I("iimage_height", 0)}, "letterbox size is invalid"},
        Refusal{"huge101", 101, {I("oimage_width", 65536), I("oimage_height", 65536)}, "does not fit in 32 bits",
                nyopER_INVALID_PARAM},
        Refusal{"huge102", 102, {I("resize_width", 65536), I("resize_height", 65536)}, "does not fit in 32 bits"},
        Refusal{"huge111", 111, {I("oimage_width", 65536), I("oimage_height", 65536)}, "does not fit in 32 bits",
                nyopER_INVALID_PARAM}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.what); });

TEST_F(FusedTest, CropEndingOnTheEdgePasses) {
    FusedHandle a(102, {I("crop_x", 16), I("crop_y", 16)});  // 16 + 16 == 32
    FusedHandle b(110, {I("crop_x", 32), I("crop_y", 24)});  // 32 + 32 == 64, 24 + 24 == 48
    Datasets data(nys_test::runBytes(b.get(), nys_test::runBytes(a.get(), Datasets::kBytes)));
    EXPECT_EQ(0u, nyopExecuteOp(a.get(), data.input, data.output));
    EXPECT_EQ(0u, nyopExecuteOp(b.get(), data.input, data.output));
    expectCardClean();
}

TEST_F(FusedTest, GateLetsPlanarOrBilinearInputThrough) {
    for (const auto& s : std::vector<std::vector<Setting>>{{I("iimage_format", 5000), I("resize_type", 6)},
                                                           {I("iimage_format", 5002), I("resize_type", 1)}}) {
        FusedHandle h(111, s);
        Datasets data(h);
        EXPECT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
    }
    FusedHandle h108(108, {I("iimage_format", 5002), I("resize_type", 6)});  // 108 has no gate
    Datasets data(h108);
    EXPECT_EQ(0u, nyopExecuteOp(h108.get(), data.input, data.output));
    expectCardClean();
}

// ---- the ledger of intermediate buffers on the failure paths ----

struct Fault {
    const char* what;
    const char* function;
    uint32_t nth;          // 0: the call after the last parameter record
    nyopErr result;
    uint32_t sharedFrees;  // frees of shared DDR expected after the fault
    bool buildFails;       // the fault hits the op's own build
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.what; }

class FusedFault : public FusedTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FusedFault, NoLeakNoDoubleFree) {
    const Fault& f = GetParam();
    for (int key : {101, 103, 107, 111}) {
        nysim::reset();
        ASSERT_EQ(0u, nybaseSetDevice(0));
        FusedHandle h(key);
        Datasets data(h);
        nysim::clearJournal();
        nysim::failCall(f.function, f.nth != 0 ? f.nth : h.op()->configCount() + 1, NYDEVRT_ERR_NO_MEMORY);
        EXPECT_EQ(f.result, nyopExecuteOp(h.get(), data.input, data.output)) << key;
        EXPECT_EQ(f.sharedFrees, calls("nydevrt_free_ddr_share").size()) << key;
        expectCardClean();
        if (f.buildFails) {
            EXPECT_EQ(0u, h.bufferAddress()) << key;  // nothing left for anyone to free
        }
        h.destroy();
        EXPECT_EQ(2u, nysim::liveBlocks().total()) << key;  // the datasets only
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FusedFault,
    ::testing::Values(Fault{"bufferRefused", "nydevrt_malloc_ddr_share", 1, nyopER_UPLOAD, 0, true},
                      Fault{"firstRecordUpload", "nydevrt_malloc_stream", 1, nyopER_UPLOAD, 1, true},
                      Fault{"thirdRecordUpload", "nydevrt_malloc_stream", 3, nyopER_UPLOAD, 1, true},
                      Fault{"recordCopy", "nydevrt_memcpy", 2, nyopER_UPLOAD, 1, true},
                      Fault{"argumentUpload", "nydevrt_malloc_stream", 0, nyopER_UPLOAD, 1, false},
                      Fault{"runFails", "nydevrt_run_stream_sync", 1, nyopER_OPERATION_FAILED, 1, false}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.what); });

// A reset of the device in the middle of an execution, after the op took
// its intermediate buffer and before a record's copy (as another thread's
// reset falls): the card refuses the copy (200010), and neither the buffer
// nor the record's block, which the reset released and the card may have
// handed to anyone since, is freed.
TEST_F(FusedTest, AResetBeforeARecordCopyFreesNoBufferItReleased) {
    for (int key : {101, 103, 107, 111}) {
        nysim::reset();
        ASSERT_EQ(0u, nybaseSetDevice(0));
        FusedHandle h(key);
        {
            Datasets data(h);
            nysim::resetAtCall("nydevrt_memcpy", 2, 0);
            EXPECT_EQ(nyopER_UPLOAD, nyopExecuteOp(h.get(), data.input, data.output)) << key;
            data.forget();  // went with the reset
        }
        EXPECT_EQ(0u, calls("nydevrt_free_ddr_share").size()) << key;
        EXPECT_EQ(0u, calls("nydevrt_free_stream").size()) << key;
        EXPECT_EQ(0u, h.bufferAddress()) << key;
        h.destroy();
        EXPECT_EQ(0u, nysim::liveBlocks().total()) << key;
        EXPECT_EQ(0u, nysim::badFrees()) << key;
    }
}

TEST_F(FusedTest, RefusedBufferIsLoggedWithTheOpName) {
    FusedHandle h(101);
    FusedHandle h107(107);
    Datasets data(nys_test::runBytes(h107.get(), nys_test::runBytes(h.get(), Datasets::kBytes)));
    nysim::failCall("nydevrt_malloc_ddr_share", 1, NYDEVRT_ERR_NO_MEMORY);
    nysim::failCall("nydevrt_malloc_ddr_share", 2, NYDEVRT_ERR_NO_MEMORY);
    EXPECT_EQ(static_cast<nyopErr>(nyopER_UPLOAD), nyopExecuteOp(h.get(), data.input, data.output));
    EXPECT_TRUE(opLogged("Failed to malloc DDR buffer for op nyopYuvCvtColorResizeNormTensor . Error code: [7003] \n"));
    EXPECT_EQ(static_cast<nyopErr>(nyopER_UPLOAD), nyopExecuteOp(h107.get(), data.input, data.output));
    EXPECT_TRUE(opLogged("Failed to malloc for FusionRgbCvtColorNormTensorOp buffer in DDR. Error code: [7003] \n"));
}

// Through "update_config_list" the caller owns both the records and the
// buffer; a repeated build hands over a new buffer and forgets the old one.
TEST_F(FusedTest, CallerOfTheBuildOwnsTheBuffers) {
    FusedHandle h(111);
    ASSERT_EQ(0u, nyopSetOpAttr(h.get(), "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
    const uint64_t first = h.bufferAddress();
    ASSERT_NE(0u, first);
    ASSERT_EQ(0u, nyopSetOpAttr(h.get(), "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
    const uint64_t second = h.bufferAddress();
    ASSERT_NE(0u, second);
    EXPECT_NE(first, second);
    uint64_t viaIndex5 = 0;
    EXPECT_EQ(0u, nyopGetOpAttrArray(h.get(), "buffer_address", nyopDT_UINT_64, 5, &viaIndex5));
    EXPECT_EQ(second, viaIndex5);
    EXPECT_EQ(Datasets::liveSharedBlocks + 2, nysim::liveBlocks().share);
    EXPECT_EQ(0, nydevrt_free_ddr_share(0, first));
    EXPECT_EQ(0, nydevrt_free_ddr_share(0, second));
    for (int i = 0; i < 8; ++i) {
        uint64_t cfg = 0;
        ASSERT_EQ(0u, nyopGetOpAttrArray(h.get(), "config_address", nyopDT_UINT_64, i, &cfg));
        EXPECT_EQ(0, nydevrt_free_stream(0, cfg));
    }
    expectCardClean();
}

// Keys 102-104 empty the address list before sizing the buffer; the others
// only just before the upload, so a build refused in between keeps them.
TEST_F(FusedTest, WhereTheAddressListIsEmptied) {
    for (const auto& c : std::vector<std::pair<int, bool>>{{102, false}, {103, false}, {101, true}, {111, true}}) {
        FusedHandle h(c.first);
        ASSERT_EQ(0u, nyopSetOpAttr(h.get(), "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
        std::vector<uint64_t> blocks;
        for (uint32_t i = 0; i < h.op()->configCount(); ++i) blocks.push_back(h.op()->getConfigAddr(static_cast<int>(i)));
        EXPECT_EQ(0, nydevrt_free_ddr_share(0, h.bufferAddress()));
        nysim::failCall("nydevrt_malloc_ddr_share", 1, NYDEVRT_ERR_NO_MEMORY);
        EXPECT_EQ(static_cast<nyopErr>(nyopER_INVALID_PARAM),
                  nyopSetOpAttr(h.get(), "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
        uint64_t first = 0;
        const nyopErr r = nyopGetOpAttrArray(h.get(), "config_address", nyopDT_UINT_64, 0, &first);
        EXPECT_EQ(c.second, r == 0) << c.first;
        if (c.second) {
            EXPECT_EQ(blocks[0], first) << c.first;
        }
        for (uint64_t b : blocks) EXPECT_EQ(0, nydevrt_free_stream(0, b));
        expectCardClean();
    }
}

// Where the valid flag is written: before the address test (also on a
// refused buffer) in keys 102-106, 110 and 111, after it in 101, 108 and 109,
// and as 0 in key 107.
TEST_F(FusedTest, ValidFlagAfterARefusedBuffer) {
    const std::pair<int, uint32_t> cases[] = {{101, 0}, {102, 1}, {103, 1}, {104, 1}, {105, 1}, {106, 1},
                                              {107, 0}, {108, 0}, {109, 0}, {110, 1}, {111, 1}};
    for (const auto& c : cases) {
        FusedHandle h(c.first);
        nysim::failCall("nydevrt_malloc_ddr_share", 1, NYDEVRT_ERR_NO_MEMORY);
        EXPECT_EQ(static_cast<nyopErr>(nyopER_INVALID_PARAM),
                  nyopSetOpAttr(h.get(), "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
        EXPECT_EQ(c.second, h.op()->records().cvtColor_.dst_image_buf_valid_flag) << c.first;
        EXPECT_EQ(0u, h.bufferAddress()) << c.first;
        expectCardClean();
    }
}

// Key 107 sizes its buffer with both sides rounded up to a multiple of 8.
TEST_F(FusedTest, LayoutBufferRoundsBothSidesToEight) {
    FusedHandle h(107, {I("iimage_width", 100), I("iimage_height", 50), I("tensor_type0", 2)});
    Datasets data(h);
    ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
    ASSERT_EQ(1u, calls("nydevrt_malloc_ddr_share").size());
    EXPECT_EQ(104u * 56u * 3u, calls("nydevrt_malloc_ddr_share")[0].args[2]);  // 17472
    const nybaseShape* shape = h.op()->outputShape(0);
    ASSERT_NE(nullptr, shape);
    EXPECT_EQ((std::vector<int64_t>{1, 4, 64, 112}), std::vector<int64_t>(shape->shapes, shape->shapes + 4));
    expectCardClean();
}

TEST_F(FusedTest, TwoRunsTakeAndReleaseTwoBuffers) {
    FusedHandle h(101);
    Datasets data(h);
    ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
    ASSERT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output));
    EXPECT_EQ(2u, calls("nydevrt_malloc_ddr_share").size());
    EXPECT_EQ(2u, calls("nydevrt_free_ddr_share").size());
    expectCardClean();
}

TEST_F(FusedTest, OptionalPropertiesNeedNotBeSet) {
    // 102 and 104 run without "tensor_type0"; every op runs without "scale0".."scale2".
    for (int key : {102, 104}) {
        FusedHandle h(key, {}, false);
        for (const Setting& s : runnableSettings(key)) {
            if (std::string(s.name) != "tensor_type0") {
                ASSERT_EQ(0u, apply(h.get(), s));
            }
        }
        Datasets data(h);
        EXPECT_EQ(0u, nyopExecuteOp(h.get(), data.input, data.output)) << key;
    }
    FusedHandle h(109, {}, false);
    for (const Setting& s : runnableSettings(109)) {
        if (std::string(s.name) != "tensor_type0") {
                ASSERT_EQ(0u, apply(h.get(), s));
            }
    }
    Datasets data;
    EXPECT_EQ(static_cast<nyopErr>(nyopER_OP_NOT_CONFIGURED), nyopExecuteOp(h.get(), data.input, data.output));
    expectCardClean();
}

}  // namespace

// Uploads a stream runtime asks for ("update_config_list", whose value names
// the stream) lend their records and the intermediate buffer to the caller
// as one loan, whose token "stream_block_token" hands out once. Handed back
// with that token through "recycle_stream_block" once the card is done with
// them, they serve the next upload without asking the card; an address, a
// spent token or a forgotten loan is refused and changes nothing; the op's
// destroy frees what it keeps.
TEST_F(FusedTest, StreamBlocksHandedBackServeTheNextUpload) {
    FusedHandle h(107);
    const uint32_t count = h.op()->configCount();
    auto upload = [&](uint32_t stream, uint64_t* token) {
        std::vector<uint64_t> blocks;
        EXPECT_EQ(0u, nyopSetOpAttr(h.get(), "update_config_list", nyopDT_UINT_32, nyopPARAM_ELEMENT, stream));
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t address = 0;
            EXPECT_EQ(0u, nyopGetOpAttrArray(h.get(), "config_address", nyopDT_UINT_64, static_cast<int>(i), &address));
            blocks.push_back(address);
        }
        blocks.push_back(h.bufferAddress());
        EXPECT_EQ(0u, nyopGetOpAttr(h.get(), "stream_block_token", nyopDT_UINT_64, token));
        EXPECT_NE(0u, *token);
        return blocks;
    };
    auto handBack = [&](uint64_t value) {
        return nyopSetOpAttr(h.get(), "recycle_stream_block", nyopDT_UINT_64, nyopPARAM_ELEMENT, value);
    };
    const std::string refusal = "nyop: op nyopRgbCvtColorNormalizationTensor refused stream blocks handed back with token ";
    nysim::clearJournal();
    uint64_t token = 0;
    const std::vector<uint64_t> first = upload(1, &token);
    EXPECT_EQ(count, calls("nydevrt_malloc_stream").size());
    EXPECT_EQ(1u, calls("nydevrt_malloc_ddr_share").size());
    uint64_t again = 0;
    EXPECT_EQ(nyopER_INVALID_PARAM, nyopGetOpAttr(h.get(), "stream_block_token", nyopDT_UINT_64, &again));
    const uint64_t live = nysim::liveBlocks().total();

    // Refusals that change nothing: no op, no token, an address the public
    // getters show, a token with another serial.
    EXPECT_EQ(nyopER_INVALID_PARAM,
              nyopSetOpAttr(nullptr, "recycle_stream_block", nyopDT_UINT_64, nyopPARAM_ELEMENT, token));
    for (const uint64_t wrong : {uint64_t{0}, first[0], first.back(), token + (uint64_t{1} << 24)}) {
        SCOPED_TRACE(wrong);
        nysim::clearLogs();
        EXPECT_EQ(nyopER_INVALID_PARAM, handBack(wrong));
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%" PRIx64, wrong);
        EXPECT_TRUE(opLogged(refusal + hex + ": it names no loan the op still holds.\n"));
        EXPECT_EQ(0u, h.op()->streamBlocks().keptCount());
        EXPECT_EQ(first.size(), h.op()->streamBlocks().lentCount());
    }
    EXPECT_EQ(0u, handBack(token));
    EXPECT_EQ(first.size(), h.op()->streamBlocks().keptCount());
    EXPECT_EQ(nyopER_INVALID_PARAM, handBack(token));  // spent
    EXPECT_EQ(first.size(), h.op()->streamBlocks().keptCount());

    nysim::clearJournal();
    nysim::clearLogs();
    const std::vector<uint64_t> second = upload(1, &token);
    EXPECT_EQ(std::set<uint64_t>(first.begin(), first.end()), std::set<uint64_t>(second.begin(), second.end()));
    EXPECT_TRUE(calls("nydevrt_malloc_stream").empty());
    EXPECT_TRUE(calls("nydevrt_malloc_ddr_share").empty());
    EXPECT_EQ(live, nysim::liveBlocks().total());
    for (const std::string& text : opLogs(nybaseLL_TRACE)) {
        EXPECT_EQ(std::string::npos, text.find("alloc")) << text;  // the card was not asked
    }
    // The upload's buffer address went into the colour record as before.
    std::vector<uint8_t> cvt(sizeof(image_cvt_color_t));
    ASSERT_TRUE(nysim::readDevice(0, second[1], cvt.data(), cvt.size()));
    EXPECT_EQ(second.back(), cvtRecordOf(cvt).dst_image_buf_addr);

    // A stream that goes makes the op forget its loans (only its own): its
    // token is refused from then on, and its holder frees the blocks.
    uint64_t other = 0;
    const std::vector<uint64_t> third = upload(2, &other);
    EXPECT_EQ(2u, h.op()->streamBlocks().loanCount());
    EXPECT_EQ(0u, nyopSetOpAttr(h.get(), "release_stream_loans", nyopDT_UINT_32, nyopPARAM_ELEMENT, 1u));
    EXPECT_EQ(1u, h.op()->streamBlocks().loanCount());
    EXPECT_EQ(third.size(), h.op()->streamBlocks().lentCount());
    EXPECT_EQ(nyopER_INVALID_PARAM, handBack(token));
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(0, nydevrt_free_stream(0, second[i]));
    EXPECT_EQ(0, nydevrt_free_ddr_share(0, second.back()));
    EXPECT_EQ(0u, handBack(other));
    EXPECT_EQ(0u, nysim::badFrees());

    // The destroy frees the kept blocks.
    nysim::clearJournal();
    h.destroy();
    EXPECT_EQ(count, calls("nydevrt_free_stream").size());
    EXPECT_EQ(1u, calls("nydevrt_free_ddr_share").size());
    EXPECT_EQ(0u, nysim::badFrees());
}
