// async_support.h - a card fixture for the device-thread tests: instruction
// blocks built from op tables and a collector of output-callback reports.
#pragma once

#include <gtest/gtest.h>

#include <nydevrt.h>
#include <nysim/nysim.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devrt_fixture.h"
#include "nys_wait_support.h"

namespace async_test {

using devrt_test::kArgMark;
using devrt_test::kInsnMark;
using devrt_test::put;
constexpr uint32_t kImageKernel = 21;

// One op of a block: its instruction fields and argument array.
struct Op {
    uint32_t uid = 0;
    uint32_t flag = 1;
    uint32_t typeId = kImageKernel;
    uint32_t loops = 1, batch = 1, configs = 0, inputs = 1, outputs = 1;
    std::vector<uint64_t> entries;  // the argument array's addresses
};

// What one report carried, and the thread it came on.
struct Report {
    get_desc_t desc;
    std::thread::id thread;
};

// Collects the reports of an output callback.
class Reports {
public:
    static int callback(uint32_t dev, get_desc_t* desc, void* arg) {
        auto* self = static_cast<Reports*>(arg);
        if (self->onReport) self->onReport(dev, *desc);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->reports_.push_back(Report{*desc, std::this_thread::get_id()});
        }
        self->cv_.notify_all();
        return 0;
    }
    // Waits until `n` reports came (true) or kPatience passed. A wait that
    // slept to its time-out still finds the reports that came meanwhile, so
    // one that took the wake bound fails the test (nys_test::MissedWakeUp).
    bool waitFor(size_t n) {
        return nys_test::timely("the wait for report " + std::to_string(n), [&] {
            std::unique_lock<std::mutex> lock(mutex_);
            return cv_.wait_for(lock, nys_test::kPatience, [&] { return reports_.size() >= n; });
        });
    }
    std::vector<Report> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_.size();
    }
    // Set before the callback is registered.
    std::function<void(uint32_t, const get_desc_t&)> onReport;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
};

class AsyncTest : public devrt_test::DevrtTest {
protected:
    // Collectors of the tests; TearDown's reset drains the device threads
    // before they go.
    Reports reports, others;

    static void createStream(uint32_t dev, uint32_t id) {
        create_stream_t s{id, 0, 0};
        ASSERT_EQ(nydevrt_create_stream(dev, &s), 0);
    }
    static void listen(uint32_t dev, Reports& reports) {
        get_output_register reg{dev, &reports, &Reports::callback};
        ASSERT_EQ(nydevrt_get_output_register(dev, &reg), 0);
    }
    // A simple image op on fresh shared buffers.
    static Op imageOp(uint32_t uid, uint32_t flag = 1, uint32_t dev = 0) {
        Op op;
        op.uid = uid;
        op.flag = flag;
        op.entries = {share(64, dev), share(64, dev)};
        return op;
    }
    // The instruction block of `ops` for stream `streamId`; the END mask goes
    // on the last uid unless `endMask` is false.
    static uint64_t block(const std::vector<Op>& ops, uint32_t streamId, uint32_t dev = 0, bool endMask = true) {
        std::vector<uint8_t> insns(64 * ops.size());
        for (size_t i = 0; i < ops.size(); ++i) {
            const Op& op = ops[i];
            std::vector<uint8_t> args(24 + 8 * op.entries.size());
            put<uint32_t>(args, 0, kArgMark);
            put<uint32_t>(args, 4, op.loops);
            put<uint32_t>(args, 8, op.batch);
            put<uint32_t>(args, 12, op.configs);
            put<uint32_t>(args, 16, op.inputs);
            put<uint32_t>(args, 20, op.outputs);
            for (size_t k = 0; k < op.entries.size(); ++k) put<uint64_t>(args, 24 + 8 * k, op.entries[k]);
            const size_t at = 64 * i;
            put<uint32_t>(insns, at + 0, kInsnMark);
            put<uint32_t>(insns, at + 4, streamId);
            put<uint32_t>(insns, at + 12, op.uid | (endMask && i + 1 == ops.size() ? NYDEVRT_END_MASK : 0u));
            put<uint32_t>(insns, at + 16, op.typeId);
            put<uint64_t>(insns, at + 28, upload(args, dev));
            put<uint32_t>(insns, at + 44, op.flag);
            put<uint32_t>(insns, at + 48, static_cast<uint32_t>(ops.size()));
        }
        return upload(insns, dev);
    }
    static int start(uint32_t dev, uint32_t streamId, uint32_t dataId, uint64_t address) {
        run_stream_t run{};
        run.dev = dev;
        run.stream_id = streamId;
        run.data_id = dataId;
        run.stream_addr = static_cast<uint32_t>(address);
        return nydevrt_run_stream(dev, &run);
    }
};

}  // namespace async_test
