// op_argument_factory.cpp - the argument kind of an op, by its op type.
#include "op_argument/op_argument_factory.h"

#include "op_argument/op_common_argument.h"
#include "op_argument/op_input_argument.h"
#include "op_argument/op_runmodel_argument.h"

namespace nyvex {
namespace nyrt {

IOpArgument* NyrtOpArgumentFactory::createOpArgument(OpIRInstruction* ir, uint32_t datasetId) {
    switch (ir != nullptr ? ir->opType : 0) {
        case 1:
            return new OpInputArgument(ir, datasetId);
        case 2:
            return new OpRunModelArgument(ir, datasetId);
        case 10:  // the copy-memory op's own argument is not built yet
        default:
            return new OpCommonArgument(ir, datasetId);
    }
}

}  // namespace nyrt
}  // namespace nyvex
