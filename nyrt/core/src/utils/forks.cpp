// forks.cpp - the count of the forks that made this process.
#include "utils/forks.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace nyvex {
namespace nyrt {

namespace {

std::atomic<uint64_t> gForks{0};

void countForkInChild() { gForks.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads, before any stream is made or any
// report delivered.
const bool kForksCounted = [] {
    if (pthread_atfork(nullptr, nullptr, &countForkInChild) != 0) std::abort();
    return true;
}();

}  // namespace

uint64_t forks() { return gForks.load(std::memory_order_relaxed); }

}  // namespace nyrt
}  // namespace nyvex
