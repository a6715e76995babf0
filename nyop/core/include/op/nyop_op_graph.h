// nyop_op_graph.h - what the graph ops (input, run-model, copy-memory) answer
// alike.
#pragma once

#include <cstdint>
#include <vector>

#include "nybase.h"

// The fixed answers of a graph op: no parameter records (yet a config count
// of 1), no inputs or outputs of its own, never a model input.
#define NYOP_GRAPH_OP_FIXED_ANSWERS()                                    \
    uint32_t configCount() override { return 1; }                        \
    uint32_t inputCount() override { return 0; }                         \
    uint32_t outputCount() override { return 0; }                        \
    std::vector<uint64_t> getConfigAddressList() override { return {}; } \
    void initConfigSizeList() override {}                                \
    uint32_t inputSize(int) override { return 0; }                       \
    uint32_t outputSize(int) override { return 0; }                      \
    nybaseShape* inputShape(int) override { return nullptr; }            \
    nybaseShape* outputShape(int) override { return nullptr; }           \
    uint8_t isRunModelInput() override { return 0; }
