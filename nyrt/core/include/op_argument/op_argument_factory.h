// op_argument_factory.h - the argument object of one op of a run-stream
// instruction, chosen by the op type of its IR.
#pragma once

#include <cstdint>
#include <memory>

#include "device_block_pool.h"

#include "op_argument/op_argument_interface.h"

namespace nyvex {
namespace nyrt {

class NyrtOpArgumentFactory {
public:
    NyrtOpArgumentFactory() = delete;

    // A new argument (the caller owns it): op type 1 the input argument, 2
    // the run-model argument, 10 the copy-memory argument, any other the
    // common argument. Throws std::invalid_argument for a null IR. The
    // blocks the argument allocates come from `pool` and go back to it (none:
    // from and to the card).
    static IOpArgument* createOpArgument(OpIRInstruction* ir, uint32_t datasetId,
                                         std::shared_ptr<DeviceBlockPool> pool = nullptr);
};

}  // namespace nyrt
}  // namespace nyvex
