// forks.h - the forks that made this process, for what a child must not
// touch: a fork copies the forking thread only, so a hold, a lock or a wait
// that a thread of the parent had at the fork is held, or waited on, for
// good in the child.
#pragma once

#include <cstdint>

namespace nyvex {
namespace nyrt {

// Forks that made this process, counted in the child's handler (registered
// when the library loads): one relaxed load.
uint64_t forks();

// Marks an object with the process that made it: in a child forked since,
// the object is the parent's.
class ForkMark {
public:
    // Whether this process is a child forked since the object was made.
    bool inherited() const { return forks_ != forks(); }

private:
    const uint64_t forks_ = forks();
};

}  // namespace nyrt
}  // namespace nyvex
