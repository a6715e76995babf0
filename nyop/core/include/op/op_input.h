// op_input.h - graph input op: where input datasets enter an op graph.
//
// The runtime creates it with key 1 and reads "input_count", the number of
// input datasets one run gathers. It has no parameter records and is never
// run by the op library itself.
#pragma once

#include <cstdint>
#include <vector>

#include "op/nyop_op.h"
#include "op/nyop_op_graph.h"

namespace nyvex {
namespace nyop {

class InputOp : public NyopOp {
public:
    InputOp();
    ~InputOp() override;

    const char* name() override;
    int typeId() override;
    nyopOpType opType() override;
    NYOP_GRAPH_OP_FIXED_ANSWERS()

private:
    void propertiesSetterGetter();

    uint32_t inputCount_;
};

}  // namespace nyop
}  // namespace nyvex
