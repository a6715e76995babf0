// sim_device.cpp - how the simulated card runs instruction blocks: the
// synchronous run on the caller's thread, one device thread per device for
// started blocks, their reports through the output callback, the kernels,
// and the test controls of all of it.
//
// Locks, in the only order in which they nest: a device's run lock (one op
// or one synchronous run at a time per device), the card's locks (see Card:
// the device's own lock first), a device's worker mutex. No lock is held
// while the output callback runs. Devices share no lock on the way of a run
// (the card's `control` only while a test installed a kernel or a kernel
// fault).
#include <nysim/nysim.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "sim_card.h"

namespace nydevrt_sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kQueueLimit = 4096;                    // queued jobs per device
constexpr auto kDrainLimit = std::chrono::seconds(10);  // bounded wait of a drain
constexpr auto kExitLimit = std::chrono::seconds(2);    // bounded wait at process exit

struct Job {
    uint32_t streamId = 0;
    uint32_t dataId = 0;
    uint32_t streamAddr = 0;
};

struct PendingReportFault {
    uint64_t remaining;  // reports until it applies (1 = the next one)
    nysim::ReportFault fault;
};

// A device's run lock: a flag under a mutex, so that a synchronous run can
// give up at its deadline (and every sanitizer sees every lock and unlock).
class RunLock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        freed_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    bool lockUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!freed_.wait_until(guard, deadline, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};

// One device's thread, its queue and its modes. Created on first use and
// never destroyed; the thread is started lazily and stopped by a drain.
struct Worker {
    RunLock runLock;                 // the device's run lock
    std::mutex mutex;                // everything below
    std::condition_variable wake;    // for the thread: job, stop, gate opened
    std::condition_variable halt;    // for the thread in an op's latency: stop
    std::condition_variable done;    // for waiters: a job finished, thread exited
    std::deque<Job> queue;
    std::thread thread;
    bool started = false;
    bool stop = false;
    bool exited = false;
    bool busy = false;
    uint64_t submitted = 0;  // jobs queued so far
    uint64_t finished = 0;   // jobs finished or dropped so far
    uint64_t cancelledThrough = 0;  // jobs up to this ticket were cancelled by a reset
    uint32_t idleWaiters = 0;  // nysim::waitIdle calls waiting on `done`
    bool gateHeld = false;
    bool atGate = false;  // the device thread waits at the held gate with a report
    uint64_t latencyUs = 0;
    std::vector<PendingReportFault> reportFaults;

    // Cleared by a drain.
    void clearModes() {
        gateHeld = false;
        latencyUs = 0;
        reportFaults.clear();
    }
};

struct Workers {
    std::mutex mutex;  // creation of workers, exitHookSet
    std::array<std::atomic<Worker*>, kMaxDevices> all{};  // set once, never destroyed
    bool exitHookSet = false;
};

void forgetDeviceThreadsInChild();

// Made anew in a forked child, which has none of the parent's device
// threads: its devices start without a thread, with new locks and empty
// queues. The parent's records stay, unused. A device thread that forked
// from a report callback finds itself in the child when the callback
// returns (forkedAway): it delivers nothing more there (the parent's queued
// jobs and the rest of its job are the parent's) and ends, touching none of
// the parent's records, whose locks a thread of the parent may have held.
// Written only before any device thread exists and in a child's handler.
Workers* gWorkers = [] {
    if (pthread_atfork(nullptr, nullptr, &forgetDeviceThreadsInChild) != 0) std::abort();
    return new Workers();  // never destroyed, like the card
}();

Workers& workers() { return *gWorkers; }

void forgetDeviceThreadsInChild() {
    auto* fresh = new Workers();
    fresh->exitHookSet = gWorkers->exitHookSet;  // the hook is registered in the child too
    gWorkers = fresh;
}

// Whether the device thread of `w` runs in a child forked since it started
// (from a report callback): the child's records replaced the ones that `w`
// belongs to. One load; a thread started in the child finds its own.
bool forkedAway(uint32_t dev, const Worker* w) { return gWorkers->all[dev].load(std::memory_order_acquire) != w; }

Worker& worker(uint32_t dev) {
    Workers& w = workers();
    Worker* found = w.all[dev].load(std::memory_order_acquire);
    if (found != nullptr) return *found;
    std::lock_guard<std::mutex> lock(w.mutex);
    found = w.all[dev].load(std::memory_order_relaxed);
    if (found == nullptr) {
        found = new Worker();  // lives as long as the process, like the card
        w.all[dev].store(found, std::memory_order_release);
    }
    return *found;
}

// The device whose thread is the calling thread, or -1.
thread_local int tlsDeviceThread = -1;
// The device whose run lock the calling thread holds, or -1.
thread_local int tlsRunLockHeld = -1;

class RunLockGuard {
public:
    RunLockGuard(Worker& w, uint32_t dev) : w_(w), dev_(static_cast<int>(dev)) {}
    ~RunLockGuard() { unlock(); }
    RunLockGuard(const RunLockGuard&) = delete;
    RunLockGuard& operator=(const RunLockGuard&) = delete;
    void lock() {
        if (held_) return;
        w_.runLock.lock();
        adopt();
    }
    bool lockUntil(Clock::time_point deadline) {
        if (!w_.runLock.lockUntil(deadline)) return false;
        adopt();
        return true;
    }
    void unlock() {
        if (!held_) return;
        held_ = false;
        tlsRunLockHeld = -1;
        w_.runLock.unlock();
    }

private:
    void adopt() {
        held_ = true;
        tlsRunLockHeld = dev_;
    }
    Worker& w_;
    int dev_;
    bool held_ = false;
};

// ---- kernels ----

// The kernel of an op, with a fault armed for it taken instead.
uint32_t runKernel(const nysim::KernelCall& op) {
    nysim::Kernel kernel;
    Card& card = nydevrt_sim::card();
    // Devices share no lock on the way of a run while no test installed a
    // kernel or armed a kernel fault.
    if (card.custom.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(card.control);
        auto& faults = card.kernelFaults;
        const uint32_t uid = op.contextId & ~NYDEVRT_END_MASK;
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->streamId == op.streamId && it->dataId == op.dataId && it->opUid == uid) {
                const uint32_t error = it->error;
                faults.erase(it);
                card.noteCustom();
                return error;
            }
        }
        auto found = card.kernels.find(op.typeId);
        if (found != card.kernels.end()) kernel = found->second;
    }
    if (kernel) return kernel(op);
    if (op.typeId == NYDEVRT_KERNEL_RUN_MODEL) return runModelKernel(op);
    return NYDEV_OK;  // image kernels are checked, not computed
}

bool findModel(uint32_t dev, uint64_t address, Model* model) {
    Card& card = nydevrt_sim::card();
    if (!card.validDevice(dev)) return false;
    auto lock = card.shareDevice(dev);
    const Model* found = card.modelAt(dev, address);
    if (found == nullptr) return false;
    *model = *found;
    return true;
}

// ---- one run ----

// Whether a reset of the device cancelled the run: a job queued before it,
// or a synchronous run checked before it. w.mutex held.
bool cancelledLocked(uint32_t dev, const Worker& w, const RunIdentity& who) {
    if (who.asynchronous) return who.ticket <= w.cancelledThrough;
    Card& card = nydevrt_sim::card();
    return !card.validDevice(dev) || card.device(dev).epoch.load(std::memory_order_acquire) != who.epoch;
}

bool cancelled(uint32_t dev, Worker& w, const RunIdentity& who) {
    std::lock_guard<std::mutex> lock(w.mutex);
    return cancelledLocked(dev, w, who);
}

// Sleeps `us` microseconds before an op: true when the time went by. It
// ends early (false) when a reset cancels the run, when a job's thread is
// stopped, or at a synchronous run's deadline.
bool opLatency(uint32_t dev, Worker& w, uint64_t us, const RunIdentity& who, Clock::time_point deadline) {
    if (us == 0) return true;
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(us);
    std::unique_lock<std::mutex> lock(w.mutex);
    const auto interrupted = [&] { return (who.asynchronous && w.stop) || cancelledLocked(dev, w, who); };
    return !w.halt.wait_until(lock, std::min(until, deadline), interrupted) && until <= deadline;
}

uint64_t latencyOf(Worker& w) {
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.latencyUs;
}

bool stopping(Worker& w) {
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.stop;
}

// Calls the output callback with one report. An exception that a callback
// lets out (C++ code behind the C pointer) ends neither the run nor the
// device thread: the report was handed over, the run goes on to its next
// report, and a line on stderr tells of it.
void callOut(const OutputCallback& callback, uint32_t dev, get_desc_t* desc) {
    const get_desc_t told = *desc;
    try {
        callback.func(dev, desc, callback.arg);
    } catch (...) {
        std::fprintf(stderr,
                     "nysim: device %u's output callback threw at the report of stream %u, data %u, op 0x%x "
                     "(error 0x%x); the run goes on\n",
                     dev, told.stream_id, told.data_id, told.context_id, told.error_code);
    }
}

// Delivers one report of job `who` on the device thread: waits at the
// gate, applies the report faults, calls the registered callback with no
// lock held. A report that a reset of the device overtook before it reached
// the callback (it waited at the gate, say) is the job's cancellation
// instead, and its last (`*cancelled`): what it would have told of is gone
// with the reset. False when a callback forked and returned in the child:
// the thread delivers nothing more and ends (see gWorkers).
bool report(uint32_t dev, Worker& w, const RunIdentity& who, get_desc_t desc, bool* cancelled) {
    bool duplicate = false;
    bool unknownFirst = false;
    {
        std::unique_lock<std::mutex> lock(w.mutex);
        w.atGate = w.gateHeld;
        w.wake.wait(lock, [&w] { return !w.gateHeld || w.stop; });
        w.atGate = false;
        if (w.stop) return true;
        if (cancelledLocked(dev, w, who)) {
            desc.context_id = 0;
            desc.error_code = NYDEV_ERR_CANCELLED;
            *cancelled = true;
        }
        for (auto it = w.reportFaults.begin(); it != w.reportFaults.end();) {
            if (--it->remaining == 0) {
                (it->fault == nysim::ReportFault::duplicate ? duplicate : unknownFirst) = true;
                it = w.reportFaults.erase(it);
            } else {
                ++it;
            }
        }
    }
    OutputCallback callback;
    {
        Card& card = nydevrt_sim::card();
        if (card.validDevice(dev)) {
            auto lock = card.shareDevice(dev);
            callback = card.device(dev).callback;
        }
    }
    if (callback.func == nullptr) return true;  // gone with a reset
    if (unknownFirst) {
        get_desc_t unknown = desc;
        unknown.data_id = ~desc.data_id;
        callOut(callback, dev, &unknown);
        if (forkedAway(dev, &w)) return false;
    }
    get_desc_t copy = desc;
    callOut(callback, dev, &copy);
    if (forkedAway(dev, &w)) return false;
    if (duplicate) {
        copy = desc;
        callOut(callback, dev, &copy);
        if (forkedAway(dev, &w)) return false;
    }
    return true;
}

// Runs the block at `address`: the check, then the ops in order. A job
// reports through `report`; a synchronous run returns its call result and
// device error. `deadline` bounds a synchronous run. A job that finds
// itself in a forked child after a report returns at once.
//
// Host memory the card cannot have for a step of a job (the check's copy of
// the ops, a kernel's buffers) fails the job there, as a kernel fault does:
// its report carries NYDEV_ERR_NO_MEMORY and names the op that was running
// (no op when the check failed); an exception of an installed kernel is
// that op's NYDEV_ERR_KERNEL. Nothing of it leaves the device thread, and
// the next job runs as usual. A synchronous run lets it go to its call,
// which answers NYDEVRT_ERR_NO_MEMORY.
int execute(uint32_t dev, uint64_t address, const RunIdentity& who, Clock::time_point deadline, uint32_t* deviceError) {
    Worker& w = worker(dev);
    RunLockGuard runLock(w, dev);
    if (who.asynchronous) {
        runLock.lock();
    } else if (tlsRunLockHeld == static_cast<int>(dev)) {
        return NYDEVRT_ERR_BUSY;  // a kernel of this device ran a block of its own
    } else if (!runLock.lockUntil(deadline)) {
        *deviceError = NYDEV_ERR_CANCELLED;
        return NYDEVRT_ERR_TIMEOUT;
    }

    CheckedRun run;
    RunIdentity checked = who;
    get_desc_t desc{};
    desc.dev = dev;
    desc.stream_id = who.streamId;
    desc.data_id = who.dataId;
    desc.stream_addr = static_cast<uint32_t>(address);
    // False once the thread finds itself in a forked child; `overtaken`
    // once a reset made the report the job's cancellation.
    bool overtaken = false;
    auto emit = [&](uint32_t context, uint32_t error) {
        runLock.unlock();
        desc.context_id = context;
        desc.error_code = error;
        return report(dev, w, who, desc, &overtaken);
    };
    // A run a reset cancelled ends there: a job reports it once, naming no
    // op (its block, released, is not read again).
    auto cancel = [&] {
        if (who.asynchronous) {
            emit(0, NYDEV_ERR_CANCELLED);
        } else {
            *deviceError = NYDEV_ERR_CANCELLED;
        }
        return NYDEVRT_SUCCESS;
    };
    // The op being run (0: the check): where a job that meets an exception
    // fails.
    uint32_t step = 0;
    try {
        {
            Card& card = nydevrt_sim::card();
            if (!card.validDevice(dev)) return NYDEVRT_ERR_INVALID_DEVICE;  // removed meanwhile
            // No reset runs while the device's lock is held: a job queued
            // before the last one is not read at all.
            auto lock = card.shareDevice(dev);
            if (who.asynchronous && cancelled(dev, w, who)) {
                lock.unlock();
                return cancel();
            }
            checked.epoch = card.device(dev).epoch.load(std::memory_order_acquire);
            run = card.checkRun(dev, address, checked);
        }
        if (run.call != NYDEVRT_SUCCESS && !who.asynchronous) return run.call;
        if (run.error != NYDEV_OK) {
            if (who.asynchronous) {
                emit(run.badContext, run.error);
            } else {
                *deviceError = run.error;
            }
            return NYDEVRT_SUCCESS;
        }

        for (size_t i = 0; i < run.ops.size(); ++i) {
            const nysim::KernelCall& op = run.ops[i];
            if (who.asynchronous) {
                if (stopping(w)) return NYDEVRT_SUCCESS;
                runLock.lock();
            }
            if (!opLatency(dev, w, latencyOf(w), checked, deadline)) {
                if (cancelled(dev, w, checked)) return cancel();
                if (who.asynchronous) return NYDEVRT_SUCCESS;  // drained
                *deviceError = NYDEV_ERR_CANCELLED;
                return NYDEVRT_ERR_TIMEOUT;
            }
            if (cancelled(dev, w, checked)) return cancel();
            step = op.contextId;
            const uint32_t error = runKernel(op);
            // What the kernel did went with a reset meanwhile.
            if (cancelled(dev, w, checked)) return cancel();
            if (!who.asynchronous) {
                if (error != NYDEV_OK) {
                    *deviceError = error;
                    return NYDEVRT_SUCCESS;
                }
                continue;
            }
            const bool last = i + 1 == run.ops.size();
            if (error != NYDEV_OK) {
                emit(op.contextId, error);
                return NYDEVRT_SUCCESS;
            }
            if ((op.flag & NYDEVRT_FLAG_GET_OUTPUT) != 0 || last) {
                if (!emit(op.contextId, NYDEV_OK) || overtaken) return NYDEVRT_SUCCESS;
            } else {
                runLock.unlock();
            }
        }
        *deviceError = NYDEV_OK;
        return NYDEVRT_SUCCESS;
    } catch (const std::bad_alloc&) {
        if (!who.asynchronous) throw;
        emit(step, NYDEV_ERR_NO_MEMORY);
    } catch (...) {
        if (!who.asynchronous) throw;
        emit(step, NYDEV_ERR_KERNEL);
    }
    return NYDEVRT_SUCCESS;
}

void threadMain(uint32_t dev, Worker* w) {
    tlsDeviceThread = static_cast<int>(dev);
    for (;;) {
        Job job;
        uint64_t ticket = 0;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->wake.wait(lock, [w] { return w->stop || !w->queue.empty(); });
            if (w->stop) break;
            job = w->queue.front();
            w->queue.pop_front();
            w->busy = true;
            // The jobs still queued came after it.
            ticket = w->submitted - w->queue.size();
        }
        RunIdentity who;
        who.asynchronous = true;
        who.streamId = job.streamId;
        who.dataId = job.dataId;
        who.ticket = ticket;
        uint32_t ignored = 0;
        try {
            execute(dev, job.streamAddr, who, Clock::time_point::max(), &ignored);
        } catch (...) {
            // execute reports every failure of a job itself; whatever else
            // comes up ends neither this thread nor the jobs after it.
            std::fprintf(stderr, "nysim: device %u's run of stream %u, data %u ended with an exception\n", dev,
                         job.streamId, job.dataId);
        }
        if (forkedAway(dev, w)) return;  // the thread ends (see gWorkers)
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->busy = false;
            ++w->finished;
        }
        w->done.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->busy = false;
        w->exited = true;
    }
    w->done.notify_all();
}

void stopAtExit() { stopDeviceThreads(0, true); }

// Makes the device thread of `w` (its mutex held): false when no thread can
// be made (the process at its thread limit, or no room for a stack; or
// nysim::failNextThreadStart), `w` as it was.
bool startThread(uint32_t dev, Worker& w) {
    try {
        if (card().failThreadStart.exchange(false)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        w.thread = std::thread(threadMain, dev, &w);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace

int runSync(uint32_t dev, uint64_t address, uint32_t timeoutMs, uint32_t* deviceError) {
    RunIdentity who;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return execute(dev, address, who, deadline, deviceError);
}

int submitJob(uint32_t dev, uint32_t streamId, uint32_t dataId, uint32_t streamAddr, uint64_t* ticket) {
    Worker& w = worker(dev);
    bool setHook = false;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.queue.size() >= kQueueLimit) return NYDEVRT_ERR_BUSY;
        if (!w.started) {
            // Marked started only once the thread exists: a run that found
            // no thread leaves the device as it was, and the next run tries
            // again.
            if (!startThread(dev, w)) return NYDEVRT_ERR_NO_MEMORY;
            w.started = true;
            w.stop = false;
            w.exited = false;
            setHook = true;
        }
        w.queue.push_back(Job{streamId, dataId, streamAddr});
        *ticket = ++w.submitted;
    }
    if (setHook) {
        Workers& all = workers();
        std::lock_guard<std::mutex> lock(all.mutex);
        if (!all.exitHookSet) {
            // Registered once the runtime's objects exist, so it runs before
            // their destructors.
            all.exitHookSet = true;
            std::atexit(stopAtExit);
        }
    }
    return NYDEVRT_SUCCESS;
}

void wakeDevice(uint32_t dev) { worker(dev).wake.notify_all(); }

void cancelRuns(uint32_t dev) {
    Worker& w = worker(dev);
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.cancelledThrough = w.submitted;
    }
    // Runs in an op's latency end it now.
    w.halt.notify_all();
}

void waitJob(uint32_t dev, uint64_t ticket) {
    if (tlsDeviceThread >= 0) return;
    Worker& w = worker(dev);
    std::unique_lock<std::mutex> lock(w.mutex);
    w.done.wait(lock, [&w, ticket] { return w.finished >= ticket || !w.started; });
}

void stopDeviceThreads(uint32_t firstDevice, bool atExit) {
    Workers& all = workers();
    std::vector<std::pair<uint32_t, Worker*>> targets;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        for (uint32_t dev = firstDevice; dev < kMaxDevices; ++dev) {
            Worker* w = all.all[dev].load(std::memory_order_acquire);
            if (w != nullptr) targets.emplace_back(dev, w);
        }
    }
    if (tlsDeviceThread >= 0) {
        if (!atExit) {
            std::fprintf(stderr, "nysim: the device threads cannot be drained from device %d's own thread\n",
                         tlsDeviceThread);
            std::abort();
        }
        // exit() called from a report callback: every other thread stops.
        targets.erase(std::remove_if(targets.begin(), targets.end(),
                                     [](const std::pair<uint32_t, Worker*>& t) {
                                         return static_cast<int>(t.first) == tlsDeviceThread;
                                     }),
                      targets.end());
    }
    for (auto& target : targets) {
        Worker& w = *target.second;
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            w.stop = true;
            w.finished += w.queue.size();  // dropped unreported
            w.queue.clear();
            w.clearModes();
        }
        w.wake.notify_all();
        w.halt.notify_all();
        w.done.notify_all();
    }
    for (auto& target : targets) {
        Worker& w = *target.second;
        std::unique_lock<std::mutex> lock(w.mutex);
        if (w.started) {
            if (!w.done.wait_for(lock, atExit ? kExitLimit : kDrainLimit, [&w] { return w.exited; })) {
                if (atExit) {
                    // The process ends with its own status; the thread, held
                    // in a report callback, ends with it.
                    std::fprintf(stderr, "nysim: device %u's thread did not stop within 2 s at exit (a report callback "
                                         "blocks?); left running\n", target.first);
                    w.thread.detach();
                    continue;
                }
                std::fprintf(stderr, "nysim: device %u's thread did not stop within 10 s (a report callback blocks?)\n",
                             target.first);
                std::abort();
            }
            lock.unlock();
            w.thread.join();
            lock.lock();
        }
        w.started = false;
        w.stop = false;
        w.exited = false;
        w.done.notify_all();
    }
}

uint32_t runModelKernel(const nysim::KernelCall& call) {
    if (call.configCount == 0) return NYDEV_ERR_UNKNOWN_MODEL;
    for (uint32_t loop = 0; loop < call.loopCount; ++loop) {
        Model model;
        if (!findModel(call.device, call.config(loop, 0), &model)) return NYDEV_ERR_UNKNOWN_MODEL;
        if (model.inputBytes.size() != call.inputCount || model.outputBytes.size() != call.outputCount) {
            return NYDEV_ERR_BAD_ARGUMENT;
        }
        for (uint32_t batch = 0; batch < call.batchSize; ++batch) {
            const std::vector<uint64_t> inputs = call.inputs(loop, batch);
            const std::vector<uint64_t> outputs = call.outputs(loop, batch);
            std::vector<std::vector<uint8_t>> sample(inputs.size());
            for (size_t i = 0; i < inputs.size(); ++i) {
                sample[i].resize(model.inputBytes[i]);
                if (!card().readBytes(call.device, inputs[i], sample[i].data(), sample[i].size())) return NYDEV_ERR_BAD_ADDRESS;
            }
            for (size_t o = 0; o < outputs.size(); ++o) {
                const std::vector<uint8_t> bytes = nysim::modelOutput(sample, static_cast<uint32_t>(o), model.outputBytes[o]);
                if (!card().writeBytes(call.device, outputs[o], bytes.data(), bytes.size(), false)) return NYDEV_ERR_BAD_ADDRESS;
            }
        }
    }
    return NYDEV_OK;
}

}  // namespace nydevrt_sim

// ---- test control ----

namespace nysim {

using nydevrt_sim::Worker;

uint64_t KernelCall::config(uint32_t loop, uint32_t index) const {
    const uint64_t at = static_cast<uint64_t>(loop) * configCount + index;
    return index < configCount && at < entries.size() ? entries[at] : 0;
}

namespace {

std::vector<uint64_t> slice(const KernelCall& call, uint32_t loop, uint32_t batch, bool outputs) {
    if (loop >= call.loopCount || batch >= call.batchSize) return {};
    const uint64_t perRun = static_cast<uint64_t>(call.inputCount) + call.outputCount;
    uint64_t at = static_cast<uint64_t>(call.loopCount) * call.configCount +
                  (static_cast<uint64_t>(loop) * call.batchSize + batch) * perRun;
    if (outputs) at += call.inputCount;
    const uint64_t n = outputs ? call.outputCount : call.inputCount;
    if (at + n > call.entries.size()) return {};
    return {call.entries.begin() + static_cast<std::ptrdiff_t>(at), call.entries.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// The worker of a valid device, or nullptr.
Worker* workerOf(uint32_t dev) {
    if (dev >= nydevrt_sim::kMaxDevices) return nullptr;
    return &nydevrt_sim::worker(dev);
}

}  // namespace

std::vector<uint64_t> KernelCall::inputs(uint32_t loop, uint32_t batch) const { return slice(*this, loop, batch, false); }
std::vector<uint64_t> KernelCall::outputs(uint32_t loop, uint32_t batch) const { return slice(*this, loop, batch, true); }

bool waitIdle(uint32_t dev, uint32_t timeoutMs) {
    Worker* w = workerOf(dev);
    if (w == nullptr) return true;
    std::unique_lock<std::mutex> lock(w->mutex);
    ++w->idleWaiters;
    const bool idle =
        w->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [w] { return w->queue.empty() && !w->busy; });
    --w->idleWaiters;
    return idle;
}

uint32_t idleWaiters(uint32_t dev) {
    Worker* w = workerOf(dev);
    if (w == nullptr) return 0;
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->idleWaiters;
}

bool reportAtGate(uint32_t dev) {
    Worker* w = workerOf(dev);
    if (w == nullptr) return false;
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->atGate;
}

void holdReports(uint32_t dev, bool hold) {
    Worker* w = workerOf(dev);
    if (w == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->gateHeld = hold;
    }
    w->wake.notify_all();
}

void failNextThreadStart() { nydevrt_sim::card().failThreadStart.store(true); }

void setEager(bool eager) {
    nydevrt_sim::card().eager.store(eager);
}

void setOpLatency(uint32_t dev, uint32_t ms) { setOpLatencyMicroseconds(dev, static_cast<uint64_t>(ms) * 1000); }

void setOpLatencyMicroseconds(uint32_t dev, uint64_t us) {
    Worker* w = workerOf(dev);
    if (w == nullptr) return;
    std::lock_guard<std::mutex> lock(w->mutex);
    w->latencyUs = us;
}

void failKernel(uint32_t streamId, uint32_t dataId, uint32_t opUid, uint32_t deviceError) {
    auto& c = nydevrt_sim::card();
    std::lock_guard<std::mutex> lock(c.control);
    c.kernelFaults.push_back(nydevrt_sim::KernelFault{streamId, dataId, opUid & ~NYDEVRT_END_MASK, deviceError});
    c.noteCustom();
}

void failReport(uint32_t dev, uint32_t nth, ReportFault fault) {
    Worker* w = workerOf(dev);
    if (w == nullptr || nth == 0) return;
    std::lock_guard<std::mutex> lock(w->mutex);
    w->reportFaults.push_back(nydevrt_sim::PendingReportFault{nth, fault});
}

void setKernel(uint32_t typeId, Kernel kernel) {
    auto& c = nydevrt_sim::card();
    std::lock_guard<std::mutex> lock(c.control);
    if (kernel) {
        c.kernels[typeId] = std::move(kernel);
    } else {
        c.kernels.erase(typeId);
    }
    c.noteCustom();
}

}  // namespace nysim
