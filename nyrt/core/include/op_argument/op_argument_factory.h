// op_argument_factory.h - the argument object of one op of a run-stream
// instruction, chosen by the op type of its IR.
#pragma once

#include <cstdint>

#include "op_argument/op_argument_interface.h"

namespace nyvex {
namespace nyrt {

class NyrtOpArgumentFactory {
public:
    NyrtOpArgumentFactory() = delete;

    // A new argument (the caller owns it): op type 1 the input argument, 2
    // the run-model argument, any other the common argument. Throws
    // std::invalid_argument for a null IR.
    static IOpArgument* createOpArgument(OpIRInstruction* ir, uint32_t datasetId);
};

}  // namespace nyrt
}  // namespace nyvex
