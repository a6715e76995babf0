// The copy kernel's configuration: the per-output builder against
// hand-written records, the whole record and its dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "copymem_test_support.h"
#include "nys_runtime_support.h"
#include "nys_test_support.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

// The shape starts zero-initialized, so dimensions past the given ones read 0.
nybaseShape shapeOf(const std::vector<int64_t>& dims) {
    nybaseShape s{};
    s.ndims = static_cast<uint32_t>(dims.size());
    for (size_t i = 0; i < dims.size(); ++i) s.shapes[i] = dims[i];
    return s;
}

class TensorCopyCfg : public CardTest {};

// The entry arguments read as copy type, concat index, core mask, element byte, input pieces and
// output piece (the dump test's labels show this order); concat index 3 splits along the last of
// four dims, 1 along channels, and the mask has one bit per core shape.
TEST_F(TensorCopyCfg, OutputEntriesByteForByte) {
    const tensor_info_t out1000 = piece({1, 1, 1, 1000}, {1, 1, 1, 1000}, 0);
    struct Row {
        const char* name;
        DLDataType type;
        std::vector<int64_t> real;
        std::vector<std::vector<int64_t>> cores;
        tensor_copy_cfg_info_t expected;
    };
    const Row rows[] = {
        // Piece 0 keeps a zero real shape; piece 1 holds the last 488 elements.
        {"1x1000 over two cores", kFloat32, {1, 1000}, {{1, 512}, {1, 512}},
         entry(1, 3, 0b11, 4, {piece({0, 0, 0, 0}, {1, 1, 1, 512}, 0), piece({1, 1, 1, 488}, {1, 1, 1, 512}, 2048)},
               out1000)},
        // A split the real data fills exactly still marks where it ends.
        {"1x1024 filling both pieces", kFloat32, {1, 1024}, {{1, 512}, {1, 512}},
         entry(1, 3, 0b11, 4, {piece({0, 0, 0, 0}, {1, 1, 1, 512}, 0), piece({1, 1, 1, 512}, {1, 1, 1, 512}, 2048)},
               piece({1, 1, 1, 1024}, {1, 1, 1, 1024}, 0))},
        // Pieces sized with 4 bytes per element: the first already holds all 1000.
        {"bfloat16", kBfloat16, {1, 1000}, {{1, 512}, {1, 512}},
         entry(1, 3, 0b11, 2, {piece({1, 1, 1, 1000}, {1, 1, 1, 512}, 0)}, out1000)},
        {"channel split", kFloat32, {1, 20, 30, 30}, {{1, 16, 30, 30}, {1, 16, 30, 30}},
         entry(0, 1, 0b11, 4,
               {piece({1, 16, 30, 30}, {1, 16, 32, 32}, 0), piece({1, 4, 30, 30}, {1, 16, 32, 32}, 16 * 30 * 30 * 4)},
               piece({1, 20, 30, 30}, {1, 20, 30, 30}, 0))},
        {"300 elements in 3-D", kFloat32, {1, 10, 30}, {{1, 10, 30}},
         entry(1, 3, 0b1, 4, {piece({1, 1, 1, 300}, {1, 1, 1, 300}, 0)}, piece({1, 1, 1, 300}, {1, 1, 1, 300}, 0))},
        {"no piece holds elements", kFloat32, {1, 8}, {{1, 0}},
         entry(1, 0, 0, 4, {piece({1, 1, 1, 8}, {1, 1, 1, 0}, 0)}, piece({1, 1, 1, 8}, {1, 1, 1, 8}, 0))},
        // 1-bit elements take a whole byte each: element byte 1, 5-byte pieces.
        {"bool 1x10 over two cores", DLDataType{1, 1, 1}, {1, 10}, {{1, 5}, {1, 5}},
         entry(1, 3, 0b11, 1, {piece({0, 0, 0, 0}, {1, 1, 1, 5}, 0), piece({1, 1, 1, 5}, {1, 1, 1, 5}, 5)},
               piece({1, 1, 1, 10}, {1, 1, 1, 10}, 0))},
        {"5-D: the common part only", kFloat32, {1, 2, 3, 4, 5}, {{1, 2, 3, 4, 5}},
         entry(0, 0, 0b1, 4, {}, piece({1, 2, 3, 4}, {1, 2, 3, 4}, 0))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        tensor_copy_cfg_info_t info{};
        // The first argument, 3, is the output index the failure logs name.
        ASSERT_TRUE(rt::buildTensorCopyCfgInfo(3, row.type, shapeOf(row.real), row.cores, info));
        EXPECT_EQ(bytesOf(info), bytesOf(row.expected));
        // A successful build logs nothing.
        EXPECT_TRUE(rtLogs().empty());
    }
}

TEST_F(TensorCopyCfg, OutputsTheKernelCannotCopy) {
    // Nine 1x8 core shapes cover 1x72 exactly, so only their count is refused.
    const std::vector<std::vector<int64_t>> nine(9, {1, 8});
    struct Row {
        const char* name;
        std::vector<int64_t> real;
        std::vector<std::vector<int64_t>> cores;
        const char* text;
    };
    // Rows rejected for their shapes log "skipped", the others do not.
    const Row rows[] = {
        {"no core shape", {1, 8}, {}, "Invalid output shape for index 3, skipped.\n"},
        {"one-dimensional first core shape", {1000}, {{1000}, {1, 8}}, "Invalid output shape for index 3, skipped.\n"},
        {"a x b", {2, 500}, {{2, 250}, {2, 250}}, "Not support axb yet.\n"},
        {"more core shapes than cores", {1, 72}, nine, "Invalid output shape for index 3.\n"},
        {"channel split of a 3-D real shape", {20, 30, 30}, {{1, 16, 30, 30}}, "Invalid output shape for index 3.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        tensor_copy_cfg_info_t info{};
        EXPECT_FALSE(rt::buildTensorCopyCfgInfo(3, kFloat32, shapeOf(row.real), row.cores, info));
        EXPECT_EQ(rtLogs(), std::vector<std::string>{row.text});
    }
}

TEST_F(TensorCopyCfg, RecordAndDumps) {
    const tensor_copy_cfg_info_t e =
        entry(1, 3, 0b1, 4, {piece({1, 1, 1, 300}, {1, 1, 1, 300}, 0)}, piece({1, 1, 1, 300}, {1, 1, 1, 300}, 0));
    uint64_t size = 0;
    tensor_copy_cfg_t* cfg = rt::makeTensorCopyCfg({e, e}, size);
    ASSERT_NE(cfg, nullptr);
    // 760 = an 8-byte header plus two 376-byte entries, and the bytes match cfgBytes of the same
    // list.
    EXPECT_EQ(size, 760u);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(cfg), reinterpret_cast<uint8_t*>(cfg) + size),
              cfgBytes({e, e}));

    const std::string shapes300 =
        "      shape real: [1, 1, 1, 300]\n"
        "      shape align: [1, 1, 1, 300]\n"
        "      offset: 0\n";
    const std::string entryText = "    In shape core info: 0\n" + shapes300 + "    Out shape core info: \n" + shapes300 +
                                  "    concat index: 3\n"
                                  "    core in mask: 1\n"
                                  "    element byte: 4\n"
                                  "    copy type:    1\n"
                                  "    quant config:\n"
                                  "        enable: 0\n"
                                  "        round_mode: 0\n"
                                  "        scale: 0\n"
                                  "        min: 0\n"
                                  "        max: 0\n";
    EXPECT_EQ(rt::describeTensorCopyCfg(cfg, size), "CopyMem Op Configuration: \n  In/Out shape count: 2\n"
                                                    "  In/Out shape index: 0\n" +
                                                        entryText + "\n  In/Out shape index: 1\n" + entryText + "\n");
    // A size shorter than the count claims: only whole entries are read.
    EXPECT_EQ(rt::describeTensorCopyCfg(cfg, 8 + 375),
              "CopyMem Op Configuration: \n  In/Out shape count: 2\n");
    std::free(cfg);

    // Twenty bytes give a full 16-byte row with "- " after the eighth byte, then a 4-byte row.
    std::vector<uint8_t> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    bytes[19] = 0xab;
    EXPECT_EQ(rt::hexDumpTensorCopyCfg(bytes.data(), 20),
              "CopyMem Op Configuration dump: 20 bytes\n"
              "00 01 02 03 04 05 06 07 - 08 09 0a 0b 0c 0d 0e 0f \n"
              "10 11 12 ab \n");
    // Eight bytes fill less than a row, so no separator is written.
    EXPECT_EQ(rt::hexDumpTensorCopyCfg(bytes.data(), 8),
              "CopyMem Op Configuration dump: 8 bytes\n00 01 02 03 04 05 06 07 \n");

    // An empty entry list still gives the 8-byte header, all zero bytes.
    cfg = rt::makeTensorCopyCfg({}, size);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(cfg), reinterpret_cast<uint8_t*>(cfg) + 8),
              std::vector<uint8_t>(8, 0));
    std::free(cfg);
}

}  // namespace
