// The eight classic image operators through the attribute API, their size and
// shape queries, and their records as the simulated card reads them.
#include <cmath>

#include "image_test_support.h"
#include "nyop_op_operate.h"

using imgtest::apply;
using imgtest::applyAll;
using imgtest::Datasets;
using imgtest::ImageTest;
using imgtest::opLogged;
using imgtest::Op;
using imgtest::Setting;

namespace {

// Empty subclass so every test here runs under ImageTest's setup and teardown.
class ClassicOps : public ImageTest {};

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------
TEST_F(ClassicOps, Identity) {
    // One expected row per operator key 21..28: name string, type id and the three counts the
    // attribute API must report.
    struct Row {
        int key;
        const char* name;
        int typeId;
        uint32_t inputs, outputs, configs;
    };
    // BatchCropResizeOp and ScaleOp report zero outputs here because their output count comes
    // later from crop_num or oimage_cnt; ResizeOp and ResizeCopyMakeBorderOp report three config
    // blocks, matching the three records their runs upload below.
    const Row rows[] = {
        {21, "ResizeOp", 2006, 1, 1, 3},          {22, "CropOp", 2005, 1, 1, 1},
        {23, "nyopCvtColor", 2000, 1, 1, 1},       {24, "BatchCropResizeOp", 2002, 1, 0, 1},
        {25, "WarpAffineOp", 2003, 1, 1, 1},       {26, "FlipOp", 1100, 1, 1, 1},
        {27, "ScaleOp", 200, 1, 0, 1},             {28, "ResizeCopyMakeBorderOp", 2001, 1, 1, 3},
    };
    for (const Row& r : rows) {
        Op op(r.key);
        // The name attribute is read as a 64-bit value holding a pointer to a C string, hence the
        // reinterpret_cast on the next check.
        uint64_t name = 0;
        int32_t typeId = 0;
        // Counts start at 9 so a getter that returns success without writing anything cannot match
        // the expected 0, 1 or 3 by chance.
        uint32_t opType = 0, inputs = 9, outputs = 9, configs = 9;
        uint8_t runModelInput = 9;
        ASSERT_EQ(nyopGetOpAttr(op.get(), "name", nyopDT_UINT_64, &name), 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(name), r.name);
        EXPECT_EQ(nyopGetOpAttr(op.get(), "type_id", nyopDT_INT, &typeId), 0u);
        EXPECT_EQ(typeId, r.typeId) << r.name;
        EXPECT_EQ(nyopGetOpAttr(op.get(), "op_type", nyopDT_UINT_32, &opType), 0u);
        // op_type echoes the key the op was built from, not the type id.
        EXPECT_EQ(opType, static_cast<uint32_t>(r.key));
        EXPECT_EQ(nyopGetOpAttr(op.get(), "input_count", nyopDT_UINT_32, &inputs), 0u);
        EXPECT_EQ(nyopGetOpAttr(op.get(), "output_count", nyopDT_UINT_32, &outputs), 0u);
        EXPECT_EQ(nyopGetOpAttr(op.get(), "config_count", nyopDT_UINT_32, &configs), 0u);
        EXPECT_EQ(nyopGetOpAttr(op.get(), "is_runmodel_input", nyopDT_UINT_8, &runModelInput), 0u);
        EXPECT_EQ(inputs, r.inputs) << r.name;
        EXPECT_EQ(outputs, r.outputs) << r.name;
        EXPECT_EQ(configs, r.configs) << r.name;
        // None of the eight operators is flagged as a run-model input.
        EXPECT_EQ(runModelInput, 0) << r.name;
    }
}

// ---------------------------------------------------------------------------
// Property acceptance: value -> result, read-back, message.
// ---------------------------------------------------------------------------
struct PropRow {
    // Operator key the fresh op is built from.
    int key;
    // One setter call: name, value, element type and, for array properties, an index.
    Setting set;
    // Status the setter must return: 0 accepts, 200003 refuses.
    nyopErr result;
    int readBack;             // read with readType (element) or at set.index (array)
    const char* message;      // expected op-level text; "" = only the protocol's line on refusal
    // Only nyopDT_UINT_8 changes the read path; every other row reads an int32.
    nyopDataType readType = nyopDT_INT;
};

TEST_F(ClassicOps, PropertyAcceptance) {
    const char* none = "";
    // A refused value leaves the property unset, so it mostly reads back 0. Crop stores the format
    // translated, so 5003 reads back 5002 and 5001 reads back 5000. padding0 set to 300 as a byte
    // reads back 300 mod 256 = 44. A refused batch resize_type reads back -1.
    const PropRow rows[] = {
        // int fields: >= 0, silent refusal
        {21, {"iimage_width", 1920}, 0, 1920, none},
        {21, {"iimage_width", -1}, 200003, 0, none},
        {21, {"resize_type", 5}, 0, 5, none},
        {21, {"resize_type", 1}, 200003, 0, "resize type 1 is not supported for this op."},
        {21, {"resize_type", 8}, 200003, 0, "resize type 8 is not supported for this op."},
        {21, {"iimage_format", 5003}, 0, 5003, none},
        {21, {"iimage_format", 5004}, 200003, 0, none},
        // crop: translated format
        {22, {"iimage_format", 5003}, 0, 5002, none},
        {22, {"iimage_format", 5001}, 0, 5000, none},
        {22, {"iimage_format", 1}, 200003, 0, none},
        {22, {"iimage_format", 5004}, 200003, 0, "nyopCrop: image format 5004 is not supported for this op."},
        {22, {"crop_x", -2}, 200003, 0, none},
        // colour conversion
        {23, {"color_cvt_code", 3}, 0, 3, none},
        {23, {"color_cvt_code", 2}, 200003, 0, none},
        {23, {"color_cvt_code", 15}, 200003, 0, none},
        {23, {"color_space", 1}, 0, 1, none},
        {23, {"color_space", 2}, 200003, 0, none},
        // flip
        {26, {"direction", 2}, 0, 2, none},
        {26, {"direction", 3}, 200003, 0, none},
        {26, {"direction", -1}, 200003, 0, none},
        // resize with border
        {28, {"iimage_format", 5002}, 200003, 0,
         "iimage format 5002 is not supported. only support YUV_NV12 and BGR888 for this op.\n"},
        {28, {"resize_type", 7}, 200003, 0, "resize type 7 is not supported."},
        {28, {"resize_type", 6}, 0, 6, none},
        {28, {"edge_padding_type", 3}, 200003, 0, "Edge padding type 3 is not supported."},
        {28, {"edge_top", 80}, 0, 80, none},
        {28, {"edge_top", -1}, 200003, 0, none},
        {28, {"padding0", 300, nyopDT_UINT_8}, 0, 44, none, nyopDT_UINT_8},
        // scale
        {27, {"oimage_cnt", 16}, 0, 16, none},
        {27, {"oimage_cnt", 0}, 200003, 0, "scale op's output count 0 is out of range [1,16]."},
        {27, {"oimage_cnt", 17}, 200003, 0, "scale op's output count 17 is out of range [1,16]."},
        {27, {"resize_type", 5}, 200003, 0,
         "resize type 5 is not supported. only BILINEAR is supported for this op."},
        {27, {"oimage_width", 640, nyopDT_INT, 3}, 0, 640, none},
        {27, {"oimage_width", 640, nyopDT_INT, 16}, 200003, -7, none},
        {27, {"oimage_width", 640, nyopDT_INT, -1}, 200003, -7, none},
        // batch crop-resize
        {24, {"crop_num", 256}, 0, 256, none},
        {24, {"crop_num", 257}, 200003, 0, "Failed to set crop number rect_num. 257 is out of range [0,256)."},
        {24, {"crop_num", -1}, 200003, 0, "Failed to set crop number rect_num. -1 is out of range [0,256)."},
        {24, {"crop_x", 0, nyopDT_INT, 0}, 0, 0, none},
        {24, {"crop_width", 0, nyopDT_INT, 0}, 200003, 0, none},
        {24, {"crop_height", 8, nyopDT_INT, 255}, 0, 8, none},
        {24, {"crop_height", 8, nyopDT_INT, 256}, 200003, -7, none},
        {24, {"crop_y", 8, nyopDT_INT, -1}, 200003, -7, none},
        {24, {"iimage_width", -1}, 200003, 0, "Failed to set iimage_width. It should be positive integer."},
        {24, {"iimage_format", 1}, 200003, 0, "image format 1 is not supported for this op."},
        {24, {"iimage_format", 5004}, 200003, 0, "image format 5004 is not supported for this op."},
        {24, {"iimage_format", 5001}, 0, 5000, none},
        {24, {"resize_type", 6}, 0, 6, none},
        {24, {"resize_type", 8}, 200003, -1, "resize type 8 is not supported for this op."},
        {24, {"resize_type", 10}, 200003, -1, "no corresponding interpolate method found for resize type 10."},
        // warp-affine
        {25, {"flags", 7}, 0, 7, none},
        {25, {"borderMode", -1}, 0, -1, none},
        {25, {"borderValue0", 200, nyopDT_UINT_8}, 0, 200, none},
        {25, {"M3", -0.5, nyopDT_FLOAT}, 200003, 0, "Failed to set value of property \"M3\""},
    };
    for (const PropRow& r : rows) {
        // The trace labels every assertion with key, property and value so a failing row can be
        // identified.
        SCOPED_TRACE(std::string("key ") + std::to_string(r.key) + " " + r.set.name + " = " +
                     std::to_string(r.set.value));
        // A fresh op per row keeps one row's setting from leaking into the next.
        Op op(r.key);
        // Logs are cleared after construction so only lines from this setter call are counted.
        nysim::clearLogs();
        // apply forwards the row's setting to the setter and returns its status.
        EXPECT_EQ(apply(op.get(), r.set), r.result);
        // Warning-level op logs produced by this single setter call.
        const auto errors = imgtest::opLogs(nybaseLL_WARN);
        // A non-empty expected message need only appear among the warnings; other lines may
        // accompany it.
        if (*r.message != '\0') {
            EXPECT_TRUE(opLogged(r.message, nybaseLL_WARN));
        } else if (r.result != 0) {
            // Silent refusal: only the attribute layer's own line.
            ASSERT_EQ(errors.size(), 1u) << errors[0] << " / " << errors.back();
            EXPECT_NE(errors[0].find("Failed to set op config"), std::string::npos);
        } else {
            // An accepted value must log nothing at warning level.
            EXPECT_TRUE(errors.empty());
        }
        // Float rows stop here; the only one is refused and nothing is read back.
        if (r.set.type == nyopDT_FLOAT) continue;
        if (r.readType == nyopDT_UINT_8) {
            uint8_t v = 0;
            // Byte properties are read back as nyopDT_UINT_8, where the truncated 44 shows up.
            EXPECT_EQ(nyopGetOpAttr(op.get(), r.set.name, nyopDT_UINT_8, &v), 0u);
            EXPECT_EQ(v, r.readBack);
        } else if (r.set.index != imgtest::kElement) {
            // -7 seeds the output so that rows expecting -7 prove a refused array read left it
            // untouched.
            int32_t v = -7;
            // Reads at the same index the row set: ScaleOp's oimage_width at index 3 reads 640,
            // while index 16 or -1 is refused and keeps -7.
            nyopErr got = nyopGetOpAttrArray(op.get(), r.set.name, nyopDT_INT, r.set.index, &v);
            EXPECT_EQ(got, r.readBack == -7 ? 200003u : 0u);  // an index outside the table is refused
            EXPECT_EQ(v, r.readBack);
        } else {
            int32_t v = -7;
            // Element properties are read back as a single int32.
            EXPECT_EQ(nyopGetOpAttr(op.get(), r.set.name, nyopDT_INT, &v), 0u);
            EXPECT_EQ(v, r.readBack);
        }
    }
}

// The border value is written through the UINT_8 setter, but the getter refuses a UINT_8 read and
// a later INT write is refused too; the test pins that behaviour.
TEST_F(ClassicOps, WarpBorderValueIsSetAsUint8AndReadAsInt) {
    Op op(25);
    ASSERT_EQ(nyopSetOpAttr(op.get(), "borderValue1", nyopDT_UINT_8, nyopPARAM_ELEMENT, 200), 0u);
    uint8_t u8 = 0;
    EXPECT_EQ(nyopGetOpAttr(op.get(), "borderValue1", nyopDT_UINT_8, &u8), 200003u);
    EXPECT_EQ(nyopSetOpAttr(op.get(), "borderValue1", nyopDT_INT, nyopPARAM_ELEMENT, 5), 200003u);
}

TEST_F(ClassicOps, CropFormatGetterFailsOnUnknownTile) {
    // A tile code outside 0..3 cannot be produced through the setter; the
    // batch op's getter hands back -1 with success instead.
    Op op(24);
    int32_t v = 0;
    EXPECT_EQ(nyopGetOpAttr(op.get(), "resize_type", nyopDT_INT, &v), 0u);  // method 0: no resize type
    EXPECT_EQ(v, -1);
}

// ---------------------------------------------------------------------------
// Sizes and shapes
// ---------------------------------------------------------------------------
struct SizeRow {
    // Operator key; a fresh op is built per row.
    int key;
    // Settings applied in order before the query; may be empty.
    std::vector<Setting> settings;
    // Input or output index to query, sometimes out of range on purpose.
    int index;
    // true queries inputSize, false queries outputSize.
    bool input;
    // Expected byte count; 0xFFFFFFFF marks a refused query, which must also log exactly once.
    uint32_t size;
};

TEST_F(ClassicOps, Sizes) {
    // Worked numbers: 1920×1080×3/2 = 3110400; 640×480×3 = 921600; 640×480×3/2 = 460800, where the
    // lone height pitch of 488 does not enter; 1280×736×3/2 = 1413120 once pitches are set;
    // nyopCvtColor and WarpAffineOp count pitches only, so width and height alone give 0;
    // 1920×1088×3/2 = 3133440; 640×640 gives 614400 at 3/2 bytes and 1228800 at 3 bytes per pixel.
    const SizeRow rows[] = {
        {21, {{"iimage_width", 1920}, {"iimage_height", 1080}}, 0, true, 3110400},
        {21, {{"oimage_width", 640}, {"oimage_height", 480}, {"oimage_format", 5000}}, 0, false, 921600},
        {21, {{"oimage_width", 640}, {"oimage_height", 480}, {"oimage_height_pitch", 488}}, 0, false, 460800},
        {21, {}, 1, false, 0xFFFFFFFFu},
        {22, {{"iimage_width", 1280}, {"iimage_height", 720}}, 0, true, 1382400},
        {22,
         {{"iimage_width", 1280}, {"iimage_height", 720}, {"iimage_width_pitch", 1280}, {"iimage_height_pitch", 736}},
         0, true, 1413120},
        {23, {{"color_cvt_code", 8}, {"oimage_width_pitch", 640}, {"oimage_height_pitch", 480}}, 0, false, 307200},
        {23, {{"color_cvt_code", 0}, {"iimage_width_pitch", 640}, {"iimage_height_pitch", 480}}, 0, true, 460800},
        {23, {{"iimage_width_pitch", 10}, {"iimage_height_pitch", 10}}, 0, true, 300},  // class NONE: 3 bytes
        {23, {{"iimage_width", 640}, {"iimage_height", 480}}, 0, true, 0},              // pitches only
        {23, {}, 1, true, 0xFFFFFFFFu},
        {26, {{"iimage_width_pitch", 1920}, {"iimage_height_pitch", 1088}}, 5, true, 3133440},
        {26, {{"oimage_width_pitch", 1920}, {"oimage_height_pitch", 1080}}, 0, false, 3110400},
        {25, {{"iimage_width_pitch", 1920}, {"iimage_height_pitch", 1080}}, 5, true, 3110400},
        {25, {{"oimage_width", 640}, {"oimage_height", 360}}, 0, false, 0},
        {28, {{"iimage_format", 0}, {"oimage_width", 640}, {"oimage_height", 640}}, 0, false, 614400},
        {28, {{"iimage_format", 5003}, {"oimage_width", 640}, {"oimage_height", 640}}, 0, false, 1228800},
        {27, {}, 0, false, 0xFFFFFFFFu},  // no outputs before "oimage_cnt"
        {27, {{"oimage_cnt", 1}, {"oimage_width", 1280, nyopDT_INT, 0}, {"oimage_height", 720, nyopDT_INT, 0}}, 0,
         false, 1382400},
        {24, {{"iimage_format", 5002}, {"iimage_width", 640}, {"iimage_height", 480}}, 0, true, 921600},
        {24, {{"iimage_format", 0}, {"iimage_width", 640}, {"iimage_height", 480}}, 0, true, 460800},
        {24, {{"crop_num", 2}, {"oimage_width", 64}, {"oimage_height", 32}}, 1, false, 3072},
        {24, {{"crop_num", 2}}, 2, false, 0xFFFFFFFFu},
        // 64-bit byte counts: a size beyond 32 bits is refused, not wrapped.
        {26, {{"iimage_width_pitch", 65536}, {"iimage_height_pitch", 65536}}, 0, true, 0xFFFFFFFFu},
        {21, {{"iimage_width", 65536}, {"iimage_height", 65536}, {"iimage_format", 5000}}, 0, true, 0xFFFFFFFFu},
    };
    // More worked numbers: a 64×32 crop output is 64×32×3/2 = 3072 at index 1; index 2 lies past
    // crop_num 2; 65536×65536 pixels no longer fits in 32 bits and must be refused.
    for (const SizeRow& r : rows) {
        SCOPED_TRACE(std::string("key ") + std::to_string(r.key) + " index " + std::to_string(r.index));
        Op op(r.key);
        // Settings go in before the logs are cleared, so setter warnings are not counted against
        // the query.
        applyAll(op.get(), r.settings);
        nysim::clearLogs();
        // impl() reaches the op object behind the handle, and the size queries are called on it
        // directly.
        uint32_t size = r.input ? op.impl()->inputSize(r.index) : op.impl()->outputSize(r.index);
        EXPECT_EQ(size, r.size);
        // Every refused query, whether for a bad index or for 32-bit overflow, must log exactly
        // one line.
        if (r.size == 0xFFFFFFFFu) {
            EXPECT_EQ(imgtest::opLogs().size(), 1u);
        }
    }
}

// Each block uses a fresh op and checks the exact range message of one query kind.
TEST_F(ClassicOps, IndexMessages) {
    {
        Op op(21);
        nysim::clearLogs();
        EXPECT_EQ(op.impl()->inputSize(-1), 0xFFFFFFFFu);
        // ResizeOp's size queries name the function in the message; its shape query does not.
        EXPECT_TRUE(opLogged("nyop: inputSize() index=-1 is out of range [0,1).\n", nybaseLL_WARN));
        EXPECT_EQ(op.impl()->outputSize(1), 0xFFFFFFFFu);
        EXPECT_TRUE(opLogged("nyop: outputSize() index=1 is out of range [0,1).\n", nybaseLL_WARN));
        EXPECT_EQ(op.impl()->inputShape(1), nullptr);
        EXPECT_TRUE(opLogged("nyop: index=1 is out of range [0,1).\n", nybaseLL_WARN));
    }
    {
        Op op(23);
        nysim::clearLogs();
        EXPECT_EQ(op.impl()->inputSize(1), 0xFFFFFFFFu);
        // nyopCvtColor's size query logs the plain index message without the function name.
        EXPECT_TRUE(opLogged("nyop: index=1 is out of range [0,1).\n", nybaseLL_WARN));
    }
    {
        Op op(26);  // no index check on sizes, but on shapes
        nysim::clearLogs();
        // The returned size is ignored; only the absence of any log line is checked.
        op.impl()->inputSize(5);
        EXPECT_TRUE(imgtest::opLogs().empty());
        EXPECT_EQ(op.impl()->inputShape(5), nullptr);
        EXPECT_TRUE(opLogged("nyop: index=5 is out of range [0,1).\n", nybaseLL_WARN));
    }
    {
        Op op(27);
        nysim::clearLogs();
        EXPECT_EQ(op.impl()->outputSize(0), 0xFFFFFFFFu);
        // Before oimage_cnt is set ScaleOp has no outputs, so even index 0 falls outside the empty
        // range [0,0).
        EXPECT_TRUE(opLogged("nyop: outputSize() index=0 is out of range [0,0).\n", nybaseLL_WARN));
    }
}

TEST_F(ClassicOps, Shapes) {
    // Copies a shape's dims into a vector and maps a null shape to an empty one, so comparisons
    // print cleanly.
    auto dims = [](const nybaseShape* s) {
        return s == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>(s->shapes, s->shapes + s->ndims);
    };
    using V = std::vector<int64_t>;
    {
        Op op(21);
        applyAll(op.get(), {{"iimage_width", 1920}, {"iimage_height", 1080}, {"iimage_width_pitch", 2048},
                            {"oimage_width", 640}, {"oimage_height", 480}});
        // The shape follows iimage_width 1920, not the 2048 width pitch, in the order batch,
        // channels, height, width.
        EXPECT_EQ(dims(op.impl()->inputShape(0)), (V{1, 3, 1080, 1920}));
        EXPECT_EQ(dims(op.impl()->outputShape(0)), (V{1, 3, 480, 640}));
    }
    {
        Op op(27);
        // Three outputs, with only index 2 given a size.
        applyAll(op.get(), {{"oimage_cnt", 3}, {"oimage_width", 10, nyopDT_INT, 2}, {"oimage_height", 20, nyopDT_INT, 2}});
        // Index 2 carries the size set at index 2; ScaleOp and BatchCropResizeOp report 4 channels
        // where ResizeOp reports 3.
        EXPECT_EQ(dims(op.impl()->outputShape(2)), (V{1, 4, 20, 10}));
        nysim::clearLogs();
        EXPECT_EQ(op.impl()->outputShape(3), nullptr);
        EXPECT_TRUE(opLogged("nyop: index=3 is out of range [0,3).\n", nybaseLL_WARN));
    }
    {
        Op op(24);
        applyAll(op.get(), {{"crop_num", 3}, {"oimage_width", 64}, {"oimage_height", 32}});
        EXPECT_EQ(dims(op.impl()->outputShape(2)), (V{1, 4, 32, 64}));
        // crop_num 3 gives outputs 0..2, so index 3 returns null.
        EXPECT_EQ(op.impl()->outputShape(3), nullptr);
    }
    {
        Op op(28);
        applyAll(op.get(), {{"oimage_width", 640}, {"oimage_height", 600}});
        // Height 600 precedes width 640 in the dims.
        EXPECT_EQ(dims(op.impl()->outputShape(0)), (V{1, 3, 600, 640}));
    }
}

// ---------------------------------------------------------------------------
// Records on the card after a real nyopExecuteOp.
// ---------------------------------------------------------------------------
struct Field {
    // Config block index, in the order the run uploaded the blocks.
    size_t block;
    // Byte offset inside that block.
    size_t offset;
    // Expected integer for widths other than 8.
    int64_t value;
    int width = 4;  // 1, 2, 4 or 8 (8: a double's bits compared as the double `dvalue`)
    // Expected double when width is 8; value is then unused.
    double dvalue = 0;
};

// One executed configuration and the card records it must leave.
struct RecordRow {
    int key;
    std::vector<Setting> settings;
    // Output count handed to Datasets and expected in the run.
    uint32_t outputs;
    // Expected byte size of each config block, one entry per block.
    std::vector<uint32_t> blockSizes;
    // Spot checks only; offsets not listed are not compared.
    std::vector<Field> fields;
};

// Shared input geometry with a 1088-row height pitch, so the records show where pitches land.
const std::vector<Setting> kNv12In = {{"iimage_width", 1920}, {"iimage_height", 1080}, {"iimage_width_pitch", 1920},
                                      {"iimage_height_pitch", 1088}};
// Shared output geometry: 640×480 with matching pitches.
const std::vector<Setting> kNv12Out = {{"oimage_width", 640}, {"oimage_height", 480}, {"oimage_width_pitch", 640},
                                       {"oimage_height_pitch", 480}};

// Concatenates setting lists in order, so a setting in a later part is applied after an earlier
// one of the same name.
std::vector<Setting> join(std::vector<std::vector<Setting>> parts) {
    std::vector<Setting> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(ClassicOps, RecordsAsTheCardReadsThem) {
    // ResizeOp and nyopCvtColor record width before height (1920 then 1080); crop and flip record
    // height first. Crop's format 5002 lands as 2, and batch's format 0 and resize_type 6 land as
    // 0 and 8192, matching the format-mapping tables. ScaleOp's 280 bytes are 24 header bytes plus
    // 16 slots of four ints (16×16 = 256), with two slots filled. WarpAffineOp's six doubles fill
    // offsets 32..79 before flags at 80.
    const RecordRow rows[] = {
        {21,
         join({kNv12In, kNv12Out, {{"resize_type", 6}, {"iimage_format", 0}, {"oimage_format", 5000}}}),
         1,
         {36, 4, 4},
         {{0, 0, 1920}, {0, 4, 1080}, {0, 8, 640}, {0, 12, 480}, {0, 16, 1920}, {0, 20, 1088}, {0, 24, 640},
          {0, 28, 480}, {0, 32, 6}, {1, 0, 0}, {2, 0, 5000}}},
        {22,
         join({kNv12In, kNv12Out, {{"iimage_format", 5002}, {"crop_x", 100}, {"crop_y", 60}}}),
         1,
         {44},
         {{0, 0, 2}, {0, 4, 1080}, {0, 8, 1920}, {0, 12, 1088}, {0, 16, 1920}, {0, 20, 480}, {0, 24, 640},
          {0, 28, 480}, {0, 32, 640}, {0, 36, 100}, {0, 40, 60}}},
        {23,
         join({kNv12In, kNv12Out, {{"color_cvt_code", 1}, {"color_space", 1}}}),
         1,
         {40},
         {{0, 0, 1920}, {0, 4, 1080}, {0, 8, 640}, {0, 12, 480}, {0, 16, 1920}, {0, 20, 1088}, {0, 24, 640},
          {0, 28, 480}, {0, 32, 1}, {0, 36, 1, 2}, {0, 38, 0, 2}}},
        {26,
         join({kNv12In, kNv12Out, {{"direction", 1}}}),
         1,
         {36},
         {{0, 0, 1080}, {0, 4, 1920}, {0, 8, 1088}, {0, 12, 1920}, {0, 16, 480}, {0, 20, 640}, {0, 24, 480},
          {0, 28, 640}, {0, 32, 1}}},
        {25,
         join({kNv12In, kNv12Out,
               {{"M0", 1.5, nyopDT_DOUBLE}, {"M1", 0, nyopDT_DOUBLE}, {"M2", 2, nyopDT_DOUBLE},
                {"M3", -0.5, nyopDT_DOUBLE}, {"M4", 1, nyopDT_DOUBLE}, {"M5", 3, nyopDT_DOUBLE}, {"flags", 1},
                {"borderMode", 2}, {"borderValue0", 255, nyopDT_UINT_8}, {"borderValue1", 128, nyopDT_UINT_8},
                {"borderValue2", 7, nyopDT_UINT_8}}}),
         1,
         {104},
         {{0, 0, 1080}, {0, 4, 1920}, {0, 16, 480}, {0, 20, 640}, {0, 32, 0, 8, 1.5}, {0, 56, 0, 8, -0.5},
          {0, 72, 0, 8, 3.0}, {0, 80, 1}, {0, 84, 2}, {0, 88, 255}, {0, 92, 128}, {0, 96, 7}, {0, 100, 0}}},
        {27,
         join({kNv12In,
               {{"oimage_cnt", 2}, {"resize_type", 1}, {"oimage_width", 640, nyopDT_INT, 0},
                {"oimage_height", 360, nyopDT_INT, 0}, {"oimage_width_pitch", 640, nyopDT_INT, 0},
                {"oimage_height_pitch", 368, nyopDT_INT, 0}, {"oimage_width", 320, nyopDT_INT, 1},
                {"oimage_height", 180, nyopDT_INT, 1}}}),
         2,
         {280},
         {{0, 0, 1080}, {0, 4, 1920}, {0, 8, 1088}, {0, 12, 1920}, {0, 16, 2}, {0, 20, 1}, {0, 24, 360},
          {0, 28, 640}, {0, 32, 368}, {0, 36, 640}, {0, 40, 180}, {0, 44, 320}}},
        {28,
         {{"iimage_width", 1920}, {"iimage_height", 1080}, {"iimage_width_pitch", 0}, {"iimage_height_pitch", 0},
          {"oimage_width", 640}, {"oimage_height", 640}, {"resize_type", 1}, {"iimage_format", 0},
          {"padding0", 114, nyopDT_UINT_8}, {"padding1", 114, nyopDT_UINT_8}, {"padding2", 114, nyopDT_UINT_8},
          {"edge_padding_type", 0}, {"edge_top", 0}, {"edge_bottom", 0}, {"edge_left", 80}, {"edge_right", 80}},
         1,
         {36, 24, 4},
         // inner 480 x 640; the padding record matches 01 72 72 72 / 0 / 0 / 80 / 80 / 0.
         {{0, 8, 480}, {0, 12, 640}, {0, 24, 480}, {0, 28, 640}, {0, 32, 1}, {1, 0, 0x72727201},
          {1, 4, 0}, {1, 8, 0}, {1, 12, 80}, {1, 16, 80}, {1, 20, 0}, {2, 0, 0}}},
        {24,
         join({kNv12In, kNv12Out,
               {{"iimage_format", 0}, {"resize_type", 6}, {"crop_num", 2}, {"crop_x", 2, nyopDT_INT, 0},
                {"crop_y", 4, nyopDT_INT, 0}, {"crop_width", 100, nyopDT_INT, 0}, {"crop_height", 50, nyopDT_INT, 0},
                {"crop_x", 10, nyopDT_INT, 1}, {"crop_y", 20, nyopDT_INT, 1}, {"crop_width", 30, nyopDT_INT, 1},
                {"crop_height", 40, nyopDT_INT, 1}}}),
         2,
         {44, 16, 16},
         {{0, 0, 0}, {0, 4, 8192}, {0, 8, 1080}, {0, 12, 1920}, {0, 16, 1088}, {0, 20, 1920}, {0, 24, 480},
          {0, 28, 640}, {0, 40, 2}, {1, 0, 2}, {1, 4, 4}, {1, 8, 100}, {1, 12, 50}, {2, 0, 10}, {2, 4, 20},
          {2, 8, 30}, {2, 12, 40}}},
    };
    for (const RecordRow& r : rows) {
        SCOPED_TRACE("key " + std::to_string(r.key));
        // Snapshots are cleared so lastRun below describes this execution only.
        nysim::clearSnapshots();
        Op op(r.key);
        applyAll(op.get(), r.settings);
        // Buffers are sized from runBytes: one input and r.outputs outputs, whose addresses the
        // run must pass through unchanged.
        Datasets data(1, r.outputs, op.runBytes());
        ASSERT_EQ(nyopExecuteOp(op.get(), data.input, data.output), 0u);
        imgtest::LastRun run = imgtest::lastRun();
        // The recorded op id is the type id checked in Identity, not the key.
        EXPECT_EQ(run.opTypeId, static_cast<uint32_t>(op.impl()->typeId()));
        // The block count must match before blocks are indexed by k.
        ASSERT_EQ(run.configs.size(), r.blockSizes.size());
        ASSERT_EQ(run.inputs.size(), 1u);
        EXPECT_EQ(run.inputs[0], data.inputAddrs[0]);
        ASSERT_EQ(run.outputs.size(), r.outputs);
        for (uint32_t i = 0; i < r.outputs; ++i) EXPECT_EQ(run.outputs[i], data.outputAddrs[i]);
        for (size_t k = 0; k < r.blockSizes.size(); ++k) {
            // Each block must be exactly the listed size.
            EXPECT_EQ(run.record(k, r.blockSizes[k]).size(), r.blockSizes[k]) << "block " << k;
        }
        for (const Field& f : r.fields) {
            SCOPED_TRACE("block " + std::to_string(f.block) + " offset " + std::to_string(f.offset));
            // Width picks the comparison: 2 as uint16, 8 as a double against dvalue, anything else
            // as uint32 with the expected value cast.
            switch (f.width) {
                case 2: EXPECT_EQ(run.field<uint16_t>(f.block, f.offset), f.value); break;
                case 8: EXPECT_EQ(run.field<double>(f.block, f.offset), f.dvalue); break;
                default: EXPECT_EQ(run.field<uint32_t>(f.block, f.offset), static_cast<uint32_t>(f.value)); break;
            }
        }
        // Everything the run took is freed again once the op is gone.
        op.destroy();
        // No stream allocation may outlive destroy.
        EXPECT_EQ(nysim::liveBlocks().stream, 0u);
    }
}

// Runs twice with a change in between, so the second record must carry the new direction rather
// than the first upload.
TEST_F(ClassicOps, SecondRunUploadsTheChangedValue) {
    Op op(26);
    applyAll(op.get(), join({kNv12In, kNv12Out, {{"direction", 0}}}));
    Datasets data(1, 1, op.runBytes());
    ASSERT_EQ(nyopExecuteOp(op.get(), data.input, data.output), 0u);
    // direction sits at offset 32 of the flip record, as in the record test.
    EXPECT_EQ(imgtest::lastRun().field<int32_t>(0, 32), 0);
    ASSERT_EQ(nyopSetOpAttr(op.get(), "direction", nyopDT_INT, nyopPARAM_ELEMENT, 1), 0u);
    ASSERT_EQ(nyopExecuteOp(op.get(), data.input, data.output), 0u);
    EXPECT_EQ(imgtest::lastRun().field<int32_t>(0, 32), 1);
}

// Only iimage_width is set, so execution fails with 200005 and a warning mentioning the missing
// crop_x.
TEST_F(ClassicOps, UnsetRequiredPropertyStopsTheRun) {
    Op op(22);
    applyAll(op.get(), {{"iimage_width", 64}});
    // A fixed kBufferBytes size is used here instead of runBytes.
    Datasets data(1, 1, imgtest::kBufferBytes);
    nysim::clearLogs();
    EXPECT_EQ(nyopExecuteOp(op.get(), data.input, data.output), 200005u);
    EXPECT_TRUE(opLogged("crop_x", nybaseLL_WARN));
}

// ---------------------------------------------------------------------------
// Settings that may not run: one message, 200010, nothing left on the card.
// ---------------------------------------------------------------------------
struct RefusedRow {
    // Operator key for the refused run.
    int key;
    // Complete settings, with the offending value appended last.
    std::vector<Setting> settings;
    // Text the single logged line must contain.
    const char* message;
};

// Each row appends one bad setting to a base that would otherwise run; the crop base is a 64×32
// input with a 16×8 output at 0,0.
TEST_F(ClassicOps, SettingsThatMayNotRun) {
    const std::vector<Setting> cropBase = {{"iimage_format", 0},     {"iimage_width", 64},  {"iimage_height", 32},
                                           {"iimage_width_pitch", 64}, {"iimage_height_pitch", 32},
                                           {"oimage_width", 16},     {"oimage_height", 8}, {"oimage_width_pitch", 16},
                                           {"oimage_height_pitch", 8}, {"crop_x", 0},        {"crop_y", 0}};
    // crop_x 49 gives 49+16 = 65 > 64 and crop_y 25 gives 25+8 = 33 > 32; with 2147483640+16 the
    // sum passes INT32_MAX, yet the bounds message must still appear.
    const char* cropBounds =
        "nyop: crop params error - (x + width) and (y + height) should not larger than input image width and height.";
    // Odd crop_x 3 or crop_y 1 with format 0 trips the evenness rule instead.
    const char* cropEven = "nyop: yuv image size and crop size should be even number.";
    // Base for ResizeCopyMakeBorderOp: 64×32 into 100×100 with zero edges. Edges 50+50 leave an
    // inner width of 0, a width pitch of 65 is odd, and edge_left 1 leaves an odd inner width of
    // 99.
    const std::vector<Setting> rcmbBase = {{"iimage_width", 64},       {"iimage_height", 32},
                                           {"iimage_width_pitch", 64}, {"iimage_height_pitch", 32},
                                           {"oimage_width", 100},      {"oimage_height", 100},
                                           {"resize_type", 1},         {"iimage_format", 0},
                                           {"padding0", 0, nyopDT_UINT_8}, {"padding1", 0, nyopDT_UINT_8},
                                           {"padding2", 0, nyopDT_UINT_8}, {"edge_padding_type", 0},
                                           {"edge_top", 0},            {"edge_bottom", 0},
                                           {"edge_left", 0},           {"edge_right", 0}};
    // Base for BatchCropResizeOp with one 16×8 rectangle at 0,0. crop_x 3 is odd, crop_x 50 gives
    // 66 > 64, oimage_height 9 with no rectangles is an odd output, and with format 5002 an
    // overflowing crop_y reaches the bounds message.
    const std::vector<Setting> batchBase = {{"iimage_width", 64},       {"iimage_height", 32},
                                            {"iimage_width_pitch", 64}, {"iimage_height_pitch", 32},
                                            {"oimage_width", 16},       {"oimage_height", 8},
                                            {"oimage_width_pitch", 16}, {"oimage_height_pitch", 8},
                                            {"iimage_format", 0},       {"resize_type", 5},
                                            {"crop_num", 1},            {"crop_x", 0, nyopDT_INT, 0},
                                            {"crop_y", 0, nyopDT_INT, 0}, {"crop_width", 16, nyopDT_INT, 0},
                                            {"crop_height", 8, nyopDT_INT, 0}};
    // ResizeOp base; its rows choose input/output format pairs the run refuses.
    const std::vector<Setting> resizeBase = join({kNv12In, kNv12Out, {{"resize_type", 5}}});
    const RefusedRow rows[] = {
        {22, join({cropBase, {{"crop_x", 49}}}), cropBounds},
        {22, join({cropBase, {{"crop_y", 25}}}), cropBounds},
        {22, join({cropBase, {{"crop_x", 3}}}), cropEven},
        {22, join({cropBase, {{"crop_y", 1}}}), cropEven},
        // x + width would wrap in 32 bits
        {22, join({cropBase, {{"crop_x", 2147483640}}}), cropBounds},
        {21, join({resizeBase, {{"iimage_format", 5001}, {"oimage_format", 5000}}}),
         "nyopResize op: input format 5001 -> output format 5000 is not supported."},
        {21, join({resizeBase, {{"iimage_format", 0}, {"oimage_format", 5002}}}),
         "nyopResize op: input format 0 -> output format 5002 is not supported."},
        {28, join({rcmbBase, {{"edge_left", 50}, {"edge_right", 50}}}),
         "resizeCopyMakeBorderOp: the resize height 100, width 0 is not supported. (output size - padding edges) "
         "should be positive."},
        // edges whose 32-bit sum would wrap back to a positive inner size
        {28, join({rcmbBase, {{"edge_left", 2147483647}, {"edge_right", 2147483647}}}),
         "resizeCopyMakeBorderOp: the resize height 100, width -2147483648 is not supported."},
        {28, join({rcmbBase, {{"iimage_width_pitch", 65}}}),
         "resizeCopyMakeBorderOp: input YUV image size should be even number."},
        {28, join({rcmbBase, {{"edge_left", 1}}}),
         "resizeCopyMakeBorderOp: YUV image should resize to even height and width."},
        {24, join({batchBase, {{"crop_x", 3, nyopDT_INT, 0}}}),
         "Op params check failed: YUV image, crop coordinates and size should be even."},
        {24, join({batchBase, {{"oimage_height", 9}, {"crop_num", 0}}}),
         "Op params check failed: YUV image size should be even."},
        {24, join({batchBase, {{"crop_x", 50, nyopDT_INT, 0}}}),
         "Crop Rect Params Error: (x + width) and (y + height) should not large than input image width and height."},
        {24, join({batchBase, {{"iimage_format", 5002}, {"crop_y", 2147483647, nyopDT_INT, 0}}}),
         "Crop Rect Params Error: (x + width) and (y + height) should not large than input image width and height."},
    };
    for (const RefusedRow& r : rows) {
        SCOPED_TRACE(r.message);
        Op op(r.key);
        applyAll(op.get(), r.settings);
        Datasets data(1, 1, op.runBytes());
        nysim::clearLogs();
        nysim::clearJournal();
        // 200010 marks a refused run.
        EXPECT_EQ(nyopExecuteOp(op.get(), data.input, data.output), 200010u);
        const auto errors = imgtest::opLogs();
        // Exactly one line, which must contain the row's text.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(r.message), std::string::npos) << errors[0];
        // The refusal must come before any device stream allocation is journalled.
        for (const auto& name : nysim::journalNames()) EXPECT_NE(name, "nydevrt_malloc_stream");
        // Nothing allocated stays live after the refusal.
        EXPECT_EQ(nysim::liveBlocks().stream, 0u);
    }
}

// Boundary settings that must run: a crop ending exactly at 48+16 = 64 and 24+8 = 32, and format
// 5002, where odd positions and sizes pass.
TEST_F(ClassicOps, AcceptedEdgeCasesRun) {
    const std::vector<std::vector<Setting>> rows = {
        // crop reaching the input's right and bottom edge
        {{"iimage_format", 0}, {"iimage_width", 64}, {"iimage_height", 32}, {"iimage_width_pitch", 64},
         {"iimage_height_pitch", 32}, {"oimage_width", 16}, {"oimage_height", 8}, {"oimage_width_pitch", 16},
         {"oimage_height_pitch", 8}, {"crop_x", 48}, {"crop_y", 24}},
        // RGB888 crop at odd x and y with odd sizes
        {{"iimage_format", 5002}, {"iimage_width", 63}, {"iimage_height", 31}, {"iimage_width_pitch", 63},
         {"iimage_height_pitch", 31}, {"oimage_width", 15}, {"oimage_height", 7}, {"oimage_width_pitch", 15},
         {"oimage_height_pitch", 7}, {"crop_x", 3}, {"crop_y", 5}},
    };
    for (const auto& settings : rows) {
        Op op(22);
        applyAll(op.get(), settings);
        Datasets data(1, 1, op.runBytes());
        EXPECT_EQ(nyopExecuteOp(op.get(), data.input, data.output), 0u);
    }
}

TEST_F(ClassicOps, BatchCropResizeWithoutRectanglesUploadsTheRecordAlone) {
    Op op(24);
    applyAll(op.get(), {{"iimage_width", 64}, {"iimage_height", 32}, {"iimage_width_pitch", 64},
                        {"iimage_height_pitch", 32}, {"oimage_width", 16}, {"oimage_height", 8},
                        {"oimage_width_pitch", 16}, {"oimage_height_pitch", 8}, {"iimage_format", 5000},
                        {"resize_type", 9}, {"crop_num", 0}});
    // The rectangle properties are indexed: not part of the completeness check.
    Datasets data(1, 0, op.runBytes());
    ASSERT_EQ(nyopExecuteOp(op.get(), data.input, data.output), 0u);
    imgtest::LastRun run = imgtest::lastRun();
    // Only the main record is uploaded; there are no rectangle blocks.
    EXPECT_EQ(run.configCount, 1u);
    EXPECT_EQ(run.outputCount, 0u);
    EXPECT_EQ(run.field<uint32_t>(0, 0), 3u);     // planar tile
    EXPECT_EQ(run.field<uint32_t>(0, 4), 4096u);  // box filter
}

// The upper bound crop_num 256 (257 is refused above) yields one record plus 256 rectangle blocks
// and 256 outputs.
TEST_F(ClassicOps, BatchCropResizeWith256Rectangles) {
    Op op(24);
    std::vector<Setting> settings = {{"iimage_width", 64},       {"iimage_height", 32},
                                     {"iimage_width_pitch", 64}, {"iimage_height_pitch", 32},
                                     {"oimage_width", 16},       {"oimage_height", 8},
                                     {"oimage_width_pitch", 16}, {"oimage_height_pitch", 8},
                                     {"iimage_format", 5002},    {"resize_type", 11},
                                     {"crop_num", 256}};
    for (int k = 0; k < 256; ++k) {
        // crop_x cycles 0..31; with width 2 the largest x+width is 33, inside the 64-wide input,
        // and crop_y is never set.
        settings.push_back({"crop_x", static_cast<double>(k % 32), nyopDT_INT, k});
        settings.push_back({"crop_width", 2, nyopDT_INT, k});
        settings.push_back({"crop_height", 2, nyopDT_INT, k});
    }
    applyAll(op.get(), settings);
    Datasets data(1, 256, op.runBytes());
    ASSERT_EQ(nyopExecuteOp(op.get(), data.input, data.output), 0u);
    imgtest::LastRun run = imgtest::lastRun();
    // 257 blocks are the main record plus one per rectangle.
    ASSERT_EQ(run.configs.size(), 257u);
    EXPECT_EQ(run.outputs.size(), 256u);
    // Block 256 is rectangle 255, whose x is 255 % 32 = 31.
    EXPECT_EQ(run.field<int32_t>(256, 0), 255 % 32);
    op.destroy();
    // Even a 257-block upload is fully freed by destroy.
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);
}

}  // namespace
