// Device record layouts and the instruction dump.
#include <cstring>

#include "exec_support.h"
#include "nyop_op_instruction.h"
#include "nyop_pipeline.h"
#include "utils.h"

using namespace nyexec_test;
using namespace nyvex::nyop;

namespace {

// Copies the half-open byte range [from, to) of v. to must not exceed v.size().
std::vector<uint8_t> sub(const std::vector<uint8_t>& v, size_t from, size_t to) {
    return std::vector<uint8_t>(v.begin() + from, v.begin() + to);
}

// The text of the single DEBUG record that printOpInstruction logged.
std::string dumpText() {
    std::string text;
    int count = 0;
    // Scans every captured log record for those from printOpInstruction and checks that each is a
    // DEBUG record on the op channel. Exactly one must exist; its text is returned, or an empty
    // string when none was found.
    for (const nysim::LogRecord& rec : nysim::logRecords()) {
        if (rec.function == "printOpInstruction") {
            EXPECT_EQ(nybaseLC_OP, rec.channel);
            EXPECT_EQ(nybaseLL_DEBUG, rec.level);
            text = rec.text;
            ++count;
        }
    }
    EXPECT_EQ(1, count);
    return text;
}

}  // namespace

TEST(Records, DefaultInstructionAndHeader) {
    NyopOpInstruction insn;
    // A default instruction is 64 bytes, all zero except the four separator bytes at the start.
    std::vector<uint8_t> expected(64, 0);
    std::memcpy(expected.data(), "#$%&", 4);
    EXPECT_EQ(expected, bytesOf(insn));
    // The separator reads as one little-endian 32-bit value: the bytes '#', '$', '%', '&' give
    // 0x26252423.
    EXPECT_EQ(0x26252423u, insn.seperator);

    NyopOpArgumentHeader header;
    // A default argument header is 24 bytes and starts with its own separator. The dump tests
    // below show LoopCount and BatchSize both defaulting to 1.
    EXPECT_EQ((std::vector<uint8_t>{'*', '$', '%', '!', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              bytesOf(header));
    EXPECT_EQ(0x2125242au, header.seperator);
    NyopOpArgument arg;
    EXPECT_TRUE(arg.opArgs.empty());
    EXPECT_EQ(1u, arg.opHeader.loopCount);

    // Both 64-bit fields are stored low byte first. opAddr occupies offsets 20 to 27 and
    // opArgument offsets 28 to 35.
    insn.opAddr = 0x1122334455667788ull;
    insn.opArgument = 0x0102030405060708ull;
    const std::vector<uint8_t> b = bytesOf(insn);
    EXPECT_EQ((std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), sub(b, 20, 28));
    EXPECT_EQ((std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}), sub(b, 28, 36));
    // PIPELINE_END_MASK is the top bit of a 32-bit value, and PIPELINE_END_UNMASK keeps every
    // other bit. The dump prints the context id with the top bit removed.
    EXPECT_EQ(0x80000000u, PIPELINE_END_MASK);
    EXPECT_EQ(0x7fffffffu, PIPELINE_END_UNMASK);
    // The combined flags give 17, the Op Flag that the execution dump reports.
    EXPECT_EQ(17u, COMMON_FLAG | GET_OUTPUT_FLAG);
}

TEST(Records, FusedRecordExamples) {
    // The record is value-initialised, so any field left unset must appear as zero bytes.
    image_cvt_color_t cvt{};
    cvt.dst_image_buf_addr = 0x0000000123456780ull;
    cvt.dst_image_buf_size = 150528;
    cvt.dst_image_buf_valid_flag = 1;
    const std::vector<uint8_t> c = bytesOf(cvt);
    // The colour-conversion record is 24 bytes. The checks below place the size at offset 4, the
    // address at 8 and the valid flag at 16, each little-endian; the last four bytes stay zero.
    ASSERT_EQ(24u, c.size());
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x67, 0x45, 0x23, 0x01, 0, 0, 0}), sub(c, 8, 16));
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x4C, 0x02, 0x00}), sub(c, 4, 8));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), sub(c, 16, 20));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), sub(c, 20, 24));

    // Six half values are packed back to back into 12 bytes, in initialiser order.
    mean_std_t ms{float2half(0.485f), float2half(0.456f), float2half(0.406f),
                  float2half(0.229f), float2half(0.224f), float2half(0.225f)};
    EXPECT_EQ((std::vector<uint8_t>{0xC3, 0x37, 0x4C, 0x37, 0x7F, 0x36, 0x54, 0x33, 0x2B, 0x33, 0x33, 0x33}),
              bytesOf(ms));

    image_edge_padding_t pad{1, 114, 114, 114, 0, 0, 80, 80, EDGE_PADDING_TYPE_CONSTANT};
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x72, 0x72, 0x72, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0, 0, 0, 0x50, 0, 0, 0, 0,
                                    0, 0, 0}),
              bytesOf(pad));

    quant_config_t q{1, ROUND_MODE_DOWNWARD, 0, 255.0f, -2, 255};
    EXPECT_EQ((std::vector<uint8_t>{1, 3, 0, 0, 0x00, 0x00, 0x7F, 0x43, 0xFE, 0xFF, 0xFF, 0x00}), bytesOf(q));

    image_resize_t rs{};
    rs.resize_type = BILINEAR_CV;
    rs.oimage_height_pitch = 0x01020304;
    // Offsets 28 and 32 hold the height pitch and the resize type.
    EXPECT_EQ((std::vector<uint8_t>{4, 3, 2, 1, 6, 0, 0, 0}), sub(bytesOf(rs), 28, 36));
    image_crop_t crop{};
    crop.iimage_height_pitch = 9;
    // Only the low byte of the crop height pitch, at offset 36, is checked.
    EXPECT_EQ(9, bytesOf(crop)[36]);
    EXPECT_EQ(16u, sizeof(image_layout_t));
    EXPECT_EQ(4u, sizeof(normalization_t));
    EXPECT_EQ(6u, sizeof(scalefactor_f16_u8_t));
    EXPECT_EQ(4u, sizeof(tensorization_t));
    EXPECT_EQ(4u, sizeof(ImageFormat_enum));
    EXPECT_EQ(20000, RUN_MODEL);
    EXPECT_EQ(1200, TENSOR_COPY);
}

// The public tensorisation enumeration carries the device record's values.
TEST(Records, PublicTensorizationTypeMatchesTheRecord) {
    const int pub[] = {nyopTENSORIZATION_NONE, nyopTENSORIZATION_UINT8, nyopTENSORIZATION_UINT8_INTERLEAVE,
                       nyopTENSORIZATION_FP16, nyopTENSORIZATION_FP16_INTERLEAVE,
                       nyopTENSORIZATION_FP16_INTERLEAVE_RGB, nyopTENSORIZATION_TYPE_BUTT};
    const int dev[] = {TENSORIZATION_NONE, TENSORIZATION_UINT8, TENSORIZATION_UINT8_INTERLEAVE, TENSORIZATION_FP16,
                       TENSORIZATION_FP16_INTERLEAVE, TENSORIZATION_FP16_INTERLEAVE_RGB, TENSORIZATION_TYPE_BUTT};
    // Both enumerations run from 0 to 6 in the same order, so a public value can be cast to the
    // device value directly.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(i, pub[i]);
        EXPECT_EQ(i, dev[i]);
    }
}

class DumpTest : public ExecTest {};

TEST_F(DumpTest, SingleOpLines) {
    NyopOpInstruction insn;
    insn.streamId = 1;
    // All 32 bits are set. The dump masks off the top bit and prints 2147483647.
    insn.opContextId = 0xffffffffu;
    insn.opTypeId = 107;
    insn.opFlag = 0x11;
    NyopOpArgument arg;
    arg.opHeader.configCount = 2;
    arg.opHeader.inputCount = 1;
    arg.opHeader.outputCount = 2;
    // Arguments are read in header-count order: configs first, then inputs, then outputs. Here
    // that is two configs, one input and two outputs.
    arg.opArgs = {0x1000, 0, 0x100000000ull, 0xabc0, 0xdef0};
    printOpInstruction(insn, arg);
    // Op Header is the header separator 0x2125242a printed in decimal. The zero config prints as
    // 0, with no 0x prefix.
    EXPECT_EQ(
        "\n=========== op instruction info ===========\n"
        "Op StreamId: 1\n"
        "Op TypeId: 107\n"
        "Op Uid: 2147483647\n"
        "Op Flag: 17\n"
        "---- Arguments ----------------------------\n"
        "Op Header: 556082218\n"
        "Op LoopCount: 1\n"
        "Op BatchSize: 1\n"
        "Op Config Count: 2\n"
        "Op Input Count: 1\n"
        "Op Output Cout: 2\n"
        "Op Config -0: 0x1000\n"
        "Op Config -1: 0\n"
        "Op Input  -0: 0x100000000\n"
        "Op Output -0: 0xabc0\n"
        "Op Output -1: 0xdef0\n"
        "===========================================\n",
        dumpText());
}

TEST_F(DumpTest, StreamUidAndShortLists) {
    NyopOpInstruction insn;
    // The pipeline-end bit is stripped in the dump, so the uid shows as 5.
    insn.opContextId = 5u | PIPELINE_END_MASK;
    NyopOpArgument arg;
    arg.opHeader.configCount = 1;
    arg.opArgs = {0x40};
    printOpInstruction(insn, arg);
    const std::string one = dumpText();
    EXPECT_NE(std::string::npos, one.find("Op Uid: 5\n"));
    // With only one config, the dump ends straight after it and no input lines appear.
    EXPECT_NE(std::string::npos, one.find("Op Config -0: 0x40\n==="));
    EXPECT_EQ(std::string::npos, one.find("Op Input  -"));

    // A list shorter than the header counts is shown as far as it reaches.
    nysim::clearLogs();
    arg.opHeader.inputCount = 3;
    arg.opHeader.outputCount = 2;
    arg.opArgs = {0x40, 0x50};
    printOpInstruction(insn, arg);
    const std::string shorter = dumpText();
    // After the one config, the single remaining argument is shown as input 0. The other two
    // inputs and both outputs have no entries and are skipped.
    EXPECT_NE(std::string::npos, shorter.find("Op Input  -0: 0x50\n==="));
    EXPECT_EQ(std::string::npos, shorter.find("Op Input  -1"));
    EXPECT_EQ(std::string::npos, shorter.find("Op Output -"));
}

// With DEBUG enabled every execution dumps what it runs, with the argument
// addresses it wrote; below DEBUG the dump is not even built.
TEST_F(DumpTest, ExecutionDumps) {
    nyopOp* op = nullptr;
    ASSERT_EQ(0u, nyopCreateOp(static_cast<nyopOpType>(kProbeKey), &op));
    Datasets data(1, 1);
    // At INFO, no record from printOpInstruction may appear at all.
    nysim::setLogLevel(nybaseLL_INFO);
    ASSERT_EQ(0u, nyopExecuteOp(op, data.input, data.output));
    for (const nysim::LogRecord& rec : nysim::logRecords()) EXPECT_NE("printOpInstruction", rec.function);
    nysim::setLogLevel(nybaseLL_DEBUG);
    ASSERT_EQ(0u, nyopExecuteOp(op, data.input, data.output));
    const std::string text = dumpText();
    // The probe op reports type id 4242. Its uid and flag print as 2147483647 and 17, the same
    // values as the hand-built dump above.
    EXPECT_NE(std::string::npos, text.find("Op TypeId: 4242\nOp Uid: 2147483647\nOp Flag: 17\n"));
    char line[64];
    // The expected line is built from the address the dataset holds, so the dump must carry the
    // real argument address.
    std::snprintf(line, sizeof(line), "Op Output -0: 0x%llx\n", static_cast<unsigned long long>(data.outputAddrs[0]));
    EXPECT_NE(std::string::npos, text.find(line));
    nyopDestroyOp(op);
}
