// The simulated card's device thread and the runtime's delivery on it, each
// of their allocations failing once: the run it falls in fails through its
// report with a status (or is not touched at all), every input is reported
// once, synchronisations answer in time and the next run works.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "nys_alloc_fail.h"
#include "nys_runtime_support.h"
#include "stream_test_support.h"

namespace nys_test {
namespace {

constexpr uint32_t kRoundInputs = 8;
constexpr uint32_t kRoundBatch = 2;

// What the report callback saw of one input from one op. The callback runs
// on the card's thread, whose allocations the sweeps count and fail: it
// allocates nothing, it only notes.
struct ReportSeen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> errorCode{0};
    std::atomic<uint32_t> isStreamEnd{0};
    std::atomic<nybaseDataset> output{nullptr};

    void clear() {
        calls = 0;
        errorCode = 0;
        isStreamEnd = 0;
        output = nullptr;
    }
};

struct RoundSink {
    nyopOp* endOp = nullptr;  // the run-model op, the graph's leaf
    std::array<nybaseDataset, kRoundInputs> inputs{};
    // Each input's reports of the run-model op and of the fused op before it
    // (a failure of it; each of its runs where it reports too).
    std::array<ReportSeen, kRoundInputs> end, inner;
    std::atomic<int> strangers{0};  // reports of an input not of the round
    // Armed on the card's thread at the report of input `armAt` (the
    // recycle's row): the point, or null.
    std::atomic<const nys_alloc::Point*> armPoint{nullptr};
    size_t armAt = 0;

    void clear(nyopOp* leaf, const std::vector<nybaseDataset>& fed) {
        endOp = leaf;
        for (size_t i = 0; i < kRoundInputs; ++i) {
            inputs[i] = i < fed.size() ? fed[i] : nullptr;
            end[i].clear();
            inner[i].clear();
        }
        strangers = 0;
    }

    static void callback(nyopOp* op, nybaseDataset input, nybaseDataset output, nyrtCallbackStatus* status,
                         void* user) {
        auto* self = static_cast<RoundSink*>(user);
        size_t i = 0;
        while (i < kRoundInputs && (self->inputs[i] == nullptr || self->inputs[i] != input)) ++i;
        if (i == kRoundInputs) {
            ++self->strangers;
            return;
        }
        ReportSeen& s = op == self->endOp ? self->end[i] : self->inner[i];
        s.errorCode = status->errorCode;
        s.isStreamEnd = status->isStreamEnd;
        s.output = output;
        ++s.calls;
        const nys_alloc::Point* point = self->armPoint.load();
        if (point != nullptr && i == self->armAt) {
            self->armPoint = nullptr;
            point->arm();
        }
    }
};

class DeviceThread : public StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        // What the card and the base runtime keep for tests (the call
        // journal, run snapshots, captured log records) would add
        // allocations of their own to every point: off, as in a program.
        nysim::setJournalEnabled(false);
        nysim::setSnapshotsEnabled(false);
        nysim::captureLogs(false);
        // The fused op's kernel (a copy of the image, the rest zero),
        // allocating nothing of the test's own on the card's thread.
        nysim::setKernel(kFusedTypeId, [](const nysim::KernelCall& call) -> uint32_t {
            for (uint32_t loop = 0; loop < call.loopCount; ++loop) {
                for (uint32_t b = 0; b < call.batchSize; ++b) {
                    const std::vector<uint64_t> in = call.inputs(loop, b), out = call.outputs(loop, b);
                    if (in.empty() || out.empty()) return NYDEV_ERR_BAD_ARGUMENT;
                    std::array<uint8_t, kFusedBytes> bytes{};
                    if (!nysim::readDevice(call.device, in[0], bytes.data(), kInBytes) ||
                        !nysim::writeDevice(call.device, out[0], bytes.data(), bytes.size())) {
                        return NYDEV_ERR_BAD_ADDRESS;
                    }
                }
            }
            return NYDEV_OK;
        });
        p_ = &pipeline(kRoundBatch, false, false);
        ASSERT_NE(p_->stream, nullptr);
        ASSERT_EQ(nyrtSubscribeStreamReport(p_->stream, RoundSink::callback, &sink_), 0u);
        ins_ = inputs(*p_, kRoundInputs);
        for (Input* in : ins_) expected_.push_back(expectedOutput(in->bytes));
    }

    // Zeroes the output buffers of `ins`: a success reported for an output
    // the card did not write shows.
    void blankOutputs(const std::vector<Input*>& ins) {
        for (Input* in : ins) {
            nybaseDataBuffer buffer = nullptr;
            nybaseDataHandle address = nullptr;
            ASSERT_EQ(nybaseGetDatasetBuffer(in->out, 0, &buffer), 0u);
            ASSERT_EQ(nybaseGetDataBufferAddr(buffer, &address), 0u);
            std::vector<uint8_t> zeros(kOutBytes, 0);
            ASSERT_EQ(nybaseMemcpy(zeros.data(), address, kOutBytes, nybaseCT_COPY_TO_DEVICE), 0u);
        }
    }

    // The first `count` inputs through the stream, asynchronously, and a
    // synchronisation; `point` armed before the first input (`onCard`
    // false) or in the callback of the report of input `sink_.armAt`.
    // Checks what every call and report answered; the outcome of the point.
    nys_alloc::Outcome round(const nys_alloc::Point& point, uint32_t count, bool onCard) {
        return round(point, count, onCard, *p_, p_->stream);
    }
    nys_alloc::Outcome round(const nys_alloc::Point& point, uint32_t count, bool onCard, const Pipeline& p,
                             nyrtStream* stream) {
        const std::vector<Input*> ins(ins_.begin(), ins_.begin() + count);
        std::vector<nybaseDataset> fed;
        for (Input* in : ins) fed.push_back(in->in);
        sink_.clear(p.runModel, fed);
        blankOutputs(ins);
        if (onCard) {
            sink_.armPoint = &point;
        } else {
            point.arm();
        }
        std::vector<nyrtErr> codes;
        for (Input* in : ins) codes.push_back(nyrtRunStreamAsync(stream, in->in, in->out));
        nyrtErr synced = 1;
        missedWakeUpFails([&] { synced = syncStream(stream); });
        if (onCard && sink_.armPoint.exchange(nullptr) != nullptr) ADD_FAILURE() << "no report armed the point";
        const nys_alloc::Outcome outcome = nys_alloc::disarm();

        // The submissions ran on this thread, which never fails.
        EXPECT_EQ(codes, batchPattern(count, kRoundBatch));
        EXPECT_EQ(synced, 0u) << "the stream's synchronisation (every input was reported, or not?)";
        EXPECT_EQ(sink_.strangers.load(), 0);
        uint32_t failedInputs = 0;
        for (uint32_t i = 0; i < count; ++i) {
            SCOPED_TRACE("input " + std::to_string(i));
            const ReportSeen& end = sink_.end[i];
            const ReportSeen& inner = sink_.inner[i];
            EXPECT_LE(end.calls.load(), 1) << "reports of the run-model op";
            EXPECT_LE(inner.calls.load(), 1) << "reports of the fused op";
            bool failed = false;
            if (inner.calls.load() != 0) {
                if (inner.errorCode.load() == 0) {
                    EXPECT_NE(inner.output.load(), nullptr) << "a success with no output dataset";
                } else {
                    failed = true;
                    EXPECT_EQ(inner.errorCode.load(), static_cast<uint32_t>(nybaseER_OUT_OF_MEMORY));
                }
                EXPECT_EQ(inner.isStreamEnd.load(), 0u);
            }
            if (end.calls.load() == 0) {
                // The run ended at the fused op, which reported it.
                EXPECT_TRUE(inner.calls.load() == 1 && inner.errorCode.load() != 0) << "an input never reported";
            } else if (end.errorCode.load() == 0) {
                // A success: the end's report, with the output the card wrote.
                EXPECT_EQ(end.isStreamEnd.load(), 1u);
                EXPECT_NE(end.output.load(), nullptr);
                const std::vector<std::vector<uint8_t>> bytes = datasetBytes(ins[i]->out);
                EXPECT_TRUE(bytes.size() == 1 && bytes[0] == expected_[i]) << "a success for an output not written";
            } else {
                failed = true;
                EXPECT_EQ(end.errorCode.load(), static_cast<uint32_t>(nybaseER_OUT_OF_MEMORY));
            }
            if (failed) {
                ++failedInputs;
                EXPECT_TRUE(outcome.failed) << "a failure with no allocation failing";
            }
            // A leaf's report lists the caller's buffers; any other's,
            // buffers made for it.
            if (end.output.load() != nullptr) nybaseDestroyDataset(end.output.load());
            if (inner.output.load() != nullptr) nybaseDestroyDatasetAll(inner.output.load());
        }
        // One allocation fails one run at most.
        EXPECT_LE(failedInputs, kRoundBatch);
        return outcome;
    }

    // The next run of the stream, nothing failing: every input reported
    // with its output; a second synchronisation answers at once. (Not
    // after a failed round: the sweep ends there.)
    void nextRunWorks(const Pipeline& p, nyrtStream* stream) {
        if (HasFailure()) return;
        SCOPED_TRACE("the next run");
        const nys_alloc::Outcome outcome =
            round(nys_alloc::Point{0, nys_alloc::Threads::others}, kRoundBatch, false, p, stream);
        for (uint32_t i = 0; i < kRoundBatch; ++i) {
            EXPECT_EQ(sink_.end[i].errorCode.load(), 0u) << "input " << i;
            EXPECT_EQ(sink_.inner[i].errorCode.load(), 0u) << "input " << i;
        }
        missedWakeUpFails([&] { EXPECT_EQ(syncStream(stream), 0u); });
    }

    Pipeline* p_ = nullptr;
    std::vector<Input*> ins_;
    std::vector<std::vector<uint8_t>> expected_;
    RoundSink sink_;
};

// Every allocation of the card's thread (the card's check, kernels and
// reports, the runtime's delivery and recycle, the base runtime under them)
// during eight inputs of a pipeline in batches of two; and again with the
// fused op reporting too (the delivery makes the datasets of its outputs).
TEST_F(DeviceThread, CardThreadDuringRuns) {
    nys_alloc::sweep("the card's thread during runs", nys_alloc::Threads::others, 1,
                     [&](const nys_alloc::Point& point) {
                         const nys_alloc::Outcome outcome = round(point, kRoundInputs, false);
                         nextRunWorks(*p_, p_->stream);
                         return outcome;
                     });
    Pipeline& reporting = pipeline(kRoundBatch, false, true);
    ASSERT_EQ(nyrtSubscribeStreamReport(reporting.stream, RoundSink::callback, &sink_), 0u);
    nys_alloc::sweep("the card's thread during runs, the fused op reporting", nys_alloc::Threads::others, 1,
                     [&](const nys_alloc::Point& point) {
                         const nys_alloc::Outcome outcome =
                             round(point, kRoundInputs, false, reporting, reporting.stream);
                         nextRunWorks(reporting, reporting.stream);
                         return outcome;
                     });
}

// Every allocation of the card's thread from the first report of a new
// stream's first batch on: the rest of its delivery and its recycle (the
// first batch a stream parks for its next submission to free).
TEST_F(DeviceThread, RecycleOnTheDeliveryThread) {
    sink_.armAt = 0;
    nys_alloc::sweep("the recycle on the delivery thread", nys_alloc::Threads::caller, 1,
                     [&](const nys_alloc::Point& point) {
                         nyrtStream* stream = sharedStream(*p_, nullptr);
                         EXPECT_EQ(nyrtSubscribeStreamReport(stream, RoundSink::callback, &sink_), 0u);
                         const nys_alloc::Outcome outcome = round(point, kRoundBatch, true, *p_, stream);
                         nextRunWorks(*p_, stream);
                         destroyShared(stream);
                         return outcome;
                     });
}

}  // namespace
}  // namespace nys_test
