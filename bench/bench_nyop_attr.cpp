// Cost of one attribute call through the op library's C API: nyopSetOpAttr
// and nyopGetOpAttr / nyopGetOpAttrArray on a float attribute, on a base
// uint32 attribute and on an indexed uint32 attribute of a small op class
// made for this benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nyop_api.h"
#include "op/nyop_op.h"
#include "op/nyop_op_factory.h"

namespace {

// Key of the benchmark op; no op class of the library uses it.
constexpr int kBenchKey = 78;

// An op that never runs on a device, so every size is zero and every shape is null; its only
// behaviour is a float attribute "mean0" and a 16-entry indexed uint32 attribute "widths", each
// registered as accessor lambdas in the base class's property tables.
class BenchAttrOp : public nyvex::nyop::NyopOp {
public:
    BenchAttrOp() {
        // This leaves opCfgSizeList_ empty, so the op carries no parameter records.
        initConfigSizeList();
        using nyvex::nyop::getter;
        using nyvex::nyop::setter;
        // The setter refuses a negative value by returning 1 and otherwise stores it and returns
        // 0; for example, 0.5 is stored and -1 is refused with mean_ unchanged.
        floatProperties_.configAccessor(setter, "mean0", [this](float& v) { return v < 0 ? 1 : (mean_ = v, 0); }, true);
        floatProperties_.configAccessor(getter, "mean0", [this](float& v) { return v = mean_, 0; }, false);
        uint32Properties_.configAccessor(
            setter, "widths",
            [this](int i, uint32_t& v) { return (i < 0 || i >= 16) ? 1 : (widths_[static_cast<size_t>(i)] = v, 0); },
            false);
        uint32Properties_.configAccessor(
            getter, "widths",
            [this](int i, uint32_t& v) { return (i < 0 || i >= 16) ? 1 : (v = widths_[static_cast<size_t>(i)], 0); },
            false);
    }
    const char* name() override { return "BenchAttrOp"; }
    int typeId() override { return 0; }
    // opType reports the same key the class is registered under and that makeOp creates it with.
    nyopOpType opType() override { return static_cast<nyopOpType>(kBenchKey); }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 1; }
    std::vector<uint64_t> getConfigAddressList() override { return {}; }
    void initConfigSizeList() override { opCfgSizeList_.clear(); }
    uint32_t inputSize(int) override { return 0; }
    uint32_t outputSize(int) override { return 0; }
    nybaseShape* inputShape(int) override { return nullptr; }
    nybaseShape* outputShape(int) override { return nullptr; }
    uint8_t isRunModelInput() override { return 0; }

private:
    float mean_ = 0;
    std::vector<uint32_t> widths_ = std::vector<uint32_t>(16, 0);
};

// Registers the class under kBenchKey, the key makeOp passes to nyopCreateOp.
NYOP_REGISTER_OP(BenchAttrOp, kBenchKey);

nyopOp* makeOp() {
    nyopOp* op = nullptr;
    // A nonzero result aborts the whole benchmark binary instead of timing calls on a null op.
    if (nyopCreateOp(static_cast<nyopOpType>(kBenchKey), &op) != 0) std::abort();
    return op;
}

void BM_SetFloat(benchmark::State& state) {
    nyopOp* op = makeOp();
    double v = 0.5;
    for (auto _ : state) {
        // v never changes, so every iteration stores the same accepted value and the setter never
        // takes its refusal branch.
        nyopErr r = nyopSetOpAttr(op, "mean0", nyopDT_FLOAT, nyopPARAM_ELEMENT, v);
        benchmark::DoNotOptimize(r);
    }
    nyopDestroyOp(op);
}
BENCHMARK(BM_SetFloat);

void BM_GetFloat(benchmark::State& state) {
    nyopOp* op = makeOp();
    // Stores 0.5 once before timing, so each timed get reads a value that was set through the same
    // API.
    nyopSetOpAttr(op, "mean0", nyopDT_FLOAT, nyopPARAM_ELEMENT, 0.5);
    float v = 0;
    for (auto _ : state) {
        nyopErr r = nyopGetOpAttr(op, "mean0", nyopDT_FLOAT, &v);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(v);
    }
    nyopDestroyOp(op);
}
BENCHMARK(BM_GetFloat);

// A base attribute read as the Python row reads it ("input_count", UINT_32).
void BM_GetUint32Element(benchmark::State& state) {
    nyopOp* op = makeOp();
    uint32_t v = 0;
    for (auto _ : state) {
        // "input_count" is not registered by BenchAttrOp's constructor, so this times the lookup
        // of an attribute the op gets from elsewhere.
        nyopErr r = nyopGetOpAttr(op, "input_count", nyopDT_UINT_32, &v);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(v);
    }
    nyopDestroyOp(op);
}
BENCHMARK(BM_GetUint32Element);

void BM_SetUint32Indexed(benchmark::State& state) {
    nyopOp* op = makeOp();
    int index = 0;
    for (auto _ : state) {
        nyopErr r = nyopSetOpAttr(op, "widths", nyopDT_UINT_32, nyopPARAM_ARRAY, 1920u, index);
        benchmark::DoNotOptimize(r);
        // Masking with 15 cycles the index 0, 1, ..., 15, 0, keeping every call inside the range
        // the accessor accepts.
        index = (index + 1) & 15;
    }
    nyopDestroyOp(op);
}
BENCHMARK(BM_SetUint32Indexed);

void BM_GetUint32Indexed(benchmark::State& state) {
    nyopOp* op = makeOp();
    uint32_t v = 0;
    int index = 0;
    for (auto _ : state) {
        nyopErr r = nyopGetOpAttrArray(op, "widths", nyopDT_UINT_32, index, &v);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(v);
        index = (index + 1) & 15;
    }
    nyopDestroyOp(op);
}
BENCHMARK(BM_GetUint32Indexed);

}  // namespace
