// nyop_api_execute.cpp - C export of one-op execution.
#include "nyop_api.h"
#include "nyop_api_guard.h"
#include "nyop_api_impl.h"
#include "nyop_log.h"
#include "nyop_op_operate.h"

extern "C" NYOP_API nyopErr nyopExecuteOp(nyopOp* op, nybaseDataset input, nybaseDataset output) {
    if (op == nullptr) {
        NYOP_LOG_ERROR("nyopExecuteOp: params should not be null.");
        return nyopER_INVALID_PARAM;
    }
    if (!nyvex::nyop::issuedOp(op, "nyopExecuteOp")) return nyopER_INVALID_PARAM;
    // A caller's callback (a customized op's, say) may throw anything.
    return nyvex::nyop::guarded(__func__, nyopER_OPERATION_FAILED,
                                [&]() -> nyopErr { return nyvex::nyop::nyopExecuteOp(op->ptr_, input, output); });
}
