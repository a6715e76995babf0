// nys_alloc_fail.h - one failed allocation, where a test wants it: the
// allocation sweeps' injection. A program that links nys_alloc_fail.cpp
// (tests/alloc_sweeps) has its own malloc family and operator new/delete,
// over the allocator that comes next (libc's, or a sanitizer's): every
// allocation of the process goes through them, the libraries' and FFmpeg's
// included. Armed, they count the allocations of the chosen threads and fail
// the nth of them once: malloc and its kin answer null (errno ENOMEM),
// operator new throws std::bad_alloc (the nothrow forms answer null).
//
// A sweep runs a path once counting (nth 0) to learn how many allocations it
// makes, then once per point with that allocation failing, and checks what
// every call answered and that the next run works. Which thread a point
// falls on is the path's to arrange: `others` counts every thread but the
// one that armed (the device thread of the simulated card, a decoder's
// worker), so that the test's own calls never fail. Counts of another thread
// can vary a little between runs; a point a run did not reach fails
// nothing (`failed` false), and that run must succeed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nys_alloc {

enum class Threads {
    others,  // every thread but the one that armed
    caller,  // only the thread that armed
    all,
};

// Starts counting the allocations of `threads` from 1; the nth fails (0:
// none, counting only). Disarms what was armed before.
void arm(uint64_t nth, Threads threads = Threads::others);

struct Outcome {
    uint64_t counted = 0;  // allocations of the chosen threads while armed
    bool failed = false;   // the nth failed
    uint64_t nth = 0;
    std::vector<std::pair<std::string, uintptr_t>> frames;  // object file, offset in it
    // Where the failed allocation was asked for, symbolized (addr2line): a
    // line per frame, "function at file:line (object+offset)", innermost
    // first (functions inlined into a frame before it), the injection's own
    // frames left out.
    std::string where() const;
};

// Stops counting; what happened since arm().
Outcome disarm();

// The points of a sweep over `count` allocations: with NYS_ALLOC_STEP=k
// (k >= 1; tools/alloc_sweeps.sh gives 1, every point) every kth from the
// first, and the last; without it, every `defaultStep`th.
std::vector<uint64_t> points(uint64_t count, uint64_t defaultStep);

// One point of a sweep: the path arms it where its allocations start to
// count, and answers disarm() once the part under test has run.
struct Point {
    uint64_t nth;
    Threads threads;
    void arm() const { nys_alloc::arm(nth, threads); }
};

// The sweep of a row: `path(point)` runs the path with point.nth 0 (a dry
// run, counting; it must succeed whole), then once per point of
// points(count, defaultStep), checking with the test's own assertions what
// each call answered. The first point whose run adds a failure ends the
// sweep with a failure naming the row, the point and where its allocation
// was asked for; so does a dry run that counts nothing (the path never
// reached the threads it names).
template <typename Path>
void sweep(const char* row, Threads threads, uint64_t defaultStep, Path path) {
    SCOPED_TRACE(row);
    const Outcome dry = path(Point{0, threads});
    ASSERT_FALSE(::testing::Test::HasFailure()) << row << ": the run with no allocation failing fails";
    ASSERT_GT(dry.counted, 0u) << row << ": the path makes no allocation on the threads it names";
    for (const uint64_t nth : points(dry.counted, defaultStep)) {
        const Outcome outcome = path(Point{nth, threads});
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << row << ": allocation " << nth << " of " << dry.counted << " failing"
                          << (outcome.failed ? ", asked for at:\n" + outcome.where() : std::string(" (not reached)"));
            return;
        }
    }
}

}  // namespace nys_alloc
