// A report callback that forks and returns in the child: the runtime sends
// the child's only thread straight back to the card, which ends it, and the
// child ends with status 0. Nothing of the delivery goes on there: no other
// subscriber, no other input, none of the batch's bookkeeping, whose stream
// lock a submission of the parent holds at the fork.
//
// A child's destroy of a stream the parent made, whatever a thread of the
// parent was doing with it at the fork, answers 0 at once and touches
// nothing of the parent's; so do its frees of device memory the parent made
// while a thread of the parent feeds a stream.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "nys_fork_frees.h"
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

// What a forked child's clean-up of a pipeline answers: the stream's
// destroy, a second destroy, the graph's destroy.
std::vector<uint32_t> cleanUpInChild(nyrtStream* stream, nyrtOpGraph* graph) {
    return {nyrtDestroyOpStream(stream), nyrtDestroyOpStream(stream), nyrtDestroyOpGraph(graph)};
}

// A subscriber whose first call waits until released (bounded), or, with
// `forks`, forks once the test's thread waits (`mainWaits`) and cleans the
// pipeline up in the child. Every other thread of the parent waits at each
// fork: a thread inside an allocation then would leave AddressSanitizer's
// allocator locked in the child.
struct Holder {
    nyrtStream* stream = nullptr;
    nyrtOpGraph* graph = nullptr;
    bool forks = false;
    ChildAnswers* answers = nullptr;
    std::atomic<bool> inside{false};
    std::atomic<bool> released{false};
    std::atomic<bool> mainWaits{false};
    std::atomic<pid_t> child{0};

    static void callback(nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
        auto* self = static_cast<Holder*>(user);
        if (output != nullptr) nybaseDestroyDataset(output);  // the leaf's report: the caller's buffers
        if (self->inside.exchange(true)) return;
        if (self->forks) {
            eventually([self] { return self->mainWaits.load(); });
            const pid_t pid = fork();
            if (pid == 0) {
                self->answers->tell(cleanUpInChild(self->stream, self->graph));
                _exit(0);
            }
            self->child = pid;
            return;
        }
        eventually([self] { return self->released.load(); });
    }
};

TEST_F(StreamFork, AChildForgetsAStreamWhateverTheParentsThreadsDoWithIt) {
    const std::vector<uint32_t> forgotten = {0u, 301002u, 0u};
    enum class Hold { deliveryInProgress, synchronisationWaits, submissionInTheStreamLock, callbackForks };
    const struct {
        const char* what;
        Hold hold;
    } rows[] = {
        {"a report callback runs", Hold::deliveryInProgress},
        {"another thread synchronises the stream", Hold::synchronisationWaits},
        {"another thread's submission holds the stream lock", Hold::submissionInTheStreamLock},
        {"the report callback forks", Hold::callbackForks},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        dynamicModels = row.hold == Hold::submissionInTheStreamLock;  // its batches are built under the stream lock
        Pipeline& p = pipeline(1, false, false);
        Holder holder;
        ChildAnswers answers;
        holder.stream = p.stream;
        holder.graph = p.graph;
        holder.forks = row.hold == Hold::callbackForks;
        holder.answers = &answers;
        holder.released = row.hold != Hold::deliveryInProgress;
        ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, Holder::callback, &holder), 0u);
        const std::vector<Input*> ins = inputs(p, 1);
        const auto child = [&] {
            answers.tell(cleanUpInChild(p.stream, p.graph));
            return 0;
        };
        pid_t pid = -1;
        std::vector<nyrtErr> codes;
        std::atomic<nyrtErr> synchronised{~0u};
        std::thread other;
        switch (row.hold) {
            case Hold::deliveryInProgress:
            case Hold::callbackForks:
                codes = submit(p, ins, true);
                holder.mainWaits = true;
                eventually([&] { return holder.inside.load(); });
                if (row.hold == Hold::callbackForks) {
                    eventually([&] { return holder.child.load() != 0; });
                    pid = holder.child;
                } else if ((pid = fork()) == 0) {
                    _exit(child());
                }
                holder.released = true;
                break;
            case Hold::synchronisationWaits:
                nysim::holdReports(0, true);
                codes = submit(p, ins, true);
                other = std::thread([&] { synchronised = nyrtSynchronizeStream(p.stream, kPatienceMs); });
                EXPECT_TRUE(eventually([] { return nysim::eventWaiters() == 1 && nysim::reportAtGate(0); }));
                if ((pid = fork()) == 0) _exit(child());
                nysim::holdReports(0, false);
                other.join();
                EXPECT_EQ(synchronised.load(), 0u);
                break;
            case Hold::submissionInTheStreamLock: {
                gStallBatchBuild = true;
                const ForkStall::Forked forked =
                    ForkStall::instance().forkWhileHeld([&] { codes = submit(p, ins, true); }, child);
                gStallBatchBuild = false;
                EXPECT_TRUE(forked.held);
                pid = forked.pid;
                break;
            }
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(childExitStatus(pid), 0);
        EXPECT_EQ(answers.heard(), forgotten);
        // The parent goes on: its stream reports its input and goes as usual.
        EXPECT_EQ(codes, batchPattern(1, 1));
        EXPECT_EQ(syncStream(p.stream), 0u);
        releaseAll();
    }
}

// A thread feeds a stream, input after input (a run, then a synchronisation
// that waits for its report), while this thread forks again and again: each
// child's frees of device memory the parent made answer at once, whatever
// the stream's work held on the card at the fork (an input's copies, the
// device thread's run check and kernel steps, a report's look-up). Each
// device lock is held longer at each take, so that most forks meet the
// feeding inside one (counted; about one in thirty without the longer hold).
TEST_F(StreamFork, FreesWhileAThreadFeedsAStream) {
    constexpr int kForks = 60;
    constexpr uint64_t kHoldUs = 500;
    Pipeline& p = pipeline(1, true, false);
    Input* const in = inputs(p, 1)[0];
    std::atomic<bool> stop{false};
    std::atomic<int> fed{0};
    std::thread feeding([&] {
        ASSERT_EQ(nybaseSetDevice(0), 0u);
        while (!stop) {
            ASSERT_EQ(nyrtRunStreamAsync(p.stream, in->in, in->out), 0u);
            ASSERT_EQ(nyrtSynchronizeStream(p.stream, kPatienceMs), 0u);
            ++fed;
        }
    });
    EXPECT_TRUE(eventually([&] { return fed > 0; }));
    const uint64_t met = forkAndFreeRepeatedly(kForks, kHoldUs);
    stop = true;
    feeding.join();
    RecordProperty("forks_met_the_feeding_inside_a_device_lock", std::to_string(met));
}

}  // namespace
