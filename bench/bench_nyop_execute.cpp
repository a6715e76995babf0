// bench_nyop_execute.cpp - host time of one nyopExecuteOp of a two-record op
// on the simulated card, beside the bare device-runtime calls it makes
// (4 stream mallocs, 5 copies, 1 run, 4 frees).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyop_op_instruction.h"
#include "nysim/nysim.h"
#include "op/nyop_op.h"
#include "op/nyop_op_factory.h"
#include "vdsp_process_info.h"


namespace {

// The op type this file's op is registered under and created with.
constexpr int kBenchKey = 198;

// One input, one output, two parameter records.
class TwoRecordOp : public nyvex::nyop::NyopOp {
public:
    // Both records start zero-initialised, and initConfigSizeList points the config list at them
    // before any execution.
    TwoRecordOp() : resize_{}, meanStd_{} { initConfigSizeList(); }
    const char* name() override { return "TwoRecordOp"; }
    int typeId() override { return RESIZE_U8; }
    nyopOpType opType() override { return static_cast<nyopOpType>(kBenchKey); }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 1; }
    // Clears the previous addresses, then uploads the records in opCfgSizeList_ and returns
    // opConfigArray_; when the upload fails it returns an empty list.
    std::vector<uint64_t> getConfigAddressList() override {
        opConfigArray_.clear();
        if (!uploadConfigToDevice(opCfgSizeList_)) return {};
        return opConfigArray_;
    }
    void initConfigSizeList() override {
        // The resize record comes first and the mean/std record second; each entry holds a
        // member's address and byte size, so the list is only valid while the op object lives.
        opCfgSizeList_ = {nyvex::nyop::OpCfg{&resize_, sizeof(resize_)}, nyvex::nyop::OpCfg{&meanStd_, sizeof(meanStd_)}};
    }
    uint32_t inputSize(int) override { return 0; }
    uint32_t outputSize(int) override { return 0; }
    nybaseShape* inputShape(int) override { return nullptr; }
    nybaseShape* outputShape(int) override { return nullptr; }
    uint8_t isRunModelInput() override { return 0; }

private:
    image_resize_t resize_;
    mean_std_t meanStd_;
};

NYOP_REGISTER_OP(TwoRecordOp, kBenchKey);

// Owns a freshly reset simulated card with two 4096-byte device allocations, each wrapped in a
// one-buffer dataset; the destructor releases datasets, then buffers, then memory.
struct Card {
    nybaseDataHandle in = nullptr, out = nullptr;
    nybaseDataBuffer inBuf = nullptr, outBuf = nullptr;
    nybaseDataset input = nullptr, output = nullptr;

    Card() {
        nysim::reset();
        // Neither side pays for the test bookkeeping of the simulated card.
        nysim::setSnapshotsEnabled(false);
        nysim::setJournalEnabled(false);
        nybaseSetDevice(0);
        nybaseMalloc(4096, &in);
        nybaseMalloc(4096, &out);
        nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, in, 4096, &inBuf);
        nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, out, 4096, &outBuf);
        nybaseCreateDataset(nybaseDM_BUFFER, &input);
        nybaseCreateDataset(nybaseDM_BUFFER, &output);
        nybaseAddDatasetBuffer(input, inBuf);
        nybaseAddDatasetBuffer(output, outBuf);
    }
    ~Card() {
        nybaseDestroyDataset(input);
        nybaseDestroyDataset(output);
        nybaseDestroyDataBuffer(inBuf);
        nybaseDestroyDataBuffer(outBuf);
        nybaseFree(in);
        nybaseFree(out);
        // Resetting after the frees means the next benchmark starts from an empty simulated card.
        nysim::reset();
    }
};

// Converts a device handle to the 64-bit address form stored in the argument list.
uint64_t addr(nybaseDataHandle h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }

void BM_NyopExecuteOp(benchmark::State& state) {
    Card card;
    nyopOp* op = nullptr;
    nyopCreateOp(static_cast<nyopOpType>(kBenchKey), &op);
    for (auto _ : state) {
        // Each iteration is one whole execution; a nonzero result skips the run and stops the
        // loop.
        if (nyopExecuteOp(op, card.input, card.output) != 0) {
            state.SkipWithError("execution failed");
            break;
        }
    }
    nyopDestroyOp(op);
}
BENCHMARK(BM_NyopExecuteOp);

// The same device work done directly: two records, the argument array and
// the instruction uploaded, one run, four frees.
void BM_BareDeviceCalls(benchmark::State& state) {
    Card card;
    image_resize_t resize{};
    mean_std_t meanStd{};
    for (auto _ : state) {
        uint64_t r = 0, m = 0, a = 0, i = 0;
        // The calls are chained through ok, so after one failure the remaining allocations, copies
        // and the run are skipped by short-circuit.
        bool ok = nydevrt_malloc_stream(0, zone_stream, 36, &r) == 0;
        ok = ok && nydevrt_memcpy(0, &resize, sizeof(resize), r, kHost2Ddr) == 0;
        ok = ok && nydevrt_malloc_stream(0, zone_stream, 12, &m) == 0;
        ok = ok && nydevrt_memcpy(0, &meanStd, sizeof(meanStd), m, kHost2Ddr) == 0;
        nyvex::nyop::NyopOpArgumentHeader header;
        header.configCount = 2;
        header.inputCount = 1;
        header.outputCount = 1;
        // The two record addresses come first, then the input and output buffer addresses,
        // matching configCount 2, inputCount 1 and outputCount 1 in the header.
        uint64_t list[4] = {r, m, addr(card.in), addr(card.out)};
        // The argument block is 8 * (4 + 3) = 56 bytes.
        ok = ok && nydevrt_malloc_stream(0, zone_stream, 8 * (4 + 3), &a) == 0;
        ok = ok && nydevrt_memcpy(0, &header, sizeof(header), a, kHost2Ddr) == 0;
        // The address list is written directly after the header, at a + sizeof(header).
        ok = ok && nydevrt_memcpy(0, list, sizeof(list), a + sizeof(header), kHost2Ddr) == 0;
        nyvex::nyop::NyopOpInstruction insn;
        insn.streamId = 1;
        insn.opContextId = 0xffffffffu;
        insn.opTypeId = RESIZE_U8;
        insn.opArgument = a;
        insn.opArgumentSize = 48;
        insn.outputCount = 1;
        insn.opFlag = 0x11;
        insn.opTotalNum = 1;
        ok = ok && nydevrt_malloc_stream(0, zone_stream, 64, &i) == 0;
        ok = ok && nydevrt_memcpy(0, &insn, sizeof(insn), i, kHost2Ddr) == 0;
        uint32_t error = 0;
        // Success needs both a zero return and a zero error reported by the run; the instruction's
        // stream address is passed truncated to 32 bits.
        ok = ok && nydevrt_run_stream_sync(0, static_cast<uint32_t>(i), 5000, &error) == 0 && error == 0;
        // All four blocks are freed on every iteration, including failed ones, so allocations do
        // not pile up across iterations.
        nydevrt_free_stream(0, i);
        nydevrt_free_stream(0, a);
        nydevrt_free_stream(0, r);
        nydevrt_free_stream(0, m);
        if (!ok) {
            state.SkipWithError("device call failed");
            break;
        }
    }
}
BENCHMARK(BM_BareDeviceCalls);

}  // namespace
