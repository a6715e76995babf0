// box_reuse.h - this test program's own operator new and delete, which can
// hand a freed block back to the next allocation of its size on purpose, so
// that a new op handle takes the address of a destroyed one every time.
#pragma once

#include <cstddef>

namespace box_reuse {

// The next free of `block` keeps it instead of freeing it.
void keepWhenFreed(void* block);
// The block kept (null: none), left kept.
void* kept();
// The next allocation of `size` bytes gets the kept block (which was at
// least that large); false when none is kept.
bool handOutTo(std::size_t size);

}  // namespace box_reuse
