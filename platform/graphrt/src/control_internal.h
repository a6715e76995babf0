// control_internal.h - the simulated graph runtime's side of its test
// control: journalling calls and looking up armed faults.
#pragma once

#include <string>

#include "tvm/runtime/packed_func.h"

namespace graphrt {
namespace detail {

enum class FaultKind { kNone, kFailStatus, kWrongKind };

struct Fault {
    FaultKind kind = FaultKind::kNone;
    int status = 0;
};

Fault faultFor(const std::string& function);
void record(const std::string& function, tvm::runtime::TVMArgs args, int status);
void countRegistration();
bool registered();

}  // namespace detail
}  // namespace graphrt
