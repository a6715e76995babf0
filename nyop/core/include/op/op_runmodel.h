// op_runmodel.h - graph run-model op: the model a model-run node executes.
//
// The runtime creates it with key 2 and stores its model object pointer in
// "model_addr". It has no parameter records and is never run by the op
// library itself.
#pragma once

#include <cstdint>
#include <vector>

#include "op/nyop_op.h"
#include "op/nyop_op_graph.h"

namespace nyvex {
namespace nyop {

class RunModelOp : public NyopOp {
public:
    RunModelOp();
    ~RunModelOp() override;

    const char* name() override;
    int typeId() override;
    nyopOpType opType() override;
    NYOP_GRAPH_OP_FIXED_ANSWERS()

private:
    void propertiesSetterGetter();

    // 0 until "model_addr" is set.
    uint64_t modelAddr_;
};

}  // namespace nyop
}  // namespace nyvex
