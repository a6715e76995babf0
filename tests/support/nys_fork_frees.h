// nys_fork_frees.h - a forked child's frees of the device memory its parent
// made (every free call of the base runtime and of the device runtime), and
// forks repeated while another thread of the parent works on the card.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nys_fork_support.h"
#include "nysim/nysim.h"

namespace nys_test {

// Device memory of each kind on device 0 (the calling thread's device),
// made by the parent before its forks: each child frees all of it, the
// parent its own once it is done.
class ParentDeviceMemory {
public:
    ParentDeviceMemory() {
        EXPECT_EQ(nybaseMalloc(64, &share_), 0u);
        EXPECT_EQ(nybaseMallocModelInOut(64, &inOut_), 0u);
        EXPECT_EQ(nydevrt_malloc_ddr_share(0, 0, 64, &ddr_), 0);
        EXPECT_EQ(nydevrt_malloc_inout(0, 0, 64, &model_), 0);
    }
    ~ParentDeviceMemory() {
        EXPECT_EQ(nybaseFree(share_), 0u);
        EXPECT_EQ(nybaseFreeModelInOut(inOut_), 0u);
        EXPECT_EQ(nydevrt_free_ddr_share(0, ddr_), 0);
        EXPECT_EQ(nydevrt_free_inout(0, model_), 0);
    }
    ParentDeviceMemory(const ParentDeviceMemory&) = delete;
    ParentDeviceMemory& operator=(const ParentDeviceMemory&) = delete;

    // In the child: what each free answered, in order (nybaseFree,
    // nybaseFreeModelInOut, nydevrt_address_device and the device it
    // named, nydevrt_free_ddr_share, nydevrt_free_inout).
    std::vector<uint32_t> freeInChild() const {
        std::vector<uint32_t> answers = {nybaseFree(share_), nybaseFreeModelInOut(inOut_)};
        uint32_t device = 99;
        answers.push_back(static_cast<uint32_t>(nydevrt_address_device(ddr_, &device)));
        answers.push_back(device);
        answers.push_back(static_cast<uint32_t>(nydevrt_free_ddr_share(0, ddr_)));
        answers.push_back(static_cast<uint32_t>(nydevrt_free_inout(0, model_)));
        return answers;
    }
    // What freeInChild answers where every free is done at once.
    static std::vector<uint32_t> freed() { return {0, 0, 0, 0, 0, 0}; }

private:
    nybaseDataHandle share_ = nullptr;
    nybaseDataHandle inOut_ = nullptr;
    uint64_t ddr_ = 0;
    uint64_t model_ = 0;
};

// Forks a child `forks` times from this thread while another thread of the
// process works on the card; each child tells what `inChild` answered, then
// ends (_exit(0)). Every device lock is held `holdUs` longer at each take,
// so that a fork meets the other thread inside one far more often than the
// work alone would make it. Fails at the first child that hung (its bound
// named) or answered other than `expected`, naming the fork; at the end,
// where no fork met a thread inside a device's lock (the row tested
// nothing). The number of forks that did.
template <typename InChild>
uint64_t forkRepeatedly(int forks, uint64_t holdUs, InChild inChild, const std::vector<uint32_t>& expected) {
    static std::atomic<uint64_t> metInside{0};
    static std::atomic<uint64_t> holdFor{0};
    metInside = 0;
    holdFor = holdUs;
    nysim::setDeviceLockForkHook([] { ++metInside; });
    if (holdUs != 0) {
        nysim::setDeviceLockHook([](uint32_t, bool) { std::this_thread::sleep_for(std::chrono::microseconds(holdFor)); });
    }
    for (int n = 0; n < forks; ++n) {
        ChildAnswers answers;
        const pid_t pid = fork();
        if (pid == 0) {
            answers.tell(inChild());
            _exit(0);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork " << n + 1 << " failed";
            break;
        }
        const int status = childExitStatus(pid);
        const std::vector<uint32_t> heard = answers.heard();
        if (status != 0 || heard != expected) {
            ADD_FAILURE() << "fork " << n + 1 << " of " << forks << ": the child "
                          << (status == kChildHung ? "hung (not ended within the patience)"
                                                   : "ended with " + std::to_string(status))
                          << "; it answered " << ::testing::PrintToString(heard);
            break;
        }
    }
    nysim::setDeviceLockHook(nullptr);
    nysim::setDeviceLockForkHook(nullptr);
    EXPECT_GT(metInside.load(), 0u) << "no fork met another thread inside a device's lock";
    return metInside.load();
}

// forkRepeatedly, each child freeing the device memory the parent made once
// before the forks (ParentDeviceMemory).
inline uint64_t forkAndFreeRepeatedly(int forks, uint64_t holdUs) {
    ParentDeviceMemory memory;
    return forkRepeatedly(forks, holdUs, [&memory] { return memory.freeInChild(); }, ParentDeviceMemory::freed());
}

}  // namespace nys_test
