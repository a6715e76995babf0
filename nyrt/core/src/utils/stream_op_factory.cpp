// stream_op_factory.cpp - the stream op of an op, chosen by its op type.
#include <cstdint>

#include "model_mgr.h"
#include "nyop_api.h"
#include "stream_op/stream_op.h"
#include "utils/utils.h"

namespace nyvex {
namespace nyrt {

IStreamOp* nyrtUtilsCreateStreamOp(nyopOp* op) {
    if (op == nullptr) return nullptr;
    switch (getNyopOpType(op)) {
        case 1:
            return new StreamInputOp(op);
        case 2: {
            auto* runModel = new StreamRunModelOp(op);
            uint64_t model = 0;
            if (nyopGetOpAttr(op, "model_addr", nyopDT_UINT_64, &model) == nyopER_SUCCESS) {
                // Only a model the runtime holds alive is ever asked anything.
                auto* candidate = reinterpret_cast<IModel*>(static_cast<uintptr_t>(model));
                if (ModelMgr::isLive(candidate)) runModel->setModel(candidate);
            }
            return runModel;
        }
        case 10:
            return new StreamCopyMemOp(op);
        default:
            return new StreamOp(op);
    }
}

}  // namespace nyrt
}  // namespace nyvex
