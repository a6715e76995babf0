// nyop_op_operate.h - synchronous execution of one op on the card.
#pragma once

#include <cstdint>
#include <vector>

#include "nybase.h"
#include "nyop_def.h"
#include "op/nyop_op_interface.h"

namespace nyvex {
namespace nyop {

// Run timeout of one op, in milliseconds.
constexpr uint32_t NYOP_EXECUTE_TIMEOUT_MS = 5000;

// Checks the op and the datasets, gathers the device addresses of their
// buffers on the current device and runs the op there.
nyopErr nyopExecuteOp(INyopOp* op, nybaseDataset input, nybaseDataset output);

// Refuses (nyopER_INVALID_PARAM, logged) a run of the op when a size of one
// of its inputs or outputs cannot be computed, or when one of the given
// buffers (index for index; null: bare addresses, whose sizes are unknown)
// holds fewer bytes than the op's size for it. A size of 0 needs nothing;
// an op that answers no sizes is not held to any.
nyopErr nyopCheckRunSizes(INyopOp* op, const std::vector<nybaseDataBuffer>* inputs,
                          const std::vector<nybaseDataBuffer>* outputs);

// Uploads the op's parameter records, its argument array and its op
// instruction to the op's device, runs them and frees every block again.
nyopErr nyopExecuteOpInstruction(INyopOp* op, std::vector<uint64_t> inputAddrList,
                                 std::vector<uint64_t> outputAddrList);

}  // namespace nyop
}  // namespace nyvex
