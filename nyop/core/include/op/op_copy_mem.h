// op_copy_mem.h - graph copy-memory op: settings of the copy step behind a
// model (de-tensorise, normalise with two mean/std sets, quantise).
//
// Created with key 10 (nyopOP_MEM_COPY_OP); the runtime reads its settings
// back through the attributes. It has no parameter records and is never run
// by the op library itself.
#pragma once

#include <cstdint>
#include <vector>

#include "op/nyop_op.h"
#include "op/nyop_op_graph.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

class CopyMemOp : public NyopOp {
public:
    CopyMemOp();
    ~CopyMemOp() override;

    const char* name() override;
    int typeId() override;
    nyopOpType opType() override;
    NYOP_GRAPH_OP_FIXED_ANSWERS()

private:
    void propertiesSetterGetter();

    quant_config_t quantCfg_;
    uint8_t doDeTensor_;
    uint8_t doNorm_;
    uint8_t doQuant_;
    mean_std_t meanStdPre_;
    mean_std_t meanStdNext_;
};

}  // namespace nyop
}  // namespace nyvex
