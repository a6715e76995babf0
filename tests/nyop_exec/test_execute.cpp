// One op executed on the simulated card: bytes the card saw, call order and
// the release of every block on every failure branch.
#include <cinttypes>
#include <cstring>
#include <memory>

#include "exec_support.h"
#include "nyop_customized.h"
#include "nyop_op_instruction.h"
#include "nyop_op_operate.h"
#include "nyop_op_utils.h"

using namespace nyexec_test;
using nyvex::nyop::NyopOpArgumentHeader;
using nyvex::nyop::NyopOpInstruction;

namespace {

// Owns one op created from an integer key for the length of a test. A failed create is recorded by
// the EXPECT but does not stop the constructor, so the test goes on and reports its own checks.
struct OpHandle {
    nyopOp* op = nullptr;
    // The key is cast straight to nyopOpType. This lets tests create ops from raw numbers such as
    // 1, 2 and 10 as well as from named constants.
    explicit OpHandle(int key) { EXPECT_EQ(0u, nyopCreateOp(static_cast<nyopOpType>(key), &op)); }
    ~OpHandle() { destroy(); }
    ProbeOp* probe() { return probeOf(op); }
    // The op keeps its execution blocks until it is destroyed.
    void destroy() {
        nyopDestroyOp(op);
        // Clearing the pointer lets a test destroy the op early, before counting frees and live
        // blocks. The destructor's later call then does not pass the same op a second time.
        op = nullptr;
    }
};

}  // namespace

// Runs the probe op once with one input and one output buffer. It then compares every byte the
// simulated card received: the argument header, the three config addresses and the buffer
// addresses, the instruction, and each uploaded record.
TEST_F(ExecTest, ProbeRunIsByteExact) {
    OpHandle h(kProbeKey);
    Datasets data(1, 1);
    ASSERT_EQ(0u, nyopExecuteOp(h.op, data.input, data.output));

    const auto snaps = nysim::snapshots();
    ASSERT_EQ(1u, snaps.size());
    const nysim::RunSnapshot& snap = snaps[0];
    EXPECT_EQ(0u, snap.deviceError);
    ASSERT_EQ(64u, snap.instructions.size());
    ASSERT_EQ(1u, snap.arguments.size());

    // 24-byte header, then 3 config, 1 input and 1 output address.
    const std::vector<uint8_t>& args = snap.arguments[0];
    // The argument block is 24 + 5 × 8 = 64 bytes. Config addresses sit at offsets 24, 32 and 40,
    // the input address at 48 and the output address at 56.
    ASSERT_EQ(24u + 5 * 8, args.size());
    NyopOpArgumentHeader header;
    header.configCount = 3;
    header.inputCount = 1;
    header.outputCount = 1;
    // Only the three counts are set on this header, so every other header byte must equal what a
    // default-built header holds.
    EXPECT_EQ(bytesOf(header), std::vector<uint8_t>(args.begin(), args.begin() + 24));
    uint64_t cfg[3];
    for (int i = 0; i < 3; ++i) cfg[i] = load64(&args[24 + 8 * i]);
    EXPECT_EQ(data.inputAddrs[0], load64(&args[48]));
    EXPECT_EQ(data.outputAddrs[0], load64(&args[56]));

    NyopOpInstruction expected;
    expected.streamId = 1;
    expected.opContextId = 0xffffffffu;
    expected.opTypeId = kProbeTypeId;
    // The argument address is allocated during the run, so it is read back from offset 28 of the
    // uploaded instruction. The whole instruction is then compared with a default-built one that
    // carries that address.
    const uint64_t argAddr = load64(&snap.instructions[28]);
    expected.opArgument = argAddr;
    expected.opArgumentSize = 48;
    expected.outputCount = 1;
    expected.opFlag = 0x11;
    expected.opTotalNum = 1;
    EXPECT_EQ(bytesOf(expected), snap.instructions);
    ASSERT_EQ(1u, snap.blocks.count(argAddr));
    EXPECT_EQ(64u, snap.blocks.at(argAddr).size());  // 8 x (5 + 3)

    // Each record block holds the record; the 10-byte one sits in 12 bytes.
    ProbeOp* p = h.probe();
    // The first record is the first 10 bytes of blob_; the other two are the raw bytes of quant_
    // and meanStd_. Only each record's own length is compared, so padding bytes past it in the
    // 12-byte block are not checked.
    const std::vector<uint8_t> records[3] = {std::vector<uint8_t>(p->blob_, p->blob_ + 10), bytesOf(p->quant_),
                                             bytesOf(p->meanStd_)};
    const size_t blockSizes[3] = {12, 12, 12};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1u, snap.blocks.count(cfg[i])) << i;
        const std::vector<uint8_t>& block = snap.blocks.at(cfg[i]);
        ASSERT_EQ(blockSizes[i], block.size()) << i;
        EXPECT_EQ(records[i], std::vector<uint8_t>(block.begin(), block.begin() + records[i].size())) << i;
    }
    // "config_address" still names the blocks in upload order.
    for (int i = 0; i < 3; ++i) {
        uint64_t addr = 0;
        // Index i of the attribute array must give the same address as slot i read from the
        // argument block.
        EXPECT_EQ(0u, nyopGetOpAttrArray(h.op, "config_address", nyopDT_UINT_64, i, &addr));
        EXPECT_EQ(cfg[i], addr);
    }
    data.release();
    h.destroy();
    // The datasets are released and the op destroyed before counting, because the op holds its
    // stream blocks until destroy. Any block still live, or any free of an unknown address, fails
    // the test.
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    EXPECT_EQ(0u, nysim::badFrees());
}

// Gives the probe op two extra buffers, then checks the exact sequence of base and device calls in
// one run, plus the frees made at destroy. Each size and address argument is tied to the
// allocation it belongs to.
TEST_F(ExecTest, CallOrderOfOneRun) {
    OpHandle h(kProbeKey);
    h.probe()->extraBuffers_ = 2;
    Datasets data(1, 1);
    // Clearing the journal here drops the calls made while the op and datasets were built, so only
    // the run is compared.
    nysim::clearJournal();
    ASSERT_EQ(0u, nyopExecuteOp(h.op, data.input, data.output));

    // Two identical groups of four queries, one per dataset, come before the final error-code
    // normalisation.
    const std::vector<std::string> base = {
        "nybaseGetDevice",
        "nybaseGetDatasetBufferCount", "nybaseGetDatasetBuffer", "nybaseGetDataBufferDeviceInfo",
        "nybaseGetDataBufferAddr",
        "nybaseGetDatasetBufferCount", "nybaseGetDatasetBuffer", "nybaseGetDataBufferDeviceInfo",
        "nybaseGetDataBufferAddr",
        "nybaseNormalizeErrorCode"};
    std::vector<std::string> baseSeen;
    for (const std::string& n : nysim::journalNames()) {
        // Calls whose names start with nybaseLog are left out, so extra log output does not change
        // the compared list.
        if (n.rfind("nybase", 0) == 0 && n.rfind("nybaseLog", 0) != 0) baseSeen.push_back(n);
    }
    EXPECT_EQ(base, baseSeen);

    std::vector<nysim::Call> dev;
    for (const nysim::Call& c : nysim::journal()) {
        if (c.function.rfind("nydevrt_", 0) == 0) dev.push_back(c);
    }
    const std::vector<std::string> names = {
        "nydevrt_malloc_ddr_share", "nydevrt_malloc_ddr_share",                  // the op's extra buffers
        "nydevrt_malloc_stream", "nydevrt_memcpy", "nydevrt_malloc_stream", "nydevrt_memcpy",
        "nydevrt_malloc_stream", "nydevrt_memcpy",                                // three records
        "nydevrt_malloc_stream", "nydevrt_memcpy", "nydevrt_memcpy",              // argument array
        "nydevrt_malloc_stream", "nydevrt_memcpy",                                // instruction
        "nydevrt_run_stream_sync",
        "nydevrt_free_ddr_share", "nydevrt_free_ddr_share"};
    // The stream blocks stay with the op until it is destroyed.
    h.destroy();
    // The frees made by destroy are appended to the same dev list. Indices 16 to 20 below are
    // therefore the free_stream calls made at destroy.
    for (const nysim::Call& c : nysim::journal()) {
        if (c.function == "nydevrt_free_stream") dev.push_back(c);
    }
    const std::vector<std::string> frees = {
        "nydevrt_free_stream", "nydevrt_free_stream",                             // instruction, arguments
        "nydevrt_free_stream", "nydevrt_free_stream", "nydevrt_free_stream"};     // records in order
    std::vector<std::string> seen;
    for (const nysim::Call& c : dev) seen.push_back(c.function);
    std::vector<std::string> expected = names;
    expected.insert(expected.end(), frees.begin(), frees.end());
    ASSERT_EQ(expected, seen);
    // Every device call in the list, each free included, must have returned 0.
    for (const nysim::Call& c : dev) EXPECT_EQ(0, c.result) << c.function;

    // malloc: (dev, zone, size, out-pointer, address); memcpy: (dev, host, size, address, kind).
    auto mallocSize = [&](size_t i) { return dev[i].args[2]; };
    auto mallocAddr = [&](size_t i) { return dev[i].args[4]; };
    auto copySize = [&](size_t i) { return dev[i].args[2]; };
    auto copyTarget = [&](size_t i) { return dev[i].args[3]; };
    // Indices follow the expected list. 0 and 1 are the extra buffers; 2, 4 and 6 allocate the
    // three records; 8 allocates the argument block and 11 the instruction. Each copy comes right
    // after its allocation.
    EXPECT_EQ(12u, mallocSize(2));
    // The first record is copied at its own 10 bytes into a block allocated at 12.
    EXPECT_EQ(10u, copySize(3));
    EXPECT_EQ(12u, mallocSize(4));
    EXPECT_EQ(12u, mallocSize(6));
    // The 64-byte argument block is filled by two copies: the 24-byte header at its start, and the
    // 40-byte list of five addresses at start + 24. That makes 24 + 40 = 64.
    EXPECT_EQ(64u, mallocSize(8));
    EXPECT_EQ(24u, copySize(9));
    EXPECT_EQ(mallocAddr(8), copyTarget(9));
    EXPECT_EQ(40u, copySize(10));
    EXPECT_EQ(mallocAddr(8) + 24, copyTarget(10));
    // The instruction block is 64 bytes, the size of the instruction compared byte for byte in
    // ProbeRunIsByteExact.
    EXPECT_EQ(64u, mallocSize(11));
    // The second malloc argument is 0 for every stream allocation.
    for (size_t i : {2u, 4u, 6u, 8u, 11u}) EXPECT_EQ(0u, dev[i].args[1]) << "zone_stream";

    // The run call gets device 0 and the address of the instruction block.
    const nysim::Call& run = dev[13];
    EXPECT_EQ(0u, run.args[0]);
    EXPECT_EQ(mallocAddr(11), run.args[1]);
    EXPECT_EQ(5000u, run.args[2]);
    // The two extra buffers are released right after the run, in the order they were allocated. At
    // destroy, the stream blocks go back as instruction, arguments, then records 1 to 3.
    EXPECT_EQ(mallocAddr(0), dev[14].args[1]);
    EXPECT_EQ(mallocAddr(1), dev[15].args[1]);
    EXPECT_EQ(mallocAddr(11), dev[16].args[1]);
    EXPECT_EQ(mallocAddr(8), dev[17].args[1]);
    EXPECT_EQ(mallocAddr(2), dev[18].args[1]);
    EXPECT_EQ(mallocAddr(4), dev[19].args[1]);
    EXPECT_EQ(mallocAddr(6), dev[20].args[1]);

    data.release();
    // Destroy already ran above, so only the dataset release is left before the leak check.
    EXPECT_EQ(0u, nysim::liveBlocks().total());
}

// A record without host data is not uploaded; 0 stands for it and nothing
// frees address 0.
TEST_F(ExecTest, NullRecordStandsAsZero) {
    OpHandle h(kProbeKey);
    // With the second record left without host data, its slot at argument offset 24 + 8 = 32 must
    // hold 0.
    h.probe()->nullSecondRecord_ = true;
    Datasets data(1, 1);
    nysim::clearJournal();
    ASSERT_EQ(0u, nyopExecuteOp(h.op, data.input, data.output));
    const auto snaps = nysim::snapshots();
    ASSERT_EQ(1u, snaps.size());
    EXPECT_EQ(0u, load64(&snaps[0].arguments[0][32]));
    uint64_t addr = 7;
    // Asking for index 1 of config_address, the slot of the record without data, is refused with
    // 200003 instead of giving 0.
    EXPECT_EQ(200003u, nyopGetOpAttrArray(h.op, "config_address", nyopDT_UINT_64, 1, &addr));
    data.release();
    h.destroy();
    size_t freed = 0;
    for (const nysim::Call& c : nysim::journal()) {
        if (c.function == "nydevrt_free_stream") {
            // Frees are counted from the journal after destroy. None may target address 0, and
            // there are 4 of them, one fewer than the five stream frees of a full run.
            EXPECT_NE(0u, c.args[1]);
            ++freed;
        }
    }
    EXPECT_EQ(4u, freed);  // two records, the arguments, the instruction
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    EXPECT_EQ(0u, nysim::badFrees());
}

// ---- failure branches ----

struct Fault {
    // The name is used for the generated test name and by PrintTo.
    const char* name;
    const char* function;  // armed call; empty for none
    // Selects which call of the armed function fails, counted from 1. The comment before the
    // instantiation numbers the stream calls for this count.
    uint32_t nth;
    // The result nyopExecuteOp must return. For RecordFree it is 0, because stream frees happen at
    // destroy, after the run has already returned.
    uint32_t expected;
    const char* message;   // expected ERROR text (part of it)
    uint64_t keptStream;   // stream blocks a failed free leaves behind
    uint64_t keptShare;    // extra buffers a failed release leaves behind (only the one it failed on)
};

// Printed (and so named in the test list) by its name.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// The plain ExecTest fixture, with one Fault per test instance.
class ExecFaultTest : public ExecTest, public ::testing::WithParamInterface<Fault> {};

// Each case arms one call to fail with result 7003 and runs the probe op with two extra buffers.
// It then checks the logged message and how many blocks stay live after destroy. Only the two
// failed-free cases may leave a block behind.
TEST_P(ExecFaultTest, EndsWithNothingLive) {
    const Fault& f = GetParam();
    OpHandle h(kProbeKey);
    h.probe()->extraBuffers_ = 2;
    Datasets data(1, 1);
    nysim::clearJournal();
    // The failure is armed after clearJournal and after the op and datasets are built. Its count
    // therefore covers only calls made by the run and by destroy.
    nysim::failCall(f.function, f.nth, 7003);
    EXPECT_EQ(f.expected, nyopExecuteOp(h.op, data.input, data.output));
    data.release();
    // Blocks the op kept go back to the card at its destroy (where a failed
    // free of a kept block is logged).
    h.destroy();
    // The log is checked only after destroy, since a failed free of a kept stream block is logged
    // there.
    EXPECT_TRUE(opLogged(f.message)) << f.message;
    const nysim::ZoneCounts live = nysim::liveBlocks();
    // In RecordFree the third free_stream fails. That is the first record in destroy's free order,
    // so one stream block stays. In ExtraRelease the first free_ddr_share fails, leaving one share
    // block while the other is still released.
    EXPECT_EQ(f.keptStream, live.stream);
    EXPECT_EQ(f.keptShare, live.share);
}

// Stream calls of a run, in order: malloc 1-3 records, 4 arguments, 5
// instruction; memcpy 1-3 records, 4-5 arguments, 6 instruction.
INSTANTIATE_TEST_SUITE_P(
    Branches, ExecFaultTest,
    ::testing::Values(
        Fault{"GetDevice", "nybaseGetDevice", 1, 200012, "nyop: failed to get device for op execute. Error code is [", 0,
              0},
        Fault{"BufferCount", "nybaseGetDatasetBufferCount", 2, 200012,
              "Failed to get buffer count from Dataset. Error code: [", 0, 0},
        Fault{"BufferQuery", "nybaseGetDatasetBuffer", 1, 200012, "Failed to get buffer 0 from Dataset.", 0, 0},
        Fault{"FirstRecordMalloc", "nydevrt_malloc_stream", 1, 200010,
              "nyop: failed to malloc configure DDR on device [0]. Error code is [7003].", 0, 0},
        Fault{"ThirdRecordMalloc", "nydevrt_malloc_stream", 3, 200010, "Failed to copy input configure to device for Op  [ProbeOp]", 0,
              0},
        Fault{"SecondRecordCopy", "nydevrt_memcpy", 2, 200010,
              "nyop: failed to copy op config from Host to Device. Error code is [7003].", 0, 0},
        Fault{"ArgumentMalloc", "nydevrt_malloc_stream", 4, 200010, "nyop: failed to malloc configure DDR", 0, 0},
        Fault{"ArgumentHeaderCopy", "nydevrt_memcpy", 4, 200010, "nyop: failed to copy op config from Host", 0, 0},
        Fault{"ArgumentListCopy", "nydevrt_memcpy", 5, 200010, "nyop: failed to copy op config from Host", 0, 0},
        Fault{"InstructionMalloc", "nydevrt_malloc_stream", 5, 200010, "nyop: failed to malloc configure DDR", 0, 0},
        Fault{"InstructionCopy", "nydevrt_memcpy", 6, 200010, "nyop: failed to copy op config from Host", 0, 0},
        Fault{"Run", "nydevrt_run_stream_sync", 1, 200012, "nyop: run stream sync returned 7003, error: 0 (", 0, 0},
        Fault{"RecordFree", "nydevrt_free_stream", 3, 0,
              "nyop: failed to free op config/args on Device [0]. Error code is [7003].", 1, 0},
        Fault{"ExtraRelease", "nydevrt_free_ddr_share", 1, 200012, "nyop: error happens when free buffer ddr 0x", 0, 1}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// The run call succeeds but the device reports an error: every block is freed.
TEST_F(ExecTest, DeviceErrorFailsAndFreesAll) {
    OpHandle h(kProbeKey);
    // Datasets(1, 0) builds one input and no outputs, so the only output is the bogus buffer added
    // below.
    Datasets data(1, 0);
    // An output that is no live device memory makes the device refuse the run.
    nybaseDataBuffer bogus = nullptr;
    // The buffer claims 64 bytes at handle 0x10 on device 0. The run call itself returns 0, but
    // the snapshot carries NYDEV_ERR_BAD_ADDRESS, and nyopExecuteOp turns that into 200012.
    ASSERT_EQ(0u, nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0},
                                         reinterpret_cast<nybaseDataHandle>(uintptr_t{0x10}), 64, &bogus));
    ASSERT_EQ(0u, nybaseAddDatasetBuffer(data.output, bogus));
    EXPECT_EQ(200012u, nyopExecuteOp(h.op, data.input, data.output));
    EXPECT_TRUE(opLogged("nyop: run stream sync returned 0, error: "));
    const auto snaps = nysim::snapshots();
    ASSERT_EQ(1u, snaps.size());
    EXPECT_EQ(uint32_t{NYDEV_ERR_BAD_ADDRESS}, snaps[0].deviceError);
    data.release();
    h.destroy();
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    // The bogus buffer belongs to the test rather than to data, so it is destroyed on its own
    // after the dataset is released.
    nybaseDestroyDataBuffer(bogus);
}

// Checks arguments that are refused before anything reaches the card: a null op or dataset, and
// fewer buffers than the op reads. All of them return 200003.
TEST_F(ExecTest, RefusalsBeforeAnyUpload) {
    OpHandle h(kProbeKey);
    Datasets data(1, 1);
    EXPECT_EQ(200003u, nyopExecuteOp(h.op, nullptr, data.output));
    EXPECT_EQ(200003u, nyopExecuteOp(h.op, data.input, nullptr));
    EXPECT_EQ(200003u, nyopExecuteOp(nullptr, data.input, data.output));
    EXPECT_TRUE(opLogged("nyopExecuteOp: params should not be null."));

    // Fewer buffers than the op reads.
    h.probe()->outputs_ = 2;
    nysim::clearJournal();
    EXPECT_EQ(200003u, nyopExecuteOp(h.op, data.input, data.output));
    EXPECT_TRUE(deviceCalls("nydevrt_").empty());
    h.probe()->outputs_ = 1;
    h.probe()->inputs_ = 2;
    EXPECT_EQ(200003u, nyopExecuteOp(h.op, data.input, data.output));
    EXPECT_TRUE(deviceCalls("nydevrt_").empty());

    // More buffers than the op reads are passed on as they are.
    h.probe()->inputs_ = 0;
    // An inputs_ of 0 against one input buffer still runs and returns 0.
    EXPECT_EQ(0u, nyopExecuteOp(h.op, data.input, data.output));

    data.release();
    h.destroy();
    EXPECT_EQ(0u, nysim::liveBlocks().total());
}

TEST_F(ExecTest, BufferChecks) {
    // A second simulated device is made available, so a buffer can claim device 1 while the op
    // runs on device 0.
    ASSERT_TRUE(nysim::setDeviceCount(2));
    OpHandle h(kProbeKey);
    Datasets data(1, 1);
    nybaseDataset other = nullptr;
    ASSERT_EQ(0u, nybaseCreateDataset(nybaseDM_BUFFER, &other));
    nybaseDataBuffer onDevice1 = nullptr, nullHandle = nullptr;
    // This buffer reuses the address of a live input block but claims device 1. The device
    // mismatch is therefore the only reason left for the refusal.
    ASSERT_EQ(0u, nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 1},
                                         reinterpret_cast<nybaseDataHandle>(uintptr_t{data.inputAddrs[0]}), 16,
                                         &onDevice1));
    // A 16-byte buffer on device 0 with a null handle, used below as the output dataset.
    ASSERT_EQ(0u, nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, nullptr, 16, &nullHandle));

    ASSERT_EQ(0u, nybaseAddDatasetBuffer(other, onDevice1));
    EXPECT_EQ(200003u, nyopExecuteOp(h.op, other, data.output));
    EXPECT_TRUE(opLogged("Failed to execute. Data buffer resides on Device 1 while current Device is [0]"));

    // Clearing the dataset removes onDevice1, so the second check sees only the null-handle
    // buffer.
    ASSERT_EQ(0u, nybaseClearDataset(other));
    ASSERT_EQ(0u, nybaseAddDatasetBuffer(other, nullHandle));
    EXPECT_EQ(200003u, nyopExecuteOp(h.op, data.input, other));
    EXPECT_TRUE(opLogged("Failed to execute. Data handle is null."));

    nybaseDestroyDataset(other);
    nybaseDestroyDataBuffer(onDevice1);
    nybaseDestroyDataBuffer(nullHandle);
    data.release();
    EXPECT_EQ(0u, nysim::liveBlocks().total());
}

// ---- buffers held to the op's sizes ----

using nys_test::Setting;

// Resizes 1920 × 1080 to 640 × 360 with format 0 on both sides. The byte sizes below are width ×
// height × 3 / 2.
const std::vector<Setting> kResize1080pTo360p = {
    {"iimage_width", 1920}, {"iimage_height", 1080}, {"iimage_width_pitch", 1920}, {"iimage_height_pitch", 1080},
    {"iimage_format", 0},   {"oimage_width", 640},   {"oimage_height", 360},       {"oimage_width_pitch", 640},
    {"oimage_height_pitch", 360}, {"oimage_format", 0}, {"resize_type", 6}};
constexpr uint64_t kResizeIn = 1920 * 1080 * 3 / 2;  // 3110400
constexpr uint64_t kResizeOut = 640 * 360 * 3 / 2;   // 345600

// NV12 64 x 48 in, a 32 x 32 UINT8 tensor out: 4608 and 4096 bytes.
const std::vector<Setting> kFused101 = {
    {"iimage_width", 64},   {"iimage_height", 48},     {"iimage_width_pitch", 64}, {"iimage_height_pitch", 48},
    {"oimage_width", 32},   {"oimage_height", 32},     {"resize_type", 1},         {"color_cvt_code", 0},
    {"color_space", 0},     {"norma_type", 3},         {"tensor_type0", 1},        {"mean0", 0.485, nyopDT_FLOAT},
    {"mean1", 0.456, nyopDT_FLOAT}, {"mean2", 0.406, nyopDT_FLOAT}, {"std0", 0.229, nyopDT_FLOAT},
    {"std1", 0.224, nyopDT_FLOAT},  {"std2", 0.225, nyopDT_FLOAT}};

// NV12 64 x 32 scaled to 32 x 16 (768 bytes) and 16 x 8 (192 bytes).
const std::vector<Setting> kScaleTwo = {
    {"iimage_width", 64}, {"iimage_height", 32}, {"iimage_width_pitch", 64}, {"iimage_height_pitch", 32},
    {"oimage_cnt", 2}, {"resize_type", 1}, {"oimage_width", 32, nyopDT_INT, 0}, {"oimage_height", 16, nyopDT_INT, 0},
    {"oimage_width_pitch", 32, nyopDT_INT, 0}, {"oimage_height_pitch", 16, nyopDT_INT, 0},
    {"oimage_width", 16, nyopDT_INT, 1}, {"oimage_height", 8, nyopDT_INT, 1}, {"oimage_width_pitch", 16, nyopDT_INT, 1},
    {"oimage_height_pitch", 8, nyopDT_INT, 1}};

// A flip reads its sizes from the pitches alone: left at 0 they need nothing.
const std::vector<Setting> kFlipNoPitches = {
    {"iimage_width", 64}, {"iimage_height", 32}, {"iimage_width_pitch", 0}, {"iimage_height_pitch", 0},
    {"oimage_width", 64}, {"oimage_height", 32}, {"oimage_width_pitch", 0}, {"oimage_height_pitch", 0},
    {"direction", 0}};

enum class Callbacks { none, inputOnly };  // customized op: the size callbacks set

// One case per instance: the op key, its attribute settings, the bytes of each input and output
// buffer, and the expected result and log text.
struct SizeCase {
    const char* name;
    int key;
    std::vector<Setting> settings;
    std::vector<uint64_t> inputs, outputs;  // bytes of each buffer
    nyopErr expected;
    const char* message;                 // the refusal's ERROR text; null: the op runs
    Callbacks callbacks = Callbacks::none;
    const char* failing = nullptr;       // a base call that fails once
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ExecSizeTest : public ExecTest, public ::testing::WithParamInterface<SizeCase> {};

// These serve as the inputOnly callbacks: one input, one output, and 64 bytes for every input. No
// output size callback is set, so outputs are not size-checked.
uint32_t oneBuffer(const char*) { return 1; }
uint32_t sixtyFourBytes(const char*, uint32_t) { return 64; }

// A refused run reaches nothing on the card; an accepted one runs as before.
TEST_P(ExecSizeTest, BuffersHeldToTheOpSizes) {
    const SizeCase& c = GetParam();
    OpHandle h(c.key);
    // Settings are applied first. The customized config and callbacks follow, and the datasets are
    // built last, with the case's buffer sizes.
    nys_test::applyAll(h.op, c.settings);
    // A customized op is given this 8-byte zeroed config before it runs.
    uint8_t config[8] = {};
    if (c.key == nyopOP_CUSTOMIZED_OP) {
        ASSERT_EQ(0u, nyopSetCustomizedOpConfig(h.op, config, static_cast<int>(sizeof config)));
    }
    if (c.callbacks == Callbacks::inputOnly) {
        CustomizedOpCallback cb{};
        cb.getInputCount = oneBuffer;
        cb.getOutputCount = oneBuffer;
        cb.getInputSize = sixtyFourBytes;
        ASSERT_EQ(0u, nyopSetCustomizedOpCfgCallback(h.op, cb));
    }
    Datasets data(c.inputs, c.outputs);
    nysim::clearJournal();
    // Logs and snapshots left from building the op are cleared, so the checks below see only this
    // run.
    nysim::clearLogs();
    nysim::clearSnapshots();
    // Only resizeSizeUnreadable sets failing, on nybaseGetDataBufferSize. Its first call then
    // fails with 7003, which the op reports as 200012.
    if (c.failing != nullptr) nysim::failCall(c.failing, 1, 7003);
    EXPECT_EQ(c.expected, nyopExecuteOp(h.op, data.input, data.output));
    // An accepted run leaves exactly one snapshot. A refused one must have logged its text and
    // made no device call.
    if (c.message == nullptr) {
        EXPECT_EQ(1u, nysim::snapshots().size());
    } else {
        // The op logs are printed with a failed match, so the actual text can be compared with the
        // expected one.
        EXPECT_TRUE(opLogged(c.message)) << ::testing::PrintToString(nys_test::opLogs());
        EXPECT_TRUE(deviceCalls("nydevrt_").empty());
    }
    data.release();
    h.destroy();
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    EXPECT_EQ(0u, nysim::badFrees());
}

// For scale, a 64 × 32 input needs 64 × 32 × 3 / 2 = 3072 bytes; outputs need 32 × 16 × 3 / 2 =
// 768 and 16 × 8 × 3 / 2 = 192. So 191 bytes on output 1 is refused. Resize refuses 345599, one
// byte short of 345600. The flip needs nothing with its pitches at 0.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ExecSizeTest,
    ::testing::Values(
        SizeCase{"resizeOutputOf16Bytes", nyopOP_RESIZE, kResize1080pTo360p, {kResizeIn}, {16}, 200003,
                 "nyop: output 0 of op ResizeOp holds 16 bytes, 345600 needed."},
        SizeCase{"resizeInputOf16Bytes", nyopOP_RESIZE, kResize1080pTo360p, {16}, {kResizeOut}, 200003,
                 "nyop: input 0 of op ResizeOp holds 16 bytes, 3110400 needed."},
        SizeCase{"resizeOutputOneByteShort", nyopOP_RESIZE, kResize1080pTo360p, {kResizeIn}, {kResizeOut - 1}, 200003,
                 "nyop: output 0 of op ResizeOp holds 345599 bytes, 345600 needed."},
        SizeCase{"resizeExactSizes", nyopOP_RESIZE, kResize1080pTo360p, {kResizeIn}, {kResizeOut}, 0, nullptr},
        SizeCase{"resizeSizeUnreadable", nyopOP_RESIZE, kResize1080pTo360p, {kResizeIn}, {kResizeOut}, 200012,
                 "Failed to get size of data buffer 0. Error code: [7003]", Callbacks::none,
                 "nybaseGetDataBufferSize"},
        SizeCase{"fusedBuffersOf16Bytes", nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR, kFused101, {16}, {16},
                 200003, "nyop: input 0 of op nyopYuvCvtColorResizeNormTensor holds 16 bytes, 4608 needed."},
        SizeCase{"fusedOutputOneByteShort", nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR, kFused101, {4608},
                 {4095}, 200003, "nyop: output 0 of op nyopYuvCvtColorResizeNormTensor holds 4095 bytes, 4096 needed."},
        SizeCase{"fusedExactSizes", nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR, kFused101, {4608}, {4096},
                 0, nullptr},
        SizeCase{"scaleSecondOutputShort", nyopOP_SCALE, kScaleTwo, {3072}, {768, 191}, 200003,
                 "nyop: output 1 of op ScaleOp holds 191 bytes, 192 needed."},
        SizeCase{"scaleExactSizes", nyopOP_SCALE, kScaleTwo, {3072}, {768, 192}, 0, nullptr},
        SizeCase{"flipPitchesAtZero", nyopOP_FLIP, kFlipNoPitches, {16}, {16}, 0, nullptr},
        SizeCase{"customizedWithoutSizeCallbacks", nyopOP_CUSTOMIZED_OP, {}, {16}, {16}, 0, nullptr},
        SizeCase{"customizedInputAnswered", nyopOP_CUSTOMIZED_OP, {}, {16}, {16}, 200003,
                 "input 0 of op  holds 16 bytes, 64 needed.", Callbacks::inputOnly},
        SizeCase{"customizedOutputNotAnswered", nyopOP_CUSTOMIZED_OP, {}, {64}, {16}, 0, nullptr,
                 Callbacks::inputOnly}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Graph ops have no parameter records: the run stops at the upload step.
TEST_F(ExecTest, GraphOpsDoNotRun) {
    // Datasets(0, 0) holds no buffers, which is enough here since none of these ops reaches a run.
    Datasets data(0, 0);
    // Keys 1 and 10 fail with 200010, the same result the fault table gives for a failed record
    // upload.
    for (int key : {1, 10}) {
        OpHandle h(key);
        EXPECT_EQ(200010u, nyopExecuteOp(h.op, data.input, data.output)) << key;
    }
    // Key 2 is refused with 200005 until model_addr is set. After that it fails at the upload step
    // with 200010, like the others.
    OpHandle model(2);
    EXPECT_EQ(200005u, nyopExecuteOp(model.op, data.input, data.output));
    EXPECT_TRUE(opLogged("nyop: Op info is not complete to execute. please check the op configs."));
    EXPECT_EQ(0u, nyopSetOpAttr(model.op, "model_addr", nyopDT_UINT_64, nyopPARAM_ELEMENT, uint64_t{0x1234}));
    EXPECT_EQ(200010u, nyopExecuteOp(model.op, data.input, data.output));
    // None of these attempts leaves a live block or a snapshot.
    EXPECT_EQ(0u, nysim::liveBlocks().total());
    EXPECT_TRUE(nysim::snapshots().empty());
}

// The utilities on their own: rounding, argument block layout, null frees.
TEST_F(ExecTest, Utilities) {
    using namespace nyvex::nyop;
    uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Uploads 10 bytes to device 0. Reading 10 or 12 bytes back succeeds while 13 fails, so the
    // block was sized 12.
    const uint64_t a = nyopCopyOpConfigToDevice(ten, sizeof(ten), 0);
    ASSERT_NE(0u, a);
    uint8_t back[16] = {};
    ASSERT_TRUE(nysim::readDevice(0, a, back, 10));
    EXPECT_EQ(0, std::memcmp(ten, back, sizeof(ten)));
    EXPECT_FALSE(nysim::readDevice(0, a, back, 13));  // the block is 12 bytes
    EXPECT_TRUE(nysim::readDevice(0, a, back, 12));

    // One config address after the 24-byte header gives a 24 + 8 = 32-byte block. Reading 32 bytes
    // succeeds, 33 fails, and the address sits at offset 24.
    NyopOpArgument arg;
    arg.opHeader.configCount = 1;
    arg.opArgs = {a};
    const uint64_t b = nyopCopyOpConfigArgsToDevice(arg, 0);
    ASSERT_NE(0u, b);
    uint8_t block[32] = {};
    ASSERT_TRUE(nysim::readDevice(0, b, block, sizeof(block)));
    EXPECT_FALSE(nysim::readDevice(0, b, block, 33));
    EXPECT_EQ(0, std::memcmp(block, "*$%!", 4));
    EXPECT_EQ(a, load64(block + 24));

    nysim::clearJournal();
    // Freeing null returns 0 without any device call. Freeing b and then a succeeds, and a second
    // free of a is refused with 200002.
    EXPECT_EQ(0u, nyopFreeOpConfigOnDevice(nullptr, 0));
    EXPECT_TRUE(deviceCalls("nydevrt_").empty());
    EXPECT_EQ(0u, nyopFreeOpConfigOnDevice(reinterpret_cast<void*>(uintptr_t{b}), 0));
    EXPECT_EQ(0u, nyopFreeOpConfigOnDevice(reinterpret_cast<void*>(uintptr_t{a}), 0));
    EXPECT_EQ(200002u, nyopFreeOpConfigOnDevice(reinterpret_cast<void*>(uintptr_t{a}), 0));
    EXPECT_EQ(0u, nysim::liveBlocks().total());

    // A failed upload part-way leaves nothing on the card and nothing listed.
    std::vector<uint64_t> listed = {99};
    uint32_t q = 5;
    // The record with null data is not copied, so the second memcpy is the one for q. The block
    // already made for ten is freed again before the upload returns false.
    nysim::failCall("nydevrt_memcpy", 2, 7005);
    EXPECT_FALSE(nyopUploadOpConfigList({OpCfg{ten, 10}, OpCfg{nullptr, 4}, OpCfg{&q, 4}}, 0, "X", listed));
    EXPECT_EQ(std::vector<uint64_t>{99}, listed);
    EXPECT_EQ(0u, nysim::liveBlocks().total());
}
