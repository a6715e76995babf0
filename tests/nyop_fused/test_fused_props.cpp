// Property tables and the size and shape queries of the fused operators.
#include "fused_support.h"
#include "utils.h"

using namespace fused_test;

namespace {

// One row of the property table: the op created from `key`, the attribute set on it, the result
// the set must return, and the value the same attribute must hold afterwards.
struct PropCase {
    int key;
    Setting setting;
    nyopErr result;
    double readBack;  // value read afterwards (the old one when refused)
};

// Test names: the key, the attribute and the value set, e.g.
// "key101_resize_type_7" or "key111_mean0_0p485".
std::string caseName(int key, const Setting& s) {
    // gtest parameter names may hold only letters, digits and underscores, so the sign and the
    // decimal point of the printed value are spelled out: -1 becomes "m1" and 0.485 becomes
    // "0p485".
    std::string value = ::testing::PrintToString(s.value);
    for (char& ch : value) {
        if (ch == '.') ch = 'p';
        if (ch == '-') ch = 'm';
    }
    return "key" + std::to_string(key) + "_" + s.name + "_" + value;
}
// Found by argument-dependent lookup in this namespace, so gtest prints a failing row by its case
// name instead of as raw bytes.
void PrintTo(const PropCase& c, std::ostream* os) { *os << caseName(c.key, c.setting); }

class FusedProps : public FusedTest, public ::testing::WithParamInterface<PropCase> {};

// Applies the row's setting to a fresh op, then reads the attribute back with the same type it was
// set with. A refused set must leave the value unchanged, so its readBack column holds the op's
// default, and the read itself must succeed either way.
TEST_P(FusedProps, AcceptsAndReadsBack) {
    const PropCase& c = GetParam();
    FusedHandle h(c.key);
    EXPECT_EQ(c.result, apply(h.get(), c.setting));
    switch (c.setting.type) {
        case nyopDT_INT: {
            int32_t v = 0;
            ASSERT_EQ(0u, nyopGetOpAttr(h.get(), c.setting.name, nyopDT_INT, &v));
            // readBack is a double for every row and is narrowed to the read type here, so integer
            // rows compare exactly.
            EXPECT_EQ(static_cast<int32_t>(c.readBack), v);
            break;
        }
        case nyopDT_UINT_8: {
            uint8_t v = 0;
            ASSERT_EQ(0u, nyopGetOpAttr(h.get(), c.setting.name, nyopDT_UINT_8, &v));
            EXPECT_EQ(static_cast<uint8_t>(c.readBack), v);
            break;
        }
        case nyopDT_FLOAT: {
            float v = 0;
            ASSERT_EQ(0u, nyopGetOpAttr(h.get(), c.setting.name, nyopDT_FLOAT, &v));
            // The comparison is exact, so float rows list the value as it reads back after
            // storage, such as 0.485107421875 for 0.485, not the value that was set.
            EXPECT_EQ(static_cast<float>(c.readBack), v);
            break;
        }
        // A row whose setting type has no case here fails instead of passing without a check.
        default:
            ADD_FAILURE() << "no read-back for the type of " << c.setting.name;
    }
}

const nyopErr OK = nyopER_SUCCESS;
const nyopErr NO = nyopER_INVALID_PARAM;

// Each op type has its own ranges. Key 111 accepts an image width of 0 but 102 refuses it and
// keeps 64. Key 101 accepts resize type 0 and refuses 7, while 100 accepts 12. Colour conversion
// codes read back modulo 65536: 70000 reads as 4464 and 65539 as 3. The last argument names every
// test through caseName.
INSTANTIATE_TEST_SUITE_P(
    Table, FusedProps,
    ::testing::Values(
        // geometry: >= 0 in general, > 0 in 102 and 104
        PropCase{111, I("iimage_width", 0), OK, 0}, PropCase{111, I("iimage_width", -1), NO, 64},
        PropCase{102, I("iimage_width", 0), NO, 64}, PropCase{104, I("resize_width", 0), NO, 32},
        PropCase{104, I("crop_x", 0), OK, 0}, PropCase{104, I("oimage_width", 0), OK, 0},
        PropCase{109, I("resize_width", -1), NO, 32}, PropCase{109, I("resize_width", 0), OK, 0},
        PropCase{103, I("crop_width", -5), NO, 32},
        // resize types
        PropCase{100, I("resize_type", 12), OK, 12}, PropCase{100, I("resize_type", -1), NO, 1},
        PropCase{101, I("resize_type", 0), OK, 0}, PropCase{101, I("resize_type", 7), NO, 1},
        PropCase{102, I("resize_type", 11), OK, 11}, PropCase{102, I("resize_type", 12), NO, 1},
        PropCase{104, I("resize_type", 2), NO, 1}, PropCase{110, I("resize_type", 6), OK, 6},
        PropCase{111, I("resize_type", 2), NO, 1},
        // colour codes and spaces
        PropCase{101, I("color_cvt_code", 70000), OK, 4464}, PropCase{107, I("color_cvt_code", 65539), OK, 3},
        PropCase{107, I("color_space", 7), OK, 7}, PropCase{107, I("color_space", -1), NO, 0},
        PropCase{105, I("color_cvt_code", 2), NO, 0}, PropCase{106, I("color_cvt_code", 1), OK, 1},
        PropCase{111, I("color_cvt_code", 1), NO, 3}, PropCase{109, I("color_cvt_code", 2), OK, 2},
        PropCase{103, I("color_space", 2), NO, 0},
        // formats
        PropCase{111, I("iimage_format", 0), NO, 5000}, PropCase{111, I("iimage_format", 5003), OK, 5003},
        PropCase{108, I("iimage_format", 5001), NO, 5000}, PropCase{108, I("iimage_format", 5002), OK, 5002},
        PropCase{109, I("iimage_format", 5004), NO, 5000}, PropCase{110, I("iimage_format", 5001), OK, 5001},
        // normalisation, tensor and padding
        PropCase{103, I("norma_type", 7), NO, 3}, PropCase{103, I("tensor_type0", 6), NO, 1},
        PropCase{111, I("edge_padding_type", 3), NO, 0}, PropCase{105, I("edge_padding_type", 2), OK, 2},
        PropCase{106, U8("padding0", 7), OK, 7},
        // half values
        PropCase{111, F("mean0", 0.485), OK, 0.485107421875}, PropCase{100, F("std0", 0.229), OK, 0.22900390625},
        PropCase{107, F("scale2", 0.1), OK, 0.0999755859375}),
    [](const ::testing::TestParamInfo<PropCase>& info) { return caseName(info.param.key, info.param.setting); });

// The refusal message differs by op: keys 108 and 109 refuse an image format with differently
// worded texts, and each text is checked as logged.
TEST_F(FusedTest, RefusalTextsAndStores) {
    FusedHandle h101(101);
    EXPECT_EQ(static_cast<nyopErr>(NO), h101.setInt("resize_type", 7));
    EXPECT_TRUE(opLogged("resize type 7 is not supported for this op."));
    FusedHandle h108(108);
    EXPECT_EQ(static_cast<nyopErr>(NO), h108.setInt("iimage_format", 5001));
    EXPECT_TRUE(opLogged("Image format 5001 is not supported. only RGB Planar and RGB 888 is supported now for this op.\n"));
    FusedHandle h109(109);
    EXPECT_EQ(static_cast<nyopErr>(NO), h109.setInt("iimage_format", 0));
    EXPECT_TRUE(opLogged("Image format 0 is not supported. only support RGB Planar and RGB888 for this op.\n"));
    // "padding0" lives in the uint8 store, the means in the float store.
    FusedHandle h106(106);
    // The attribute must be set with the type of the store that holds it: an int set on "padding0"
    // is refused.
    EXPECT_EQ(static_cast<nyopErr>(NO), h106.setInt("padding0", 1));
    // For "mean0" neither a half nor a double setting is accepted, only the float type used in the
    // property table.
    EXPECT_EQ(static_cast<nyopErr>(NO), nyopSetOpAttr(h106.get(), "mean0", nyopDT_FLOAT_16, nyopPARAM_ELEMENT, 0.5));
    EXPECT_EQ(static_cast<nyopErr>(NO), nyopSetOpAttr(h106.get(), "mean0", nyopDT_DOUBLE, nyopPARAM_ELEMENT, 0.5));
    // A value beyond half range reads back as the largest half pattern decodes.
    EXPECT_EQ(0u, nyopSetOpAttr(h106.get(), "mean1", nyopDT_FLOAT, nyopPARAM_ELEMENT, 70000.0));
    // The read-back comes from the stored half bits, not from the float that was set, so it equals
    // the decoding of the pattern kept in the op's record.
    float v = 0;
    ASSERT_EQ(0u, nyopGetOpAttr(h106.get(), "mean1", nyopDT_FLOAT, &v));
    EXPECT_EQ(nyvex::nyop::half2float(0x7C00), v);
    // The raw record field `meang` holds the same pattern, so the float set on "mean1" lands in
    // it.
    EXPECT_EQ(0x7C00u, h106.op()->records().meanStd_.meang);
}

// ---- sizes and shapes ----

struct SizeCase {
    // Byte sizes and shapes one op must report after its settings are applied.
    int key;
    std::vector<Setting> settings;
    uint32_t inputSize;
    // A value of 0x80000000 or more marks an output size that is checked through the op object,
    // because the attribute read is then refused.
    uint32_t outputSize;
    std::vector<int64_t> inputShape;   // {1, 3, H, W}
    std::vector<int64_t> outputShape;  // {1, 4, H', W'}
};

// Test names: the key and the output size asked for, e.g. "key101_out100x50".
std::string caseName(const SizeCase& c) {
    // "in" marks an output side that is not set, as for key 107, whose output takes the input's
    // 480x640. Keys and output sizes keep the names unique, which gtest requires: the two key 101
    // rows become "key101_out100x50" and "key101_out65536x65536".
    std::string w = "in", h = "in";
    for (const Setting& s : c.settings) {
        if (std::string(s.name) == "oimage_width") w = ::testing::PrintToString(static_cast<int>(s.value));
        if (std::string(s.name) == "oimage_height") h = ::testing::PrintToString(static_cast<int>(s.value));
    }
    return "key" + std::to_string(c.key) + "_out" + w + "x" + h;
}
void PrintTo(const SizeCase& c, std::ostream* os) { *os << caseName(c); }

class FusedSizes : public FusedTest, public ::testing::WithParamInterface<SizeCase> {};

// Reads sizes and shapes through the public attribute calls. The shape attributes return a pointer
// packed in a 64-bit integer, and it is only used while the handle is alive.
TEST_P(FusedSizes, ByTensorType) {
    const SizeCase& c = GetParam();
    FusedHandle h(c.key, c.settings);
    uint32_t in = 0;
    uint32_t out = 0;
    ASSERT_EQ(0u, nyopGetOpAttrArray(h.get(), "input_size", nyopDT_UINT_32, 0, &in));
    EXPECT_EQ(c.inputSize, in);
    const nyopErr outResult = nyopGetOpAttrArray(h.get(), "output_size", nyopDT_UINT_32, 0, &out);
    // For the 65536x65536 row the output bytes, 2^34, do not fit 32 bits. The attribute call's
    // result is not checked; instead outputSize(0) must return 0xFFFFFFFF.
    if (c.outputSize < 0x80000000u) {
        ASSERT_EQ(0u, outResult);
        EXPECT_EQ(c.outputSize, out);
    } else {
        EXPECT_EQ(c.outputSize, h.op()->outputSize(0));
    }
    uint64_t ptr = 0;
    ASSERT_EQ(0u, nyopGetOpAttrArray(h.get(), "input_shape", nyopDT_UINT_64, 0, &ptr));
    const nybaseShape* is = reinterpret_cast<const nybaseShape*>(static_cast<uintptr_t>(ptr));
    ASSERT_EQ(0u, nyopGetOpAttrArray(h.get(), "output_shape", nyopDT_UINT_64, 0, &ptr));
    const nybaseShape* os = reinterpret_cast<const nybaseShape*>(static_cast<uintptr_t>(ptr));
    EXPECT_EQ(4u, is->ndims);
    EXPECT_EQ(4u, os->ndims);
    EXPECT_EQ(c.inputShape, std::vector<int64_t>(is->shapes, is->shapes + 4));
    EXPECT_EQ(c.outputShape, std::vector<int64_t>(os->shapes, os->shapes + 4));
    // Entries past the four used dimensions must be zero; index 4 is checked on the input shape
    // and index 5 on the output shape.
    EXPECT_EQ(0, is->shapes[4]);
    EXPECT_EQ(0, os->shapes[5]);
}

// The input bytes are width*height*3/2, rounded down, for keys such as 101 (1920x1080 gives
// 3110400) and 104 (3x3 gives 13), and width*height*3 for 108 and 111. The output sides are
// rounded per op and tensor type. Key 101 rounds 100x50 up to 104x56, giving 104*56*4 = 23296
// bytes. Key 103 with tensor type 4 rounds up to 112x64, giving 8 bytes per pixel and 57344 bytes.
// Key 105 keeps 225x225. Keys 102 and 111 take a 64x48 input by default.
INSTANTIATE_TEST_SUITE_P(
    Table, FusedSizes,
    ::testing::Values(
        SizeCase{100, {I("iimage_width", 640), I("iimage_height", 360), I("oimage_width", 320), I("oimage_height", 320), I("tensor_type0", 2)},
                 345600, 409600, {1, 3, 360, 640}, {1, 4, 320, 320}},
        SizeCase{101, {I("iimage_width", 1920), I("iimage_height", 1080), I("oimage_width", 100), I("oimage_height", 50)},
                 3110400, 23296, {1, 3, 1080, 1920}, {1, 4, 56, 104}},
        SizeCase{102, {I("oimage_width", 225), I("oimage_height", 225), I("tensor_type0", 2)},
                 4608, 230400, {1, 3, 48, 64}, {1, 4, 240, 240}},
        SizeCase{103, {I("iimage_width", 1920), I("iimage_height", 1080), I("oimage_width", 100), I("oimage_height", 50), I("tensor_type0", 4)},
                 3110400, 57344, {1, 3, 1080, 1920}, {1, 4, 64, 112}},
        SizeCase{104, {I("iimage_width", 3), I("iimage_height", 3), I("oimage_width", 100), I("oimage_height", 50), I("tensor_type0", 2)},
                 13, 28672, {1, 3, 3, 3}, {1, 4, 64, 112}},
        SizeCase{105, {I("iimage_width", 5), I("iimage_height", 3), I("oimage_width", 225), I("oimage_height", 225), I("tensor_type0", 5)},
                 22, 202500, {1, 3, 3, 5}, {1, 4, 225, 225}},
        SizeCase{106, {I("iimage_width", 1280), I("iimage_height", 720), I("oimage_width", 640), I("oimage_height", 640)},
                 1382400, 1638400, {1, 3, 720, 1280}, {1, 4, 640, 640}},
        SizeCase{107, {I("iimage_width", 640), I("iimage_height", 480), I("tensor_type0", 3)},
                 921600, 2457600, {1, 3, 480, 640}, {1, 4, 480, 640}},
        SizeCase{108, {I("iimage_width", 1920), I("iimage_height", 1080), I("oimage_width", 300), I("oimage_height", 200), I("tensor_type0", 4)},
                 6220800, 505856, {1, 3, 1080, 1920}, {1, 4, 208, 304}},
        SizeCase{109, {I("iimage_width", 1920), I("iimage_height", 1080), I("oimage_width", 224), I("oimage_height", 224), I("tensor_type0", 1)},
                 6220800, 200704, {1, 3, 1080, 1920}, {1, 4, 224, 224}},
        SizeCase{110, {I("iimage_width", 1280), I("iimage_height", 720), I("oimage_width", 224), I("oimage_height", 224), I("tensor_type0", 3)},
                 2764800, 401408, {1, 3, 720, 1280}, {1, 4, 224, 224}},
        SizeCase{111, {I("oimage_width", 640), I("oimage_height", 640), I("tensor_type0", 0)},
                 9216, 1638400, {1, 3, 48, 64}, {1, 4, 640, 640}},
        // 64-bit output size: beyond 32 bits it is refused instead of wrapped
        SizeCase{101, {I("oimage_width", 65536), I("oimage_height", 65536), I("tensor_type0", 0)},
                 4608, 0xFFFFFFFFu, {1, 3, 48, 64}, {1, 4, 65536, 65536}}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return caseName(info.param); });

// The tensor layouts round sides with 16-bit masks: sides the masks would
// cut are refused (size 0xFFFFFFFF, no shape, no build) instead of shrunk;
// sides up to the limit keep their rounding. Inputs whose byte size wraps
// 32 bits are refused likewise.
TEST_F(FusedTest, SizesTheMasksOrThirtyTwoBitsWouldCutAreRefused) {
    // A refusal shows up as a size of 0xFFFFFFFF from the op's own size queries.
    struct Limit {
        int key;
        std::vector<Setting> settings;
        uint32_t inputSize;   // 0xFFFFFFFF: refused
        uint32_t outputSize;  // 0xFFFFFFFF: refused
        bool sideCut = false;  // no output shape either
    };
    // 65528 is the largest multiple of 8 below 65536, so key 101 keeps it while 65529 would round
    // to 65536 and is cut. Likewise, key 108 keeps 65520 but not 65521. With tensor type 0, key
    // 108 does not round at all, so 70000 passes.
    const Limit rows[] = {
        {101, {I("tensor_type0", 1), I("oimage_width", 65528), I("oimage_height", 8)}, 4608, 65528u * 8 * 4},
        {101, {I("tensor_type0", 1), I("oimage_width", 65529), I("oimage_height", 8)}, 4608, 0xFFFFFFFFu, true},
        {101, {I("tensor_type0", 3), I("oimage_width", 8), I("oimage_height", 65529)}, 4608, 0xFFFFFFFFu, true},
        {108, {I("tensor_type0", 2), I("oimage_width", 65520), I("oimage_height", 16)}, 9216, 65520u * 16 * 4},
        {108, {I("tensor_type0", 4), I("oimage_width", 65521), I("oimage_height", 16)}, 9216, 0xFFFFFFFFu, true},
        {108, {I("tensor_type0", 0), I("oimage_width", 70000), I("oimage_height", 8)}, 9216, 70000u * 8 * 4},
        {107, {I("iimage_width", 60000), I("iimage_height", 30000)}, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {100, {I("iimage_width", 40000), I("iimage_height", 20000)}, 0xFFFFFFFFu, 32u * 32 * 4},
    };
    for (const Limit& c : rows) {
        // Each row is traced by its key and last setting, so a failure names the row.
        SCOPED_TRACE(::testing::PrintToString(c.key) + " " + c.settings.back().name + "=" +
                     ::testing::PrintToString(c.settings.back().value));
        FusedHandle h(c.key, c.settings);
        // Logs from creating and setting up the op are dropped, so the "is too large" check below
        // only sees what the size queries log.
        nysim::clearLogs();
        EXPECT_EQ(c.inputSize, h.op()->inputSize(0));
        EXPECT_EQ(c.outputSize, h.op()->outputSize(0));
        // A row is refused if either size is refused, and that must match whether a message was
        // logged.
        const bool refused = c.inputSize == 0xFFFFFFFFu || c.outputSize == 0xFFFFFFFFu;
        EXPECT_EQ(refused, opLogged("is too large"));
        if (c.sideCut) {
            EXPECT_EQ(nullptr, h.op()->outputShape(0));
        }
        // Refused rows must also fail to execute: the run returns invalid-param, no stream is
        // allocated on the card, and nothing is left behind.
        if (!refused) continue;
        Datasets data;
        EXPECT_EQ(static_cast<nyopErr>(nyopER_INVALID_PARAM), nyopExecuteOp(h.get(), data.input, data.output));
        EXPECT_TRUE(calls("nydevrt_malloc_stream").empty());
        expectCardClean();
    }
}

// Keys 100 and 111 both have exactly one input and one output, so the valid index range is [0,1)
// and indices 1 and -1 are out of range.
TEST_F(FusedTest, BadIndexTexts) {
    FusedHandle h100(100);
    FusedHandle h111(111);
    EXPECT_EQ(0xFFFFFFFFu, h100.op()->inputSize(1));
    // Key 100 logs the index error without the method name, while key 111 names inputSize().
    EXPECT_TRUE(opLogged("nyop: index=1 is out of range [0,1).\n"));
    nysim::clearLogs();
    EXPECT_EQ(0xFFFFFFFFu, h111.op()->inputSize(-1));
    EXPECT_TRUE(opLogged("nyop: inputSize() index=-1 is out of range [0,1).\n"));
    nysim::clearLogs();
    EXPECT_EQ(0xFFFFFFFFu, h111.op()->outputSize(1));
    EXPECT_EQ(nullptr, h111.op()->inputShape(1));
    EXPECT_EQ(nullptr, h111.op()->outputShape(-1));
    // The three queries since the last clear each log one message, and each message must begin
    // with "nyop: index=" (a find result of 0 means a prefix).
    EXPECT_EQ(3u, opLogs().size());
    for (const std::string& e : opLogs()) EXPECT_EQ(0u, e.find("nyop: index="));
}

}  // namespace
