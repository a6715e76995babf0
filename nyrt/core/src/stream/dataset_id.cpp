// dataset_id.cpp - process-wide dataset ids.
#include "stream/dataset_id.h"

#include <atomic>
#include <random>

namespace nyvex {
namespace nyrt {

uint32_t DatasetId::randomUint() {
    std::random_device source;
    std::minstd_rand0 generator(source());  // multiplier 16807, increment 0, modulus 2^31 - 1
    std::uniform_int_distribution<uint32_t> draw(11, 1000);
    return draw(generator);
}

uint32_t DatasetId::generateId() {
    // A function-local static is initialised exactly once, also when several
    // threads arrive together.
    static std::atomic<uint32_t> opContext{randomUint() + 10};
    return ++opContext;
}

}  // namespace nyrt
}  // namespace nyvex
