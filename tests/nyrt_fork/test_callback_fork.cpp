// A report callback that forks and returns in the child: the runtime sends
// the child's only thread straight back to the card, which ends it, and the
// child ends with status 0. Nothing of the delivery goes on there: no other
// subscriber, no other input, none of the batch's bookkeeping, whose stream
// lock a submission of the parent holds at the fork.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "nys_fork_support.h"
#include "stream_test_support.h"

namespace {

// The next complete batch of a stream over a dynamic model is held in the
// stall while it is built, which it is under the stream's lock (the build
// asks for NYSTREAM_PIPELINE, whether to print the batch).
std::atomic<bool> gStallBatchBuild{false};

}  // namespace

// Every getenv of the program comes here and goes on to the C library's own.
extern "C" char* getenv(const char* name) noexcept {
    using Real = char* (*)(const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getenv"));
    if (std::strcmp(name, "NYSTREAM_PIPELINE") == 0 && gStallBatchBuild.exchange(false)) {
        nys_test::ForkStall::instance().hold();
    }
    return real(name);
}

namespace {

const pid_t gParent = getpid();

}  // namespace

// A child forked in a callback ends through exit() on the card's thread,
// without the parent's other threads: what only their stacks referenced
// would read as leaked there.
extern "C" int __lsan_is_turned_off() { return getpid() != gParent ? 1 : 0; }

namespace {

using namespace nys_test;

// The status of a child in which a delivery of the parent went on.
constexpr int kDeliveredInTheChild = 3;

// ThreadSanitizer cannot run exit handlers on a thread whose end it has seen
// (the card's thread, the last one of the child, ends the child through
// exit(0)): there the child's first exit handler ends it, with that status.
// Elsewhere the child runs all of them.
#if defined(__SANITIZE_THREAD__)
constexpr bool kExitHandlersEndTheChild = true;
#else
constexpr bool kExitHandlersEndTheChild = false;
#endif

// A subscriber that counts its calls in the parent and ends any child it is
// called in (a delivery that went on there); it may release the report's
// dataset and fork at one of its calls, returning in the child.
struct Subscriber {
    nyopOp* leaf = nullptr;  // the op whose reports list the caller's buffers
    bool releases = false;   // releases each report's dataset
    int forkAt = 0;          // the call (from 1) at which it forks; 0: never
    std::atomic<int> calls{0};
    std::atomic<pid_t> child{0};

    static void callback(nyopOp* op, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
        auto* self = static_cast<Subscriber*>(user);
        if (getpid() != gParent) _exit(kDeliveredInTheChild);
        if (self->releases && output != nullptr) {
            if (op == self->leaf) {
                nybaseDestroyDataset(output);
            } else {
                nybaseDestroyDatasetAll(output);
            }
        }
        if (++self->calls != self->forkAt) return;
        const pid_t pid = fork();
        if (pid == 0) {
            if (kExitHandlersEndTheChild) std::atexit([] { _exit(0); });
            return;  // back to the runtime, in the child
        }
        self->child = pid;
    }
};

class StreamFork : public StreamTest {};

TEST_F(StreamFork, ACallbackThatForksSendsTheChildBackToTheCard) {
    constexpr int kRounds = 3;
    const struct {
        const char* what;  // what the child's delivery would do next
        uint32_t cache;
        bool secondSubscriber;
        bool reportFused;  // the fork is then in the fused op's report, not the batch's last
    } cases[] = {
        {"the batch's bookkeeping under the stream lock", 1, false, false},
        {"the other subscriber", 1, true, false},
        {"the report's other input", 2, false, false},
        {"the card's next op", 1, true, true},
    };
    dynamicModels = true;  // its batches are built under the stream lock
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Pipeline& p = pipeline(c.cache, false, c.reportFused);
            Subscriber forking, other;
            forking.leaf = other.leaf = p.runModel;
            forking.releases = true;
            forking.forkAt = 1;
            ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, Subscriber::callback, &forking), 0u);
            if (c.secondSubscriber) {
                ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, Subscriber::callback, &other), 0u);
            }
            const std::vector<Input*> ins = inputs(p, 2 * c.cache);
            const std::vector<Input*> first(ins.begin(), ins.begin() + c.cache);
            const std::vector<Input*> second(ins.begin() + c.cache, ins.end());

            // The first batch waits for its first report; a submission of
            // the second holds the stream lock, in the stall, when the
            // report's callback forks.
            nysim::holdReports(0, true);
            EXPECT_EQ(submit(p, first, true), batchPattern(c.cache, c.cache));
            ForkStall& stall = ForkStall::instance();
            stall.reset();
            gStallBatchBuild = true;
            std::vector<nyrtErr> codes;
            std::thread submitter([&] {
                nybaseSetDevice(0);
                codes = submit(p, second, true);
            });
            const bool held = stall.waitHeld();
            nysim::holdReports(0, false);
            eventually([&forking] { return forking.child.load() != 0; });  // checked below
            stall.open();
            submitter.join();
            gStallBatchBuild = false;

            EXPECT_TRUE(held);
            EXPECT_EQ(codes, batchPattern(c.cache, c.cache));
            EXPECT_EQ(syncStream(p.stream), 0u);
            ASSERT_GT(forking.child.load(), 0);
            EXPECT_EQ(childExitStatus(forking.child.load()), 0);
            // The parent's deliveries went on: every report reached every
            // subscriber for every input.
            const int calls = static_cast<int>(2 * c.cache * (c.reportFused ? 2 : 1));
            EXPECT_EQ(forking.calls.load(), calls);
            EXPECT_EQ(other.calls.load(), c.secondSubscriber ? calls : 0);
            releaseAll();
        }
    }
}

}  // namespace
