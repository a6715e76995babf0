// op_argument_factory.cpp - the argument kind of an op, by its op type.
#include "op_argument/op_argument_factory.h"

#include <utility>

#include "op_argument/op_common_argument.h"
#include "op_argument/op_copymem_argument.h"
#include "op_argument/op_input_argument.h"
#include "op_argument/op_runmodel_argument.h"

namespace nyvex {
namespace nyrt {

// Chooses the argument class from the IR's op type: 1 is the input op, 2 run-model, 10
// copy-memory, and any other type the common argument. A null IR reads as type 0 and gets the
// common argument.
IOpArgument* NyrtOpArgumentFactory::createOpArgument(OpIRInstruction* ir, uint32_t datasetId,
                                                     std::shared_ptr<DeviceBlockPool> pool) {
    BaseOpArgument* arg = nullptr;
    switch (ir != nullptr ? ir->opType : 0) {
        case 1:
            arg = new OpInputArgument(ir, datasetId);
            break;
        case 2:
            arg = new OpRunModelArgument(ir, datasetId);
            break;
        case 10:
            arg = new OpCopyMemArgument(ir, datasetId);
            break;
        default:
            arg = new OpCommonArgument(ir, datasetId);
            break;
    }
    // The pool is handed over before any build, so every later allocation of the argument can draw
    // on it. With a null IR the base constructor has already thrown std::invalid_argument, so this
    // line never runs on a null object.
    arg->usePool(std::move(pool));
    return arg;
}

}  // namespace nyrt
}  // namespace nyvex
