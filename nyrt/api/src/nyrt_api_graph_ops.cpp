// nyrt_api_graph_ops.cpp - C API of the runtime library: ops joining a graph.
#include <cstdint>
#include <memory>

#include "model.h"
#include "nyop_api.h"
#include "nyrt_api.h"
#include "nyrt_api_checks.h"
#include "nyrt_api_impl.h"
#include "nyrt_log.h"
#include "op_directed_graph.h"
#include "op_manager.h"
#include "stream_op/stream_op_interface.h"
#include "utils/singleton.h"
#include "utils/utils.h"

using nyvex::nyrt::getNyopOpType;
using nyvex::nyrt::IModel;
using nyvex::nyrt::IStreamOp;
using nyvex::nyrt::nyrtUtilsCreateStreamOp;
using nyvex::nyrt::OpDGNode;
using nyvex::nyrt::OpDirectedGraph;
using nyvex::nyrt::OpManager;
using nyvex::nyrt::Singleton;

namespace {

constexpr uint32_t kInputOpKey = 1;
constexpr uint32_t kRunModelOpKey = 2;
constexpr uint32_t kCopyMemOpKey = 10;

// A new node of `graph` holding `streamOp` (taken over), registered for `op`.
OpDGNode* addOpNode(OpDirectedGraph* graph, nyopOp* op, IStreamOp* streamOp, nyrtErr* added) {
    std::unique_ptr<IStreamOp> owned(streamOp);
    auto node = std::make_unique<OpDGNode>(owned.get());
    owned.release();
    *added = graph->addNode(*node);
    OpDGNode* raw = node.release();  // the graph owns it now
    Singleton<OpManager>::getInstance()->registerOp(op, graph, raw);
    return raw;
}

// The commonest first mistake behind a refused run-model child: its model
// has no batch size yet. After the records that say the connection failed,
// one more says what to do (only then: any other refusal has its own record).
void adviseBatchSizeFirst(IStreamOp* runModel) {
    const IModel* model = runModel->getModel();
    if (model == nullptr || model->batchSizeSet()) return;
    if (model->isDynamic()) {
        NYRT_LOG_ERROR(
            "The run-model op's model has no batch size yet: set its input shape first "
            "(nyrtSetDynamicModelInputShape; Python: nyrt.setDynamicModelInputShape), then its batch size "
            "(nyrtSetModelBatchSize; Python: nyrt.setModelBatchSize), then connect the op.\n");
    } else {
        NYRT_LOG_ERROR(
            "The run-model op's model has no batch size yet: set it first (nyrtSetModelBatchSize; Python: "
            "nyrt.setModelBatchSize), then connect the op.\n");
    }
}

// Whether the op library answers for `op` (it logs a handle it did not issue).
bool isOpHandle(nyopOp* op) {
    uint32_t type = 0;
    return nyopGetOpAttr(op, "op_type", nyopDT_UINT_32, &type) == nyopER_SUCCESS;
}

}  // namespace

nyrtErr nyrtCreateGraphInputOp(nyrtOpGraph* graph, uint32_t inputCnt, nyopOp** op) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NYRT_GRAPH_OK(graph), "NULL != graph");
    NYRT_CHECK_ARGS(op != nullptr, "NULL != op");
    if (graph->ptr_->size() != 0) {
        NYRT_LOG_ERROR("Op graph can't has more than one input op. \n");
        return nyrtER_INPUT_OP_EXISTS;
    }
    *op = nullptr;  // the op library leaves it alone when it gives no op
    nyopCreateOp(static_cast<nyopOpType>(kInputOpKey), op);
    if (*op == nullptr) return nyrtER_CREATE_OP;
    nyopSetOpAttr(*op, "input_count", nyopDT_UINT_32, nyopPARAM_ELEMENT, static_cast<unsigned int>(inputCnt));
    nyrtErr added = nyrtER_SUCCESS;
    addOpNode(graph->ptr_, *op, nyrtUtilsCreateStreamOp(*op), &added);
    return added;
    NYRT_API_END(nyrtER_CREATE_OP);
}

nyrtErr nyrtConnectOps(nyopOp* parent, nyopOp* child) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(parent != nullptr && child != nullptr, "(NULL != parent) && (NULL != child)");
    NYRT_CHECK_ARGS(isOpHandle(parent) && isOpHandle(child), "parent and child are op handles");
    if (parent == child) {
        NYRT_LOG_ERROR("Parent op and child op is same one op. \n");
        return nyrtER_SAME_OP;
    }
    const uint32_t childType = getNyopOpType(child);
    const uint32_t parentType = getNyopOpType(parent);
    if (parentType == kRunModelOpKey && childType != kCopyMemOpKey) {
        NYRT_LOG_ERROR("Can only mem copy op be child of run model op. \n");
        return nyrtER_CONNECT_OPS;
    }
    // The child's node is made first and joins the parent's graph in one
    // step of the op registry, which also checks both ops: of two threads
    // that connect one child at once, one connects it and the other is
    // refused, its graph as it was.
    std::unique_ptr<IStreamOp> childStreamOp(nyrtUtilsCreateStreamOp(child));
    IStreamOp* childOp = childStreamOp.get();
    const OpManager::Joined joined = Singleton<OpManager>::getInstance()->joinBelow(parent, child, childStreamOp);
    switch (joined.result) {
        case OpManager::Join::parentNotInGraph:
            NYRT_LOG_ERROR("Parent op must already be added in a graph. \n");
            return nyrtER_PARENT_NOT_IN_GRAPH;
        case OpManager::Join::childInGraph:
            NYRT_LOG_ERROR("Child op can't be input op or already has a parent op. \n");
            return nyrtER_CHILD_HAS_PARENT;
        case OpManager::Join::notConnected:
            return nyrtER_CONNECT_OPS;
        case OpManager::Join::joined:
            break;
    }
    if (!childOp->setInputOp(joined.parentNode->getStreamOp())) {
        NYRT_LOG_ERROR("Failed to set input op of child op. \n");
        if (childType == kRunModelOpKey) adviseBatchSizeFirst(childOp);
        return nyrtER_CONNECT_OPS;
    }
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_CONNECT_OPS);
}

nyrtErr nyrtCreateRunModelOp(nyrtModel* model, nyopOp** op) {
    NYRT_API_BEGIN();
    // A model box without its object is refused like a missing one.
    NYRT_CHECK_ARGS(op != nullptr && NYRT_MODEL_OK(model), "(NULL != op) && (NULL != model)");
    *op = nullptr;  // the op library leaves it alone when it gives no op
    nyopCreateOp(static_cast<nyopOpType>(kRunModelOpKey), op);
    if (*op == nullptr) return nyrtER_CREATE_OP;
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(model->ptr_));
    if (nyopSetOpAttr(*op, "model_addr", nyopDT_UINT_64, nyopPARAM_ELEMENT, address) != nyopER_SUCCESS) {
        return nyrtER_CREATE_OP;
    }
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_CREATE_OP);
}
