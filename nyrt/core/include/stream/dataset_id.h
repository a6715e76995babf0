// dataset_id.h - ids of run-stream instructions: unique in the process across
// all streams; the device hands them back in its reports.
#pragma once

#include <cstdint>

namespace nyvex {
namespace nyrt {

class DatasetId {
public:
    // One draw from 11..1000, from a fresh minimal-standard generator seeded
    // by the system's non-deterministic source.
    static uint32_t randomUint();
    // The next id: the first one of a process lies in 22..1011, and every
    // later one follows the previous by one.
    static uint32_t generateId();
};

}  // namespace nyrt
}  // namespace nyvex
