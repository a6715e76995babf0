// nyop_op_classic.h - what every classic image operator declares.
#pragma once

#include <cstdint>
#include <vector>

#include "nybase.h"

// The operations of a classic operator beside its identity (name, type id,
// op type, counts): its parameter records, sizes, shapes and property table,
// defined in the operator's source file. A classic operator never feeds a
// model directly.
#define NYOP_CLASSIC_OP_OPERATIONS()                       \
    std::vector<uint64_t> getConfigAddressList() override; \
    void initConfigSizeList() override;                    \
    uint32_t inputSize(int index) override;                \
    uint32_t outputSize(int index) override;               \
    nybaseShape* inputShape(int index) override;           \
    nybaseShape* outputShape(int index) override;          \
    uint8_t isRunModelInput() override { return 0; }       \
    void propertiesSetterGetter()
