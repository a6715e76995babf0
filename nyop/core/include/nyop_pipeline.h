// nyop_pipeline.h - masks applied to the op context id of stream instructions.
//
// The last op instruction of a stream carries PIPELINE_END_MASK in its
// opContextId; the device reports the id back with each output, and
// PIPELINE_END_UNMASK recovers the op uid from it.
#pragma once

#include <cstdint>

namespace nyvex {
namespace nyop {

constexpr uint32_t PIPELINE_END_MASK = 0x80000000u;
constexpr uint32_t PIPELINE_END_UNMASK = 0x7fffffffu;

}  // namespace nyop
}  // namespace nyvex
