// test_support.h - helpers of the op framework tests: a probe op that
// exercises every property kind.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "nys_test_support.h"
#include "nysim/nysim.h"
#include "op/nyop_op.h"
#include "op/nyop_op_factory.h"

namespace nyoptest {

// Key of the probe op; no op class of the library uses it.
constexpr int kProbeKey = 77;

using nys_test::opLogs;

// Adds nothing to nys_test::CardTest; it gives the op tests a fixture of their own.
class LogTest : public nys_test::CardTest {};

// A test-only op with a property of each kind:
//   uint8 "p_u8", int "p_int" (required, refuses negatives), uint16 "p_u16",
//   uint32 "p_u32" and "p_req" (required), float "p_float", uint64 "p_u64",
//   double "p_double" (setter only), int indexed "p_arr" (4 elements, throws
//   std::out_of_range for a bad index), uint32 indexed "p_uarr".
class ProbeOp : public nyvex::nyop::NyopOp {
public:
    using NyopOp::bCfgCallbackFlag_;
    using NyopOp::opCfgSizeList_;
    using NyopOp::opConfigArray_;
    using NyopOp::opCustomizedCfgCallback_;
    using NyopOp::uidMaker_;

    // Probe ops alive right now.
    static inline std::atomic<int> live{0};

    // live is construction count minus destruction count. Tests use it to see whether an op made
    // inside the library was deleted.
    ~ProbeOp() override { --live; }
    // initConfigSizeList is called from ProbeOp's own constructor so that its override runs and
    // the size list holds record_.
    ProbeOp() {
        ++live;
        initConfigSizeList();
        using nyvex::nyop::getter;
        using nyvex::nyop::setter;
        uint8Properties_.configAccessor(setter, "p_u8", [this](uint8_t& v) { return u8_ = v, 0; }, false);
        uint8Properties_.configAccessor(getter, "p_u8", [this](uint8_t& v) { return v = u8_, 0; }, false);
        intProperties_.configAccessor(
            setter, "p_int", [this](int32_t& v) { return v < 0 ? 1 : (int_ = v, 0); }, true);
        intProperties_.configAccessor(getter, "p_int", [this](int32_t& v) { return v = int_, 0; }, false);
        uint16Properties_.configAccessor(setter, "p_u16", [this](uint16_t& v) { return u16_ = v, 0; }, false);
        uint16Properties_.configAccessor(getter, "p_u16", [this](uint16_t& v) { return v = u16_, 0; }, false);
        uint32Properties_.configAccessor(setter, "p_u32", [this](uint32_t& v) { return u32_ = v, 0; }, false);
        uint32Properties_.configAccessor(getter, "p_u32", [this](uint32_t& v) { return v = u32_, 0; }, false);
        // p_req has no getter and stores nothing; it exists only to be required.
        uint32Properties_.configAccessor(setter, "p_req", [](uint32_t&) { return 0; }, true);
        floatProperties_.configAccessor(setter, "p_float", [this](float& v) { return f_ = v, 0; }, false);
        floatProperties_.configAccessor(getter, "p_float", [this](float& v) { return v = f_, 0; }, false);
        uint64Properties_.configAccessor(setter, "p_u64", [this](uint64_t& v) { return u64_ = v, 0; }, false);
        uint64Properties_.configAccessor(getter, "p_u64", [this](uint64_t& v) { return v = u64_, 0; }, false);
        doubleProperties_.configAccessor(setter, "p_double", [this](double& v) { return d_ = v, 0; }, false);
        // The indexed accessors use vector::at, so an index outside 0..3 throws std::out_of_range.
        intProperties_.configAccessor(
            setter, "p_arr", [this](int i, int32_t& v) { return arr_.at(static_cast<size_t>(i)) = v, 0; }, false);
        intProperties_.configAccessor(
            getter, "p_arr", [this](int i, int32_t& v) { return v = arr_.at(static_cast<size_t>(i)), 0; }, false);
        uint32Properties_.configAccessor(
            setter, "p_uarr", [this](int i, uint32_t& v) { return uarr_.at(static_cast<size_t>(i)) = v, 0; },
            false);
        uint32Properties_.configAccessor(
            getter, "p_uarr", [this](int i, uint32_t& v) { return v = uarr_.at(static_cast<size_t>(i)), 0; },
            false);
        // Shapes 1x3x1080x1920 in and 1x3x540x960 out. The shape accessors return pointers into
        // these vectors.
        nybaseShape in = {4, {1, 3, 1080, 1920}};
        nybaseShape out = {4, {1, 3, 540, 960}};
        inputShapes_.push_back(in);
        outputShapes_.push_back(out);
    }

    const char* name() override { return "ProbeOp"; }
    int typeId() override { return 4242; }
    // Read on every call, so a test can retype the op by writing opTypeKey_.
    nyopOpType opType() override { return static_cast<nyopOpType>(opTypeKey_); }
    uint32_t inputCount() override { return 1; }
    uint32_t outputCount() override { return 2; }
    // Counts its calls. When valid_ is false it returns an empty list and leaves opConfigArray_
    // alone; otherwise it overwrites opConfigArray_ with fakeAddresses_.
    std::vector<uint64_t> getConfigAddressList() override {
        ++listCalls_;
        if (!valid_) {
            return {};
        }
        opConfigArray_ = fakeAddresses_;
        return opConfigArray_;
    }
    // One entry: record_ and its 10-byte size.
    void initConfigSizeList() override {
        opCfgSizeList_.clear();
        opCfgSizeList_.emplace_back(&record_, sizeof record_);
    }
    // Only index 0 is valid; any other index gives 0xFFFFFFFF.
    uint32_t inputSize(int i) override { return i == 0 ? 3110400u : 0xFFFFFFFFu; }
    // Indices 0 and 1 give 777600 and 777601, so the index shows in the result.
    uint32_t outputSize(int i) override { return (i == 0 || i == 1) ? 777600u + static_cast<uint32_t>(i) : 0xFFFFFFFFu; }
    // Indices other than 0 give nullptr.
    nybaseShape* inputShape(int i) override { return i == 0 ? &inputShapes_[0] : nullptr; }
    nybaseShape* outputShape(int i) override { return i == 0 ? &outputShapes_[0] : nullptr; }
    uint8_t isRunModelInput() override { return 1; }

    int opTypeKey_ = kProbeKey;
    bool valid_ = true;
    int listCalls_ = 0;
    // The 0 in the middle is an entry the config_address getter refuses.
    std::vector<uint64_t> fakeAddresses_ = {0x1000, 0, 0x2000};
    uint8_t u8_ = 0;
    int32_t int_ = 0;
    uint16_t u16_ = 0;
    uint32_t u32_ = 0;
    float f_ = 0;
    uint64_t u64_ = 0;
    double d_ = 0;
    std::vector<int32_t> arr_ = std::vector<int32_t>(4, 0);
    std::vector<uint32_t> uarr_ = std::vector<uint32_t>(4, 0);
    uint8_t record_[10] = {};
};

// A probe op made through the C API for each test.
class ProbeTest : public LogTest {
protected:
    // The probe is created through the C API so the library's handle path is used, then unwrapped.
    // The dynamic_cast yields null if the factory built another type.
    void SetUp() override {
        LogTest::SetUp();
        ASSERT_EQ(0u, nyopCreateOp(static_cast<nyopOpType>(kProbeKey), &op_));
        probe_ = dynamic_cast<ProbeOp*>(op_->ptr_);
        ASSERT_NE(nullptr, probe_);
    }
    // Destroying the handle must succeed; this is checked before the base teardown runs.
    void TearDown() override {
        EXPECT_EQ(0u, nyopDestroyOp(op_));
        LogTest::TearDown();
    }
    nyopOp* op_ = nullptr;
    ProbeOp* probe_ = nullptr;
};

}  // namespace nyoptest
