// nys_fork_support.h - forks in tests: a child's exit status, waited for
// with a bound, and a thread held inside a library's critical section until
// a fork waits for that section.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "nys_wait_support.h"

namespace nys_test {

// What childExitStatus answers for a child that had not ended in time.
constexpr int kChildHung = -1000;

// The exit status of child `pid`; minus the signal's number when a signal
// ended it; kChildHung when it had not ended within kPatience (it is killed).
inline int childExitStatus(pid_t pid) {
    int status = 0;
    pid_t done = 0;
    eventually([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; });
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return kChildHung;
}

// What a child tells its parent: values the child writes to a pipe made
// before the fork (tell(), then it ends), read by the parent once the child
// has ended (heard(), after childExitStatus).
class ChildAnswers {
public:
    ChildAnswers() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ChildAnswers() {
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }
    ChildAnswers(const ChildAnswers&) = delete;
    ChildAnswers& operator=(const ChildAnswers&) = delete;

    // In the child.
    void tell(const std::vector<uint32_t>& values) {
        const size_t bytes = values.size() * sizeof(uint32_t);
        if (fds_[1] < 0 || write(fds_[1], values.data(), bytes) != static_cast<ssize_t>(bytes)) _exit(125);
    }
    // In the parent, once the child ended: what it told (nothing when it
    // ended before it told).
    std::vector<uint32_t> heard() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
        std::vector<uint32_t> values;
        uint32_t value = 0;
        while (fds_[0] >= 0 && read(fds_[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
            values.push_back(value);
        }
        return values;
    }

private:
    int fds_[2] = {-1, -1};
};

// A thread held inside a library's critical section (hold(), called from
// inside it) until a fork waits for that section (open(), from the library's
// fork hook) or the test lets it go (open() again). Once out of the section
// the thread lingers until the test is done with the fork (finish()): a
// thread that ended unjoined before a fork reads as leaked in the child
// under ThreadSanitizer. The waits are bounded (kPatience) so that a failing
// test ends.
class ForkStall {
public:
    // Never destroyed: a child forked while a thread waits in the stall may
    // end through exit(), where destroying the condition would wait for that
    // thread for good.
    static ForkStall& instance() {
        static ForkStall* const stall = new ForkStall();
        return *stall;
    }
    // A fresh stall: nothing held, not open.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        open_ = false;
        finished_ = false;
    }
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kPatience, [this] { return open_; });
    }
    // Until a thread is held (true) or kPatience passed.
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return held_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void linger() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kPatience, [this] { return finished_; });
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    // Whether the stall was opened (by a fork, when the test has not yet).
    bool opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

    struct Forked {
        bool held;        // a thread was held inside the section
        pid_t pid;        // the child (-1 when none was forked)
        bool forkWaited;  // the fork waited for the section (opened the stall)
    };
    // Runs `section` on a thread until the library holds it inside its
    // critical section (the test's hook calls hold()), forks meanwhile, runs
    // `child` in the child (its result is the child's exit status), then
    // lets the thread go and joins it. The stall starts afresh.
    template <typename Section, typename Child>
    Forked forkWhileHeld(Section section, Child child) {
        reset();
        std::thread thread([this, &section] {
            section();
            linger();
        });
        Forked forked{waitHeld(), -1, false};
        if (forked.held) {
            forked.pid = fork();
            if (forked.pid == 0) _exit(child());
        }
        forked.forkWaited = opened();
        open();  // lets the section go where no fork did
        finish();
        thread.join();
        return forked;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
    bool finished_ = false;
};

}  // namespace nys_test
