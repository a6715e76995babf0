// The device synchroniser on streams that only answer synchronize(): one
// time budget for all of them, the first time-out ends the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device_synchronizer.h"
#include "nys_runtime_support.h"
#include "nys_test_support.h"
#include "nys_wait_support.h"
#include "stream/op_stream_interface.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

// A stream whose synchronisation takes `takesMs`: 301052 when that is more
// than it was given, unless it overruns (takes its time and answers 0).
class TimedStream : public rt::IOpStream {
public:
    TimedStream(uint32_t device, uint32_t takesMs, bool overruns = false)
        : device_(device), takesMs_(takesMs), overruns_(overruns) {}
    uint32_t given = 0;
    bool waiting = false, synchronized = false;

    nyrtErr synchronize(uint32_t timeout) override {
        given = timeout;
        synchronized = true;
        waiting = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(overruns_ ? takesMs_ : std::min(timeout, takesMs_)));
        return !overruns_ && takesMs_ > timeout ? 301052u : 0u;
    }
    void setWaitingState() override { waiting = true; }
    void leaveWaitingState() override { waiting = false; }
    bool hold() override {
        if (closed) return false;
        ++holds;
        return true;
    }
    bool letGo(bool) override {
        --holds;
        return false;
    }
    bool close(bool) override { return closed = true; }
    void waitUntilFree() override {}
    int holds = 0;
    bool closed = false;
    uint32_t deviceId() override { return device_; }

    nyrtErr registerOpGetOutput(nyopOp*) override { return 0; }
    nyrtErr run(nybaseDataset, nybaseDataset, uint32_t) override { return 0; }
    nyrtErr runAsync(nybaseDataset, nybaseDataset) override { return 0; }
    uint32_t id() override { return 0; }
    bool isBuilt() override { return true; }
    rt::OpDirectedGraph* bindingGraph() override { return nullptr; }
    bool build() override { return true; }
    std::vector<uint32_t> getInstanceInputIds(uint32_t) override { return {}; }
    void recycleInstructionMemory(uint32_t) override {}
    void release() override {}
    nyrtErr requestOutputDataset(nybaseDataset*) override { return 0; }
    rt::IRunStreamInstruction* getRunstreamInstruction(uint32_t) override { return nullptr; }
    rt::StreamDataset* getDatasets(uint64_t) override { return nullptr; }
    bool isLeafNode(uint32_t) override { return false; }
    nybaseDataset getLeafNodeDataset(uint32_t, nybaseDataset) override { return nullptr; }
    uint32_t endOpUid() override { return 0; }
    bool callbackCount() override { return true; }
    bool isCompleted() override { return true; }
    void getCacheNumber(uint32_t& num) override { num = 1; }
    bool checkBusy(bool) override { return false; }
    bool setBusy(bool) override { return true; }
    bool isDeliveringThread() override { return false; }
    uintptr_t graphKey() override { return 0; }
    bool ownsGraphDevice() override { return false; }
    void setOwnsGraphDevice(bool) override {}
    void endLoans() override {}

private:
    uint32_t device_, takesMs_;
    bool overruns_;
};

class DeviceSynchronizerTest : public CardTest {};

TEST_F(DeviceSynchronizerTest, OneBudgetForEveryStream) {
    rt::DeviceSynchronizer sync(2);
    TimedStream other(1, 0);
    EXPECT_FALSE(sync.addStream(&other));
    EXPECT_EQ(sync.synchronize(0), 0u);  // no streams

    // Each stream is given what is left of the budget: the first at most
    // the whole of it, the second at most the budget less the first one's
    // 150 ms; each at least the budget less the whole call's time (however
    // slowly the machine ran it: a millisecond may go by before the first).
    TimedStream a(2, 150), b(2, 150);
    EXPECT_TRUE(sync.addStream(&a));
    EXPECT_TRUE(sync.addStream(&b));
    EXPECT_TRUE(sync.addStream(&a));  // once
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(sync.synchronize(kPatienceMs), 0u);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    TimedStream& first = &a < &b ? a : b;
    TimedStream& second = &a < &b ? b : a;
    EXPECT_LE(first.given, kPatienceMs);
    EXPECT_GE(int64_t{first.given}, int64_t{kPatienceMs} - took.count() - 1);
    EXPECT_LE(second.given, kPatienceMs - 150);
    EXPECT_GE(int64_t{second.given}, int64_t{kPatienceMs} - took.count() - 1);

    sync.removedStream(&a);
    sync.removedStream(&b);

    // A spent budget leaves 0 for the next stream, not a wrapped time.
    TimedStream overrun(2, 150, true), next(2, 0);
    ASSERT_TRUE(sync.addStream(&overrun) && sync.addStream(&next));
    if (&next < &overrun) sync.removedStream(&next);  // only the order overrun, next shows it
    EXPECT_EQ(sync.synchronize(100), 0u);
    if (next.synchronized) {
        EXPECT_EQ(next.given, 0u);
    }
    sync.removedStream(&overrun);
    sync.removedStream(&next);

    // The first time-out ends the walk; every stream leaves the waiting
    // state all the same, and every hold taken is let go.
    TimedStream s1(2, 400), s2(2, 400);
    ASSERT_TRUE(sync.addStream(&s1) && sync.addStream(&s2));
    nysim::clearLogs();
    EXPECT_EQ(sync.synchronize(100), 301053u);
    EXPECT_NE(s1.synchronized, s2.synchronized);
    EXPECT_FALSE(s1.waiting || s2.waiting);
    EXPECT_EQ(s1.holds + s2.holds, 0);
    EXPECT_EQ(rtLogs(nybaseLL_INFO), std::vector<std::string>{"Timeout occured when waiting for device completion."});
    sync.removedStream(&s1);
    sync.removedStream(&s2);

    // A stream that is closing is not held and not waited for.
    TimedStream gone(2, 400), staying(2, 0);
    ASSERT_TRUE(sync.addStream(&gone) && sync.addStream(&staying));
    gone.close(false);
    EXPECT_EQ(sync.synchronize(100), 0u);
    EXPECT_FALSE(gone.synchronized);
    EXPECT_TRUE(staying.synchronized);
    sync.removedStream(&gone);
    sync.removedStream(&staying);
}

}  // namespace
