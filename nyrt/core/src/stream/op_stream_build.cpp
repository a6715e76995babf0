// op_stream_build.cpp - making a stream and building it: the validation of
// its graph, the stream order of the nodes, the IRs, the leaves, the output
// flags and the end op.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stack>
#include <string>
#include <stdexcept>

#include "common/locks_held.h"
#include "model.h"
#include "nyop_op_instruction.h"
#include "nyrt_log.h"
#include "op_stream_controller.h"
#include "stream/op_stream.h"
#include "stream_op/stream_op.h"
#include "utils/utils.h"

namespace nyvex {
namespace nyrt {

namespace {

constexpr uint32_t kInputOpType = 1;
constexpr uint32_t kRunModelOpType = 2;
constexpr uint32_t kCustomizedOpType = 20;

using InDegrees = std::map<OpDGNode*, uint32_t>;

// Follows one edge to `target`: true when every edge into it has now been
// followed, so it may be emitted.
bool followEdge(OpDirectedGraph& graph, InDegrees& inDegrees, OpDGNode* target) {
    auto found = inDegrees.find(target);
    if (found == inDegrees.end()) {
        OpDirectedGraph::EdgeList incoming;
        graph.findIncomingEdgesToNode(*target, incoming);
        found = inDegrees.emplace(target, static_cast<uint32_t>(incoming.size())).first;
    }
    if (found->second != 0) --found->second;
    return found->second == 0;
}

enum class SizesLearnt { ok, conflict, refused };

// The graph input op takes the input sizes of the op on its first edge as
// its output sizes; its input and output counts must agree.
SizesLearnt learnOutputSizes(OpDGNode* inputNode) {
    IStreamOp* op = inputNode->getStreamOp();
    if (op->inputCount() != op->outputCount()) {
        NYRT_LOG_ERROR("input op's output count conflict!");
        return SizesLearnt::conflict;
    }
    if (inputNode->getEdges().empty()) return SizesLearnt::ok;
    IStreamOp* first = inputNode->getEdges().front()->getTargetNode()->getStreamOp();
    if (first == nullptr) return SizesLearnt::refused;
    std::vector<uint32_t> sizes = first->inputSizes();
    return op->setOutputSizes(sizes) ? SizesLearnt::ok : SizesLearnt::refused;
}

// Compares the node's outputs with the inputs of every child.
bool matchesChildren(OpDGNode* node, const std::vector<uint32_t>& sizes) {
    IStreamOp* op = node->getStreamOp();
    for (OpDGEdge* edge : node->getEdges()) {
        IStreamOp* child = edge->getTargetNode()->getStreamOp();
        if (child == nullptr) {
            NYRT_LOG_ERROR("checkInputOp faile.\n");
            return false;
        }
        const std::vector<uint32_t> childSizes = child->inputSizes();
        if (childSizes.size() != sizes.size()) {
            NYRT_LOG_ERROR(
                "Fail to validate op graph because the output number of op %s doesn't match with the input number of "
                "op %s.\n",
                op->name().c_str(), child->name().c_str());
            return false;
        }
        const auto differ = std::mismatch(sizes.begin(), sizes.end(), childSizes.begin());
        if (differ.first != sizes.end()) {
            NYRT_LOG_ERROR(
                "Fail to validate op graph because the output size of op %s doesn't match with the input size of op "
                "%s.\n",
                op->name().c_str(), child->name().c_str());
            // Which sizes: the first index where they differ.
            NYRT_LOG_ERROR("Output %u of op %s is %u bytes; input %u of op %s takes %u bytes.\n",
                           static_cast<unsigned>(differ.first - sizes.begin()), op->name().c_str(), *differ.first,
                           static_cast<unsigned>(differ.first - sizes.begin()), child->name().c_str(), *differ.second);
            return false;
        }
    }
    return true;
}

// The graph input op hands each input dataset on as it came: every op below
// it takes that many buffers. A customized op answers its count through the
// caller's function, which may answer otherwise after the build: its count
// is checked at each input only.
bool takesTheInputs(OpDGNode* inputNode) {
    IStreamOp* op = inputNode->getStreamOp();
    for (OpDGEdge* edge : inputNode->getEdges()) {
        IStreamOp* child = edge->getTargetNode()->getStreamOp();
        if (child == nullptr || child->opType() == kCustomizedOpType) continue;
        if (child->inputCount() == op->outputCount()) continue;
        NYRT_LOG_ERROR(
            "Fail to validate op graph because the output number of op %s doesn't match with the input number of op "
            "%s.\n",
            op->name().c_str(), child->name().c_str());
        return false;
    }
    return true;
}

// A run-model op regroups what its parent gives in one device run (the
// parent's loop count times its output count) into loop count x batch size
// x model inputs. The build fixes both; a connection refused before the loop
// counts were worked out (its model's batch size set later, or loop counts
// in conflict) can leave them apart, and then no batch of the stream builds.
// The refusal's record is followed by one that names both ops and both
// counts: with two run-model children of one parent, the one that cannot
// take what the parent gives is not always the one connected last.
bool takesTheParentsOutputs(IStreamOp* op) {
    IStreamOp* parent = op->opType() == kRunModelOpType ? op->getInputOp() : nullptr;
    if (parent == nullptr) return true;
    const uint32_t parentLoops = parent->loopCount();
    const uint32_t parentOutputs = parent->outputCount();
    const uint32_t batch = op->batchSize();
    const uint32_t inputs = op->inputCount();
    const uint32_t loops = op->loopCount();
    const uint64_t given = static_cast<uint64_t>(parentLoops) * parentOutputs;
    uint64_t taken = 0;
    const bool overflow = __builtin_mul_overflow(static_cast<uint64_t>(batch) * inputs, loops, &taken);
    if (!overflow && taken == given) return true;
    const std::string takenText = overflow ? std::string("more than 2^64") : std::to_string(taken);
    NYRT_LOG_ERROR(
        "Failed to build run model argument because input count of run model op mismatch with output count of input "
        "op.\n");
    NYRT_LOG_ERROR(
        "Run model op %s (uid %u), input op %s (uid %u): per device run it takes batch size %u x inputs %u x loop "
        "count %u = %s, its input op gives loop count %u x outputs %u = %llu.\n",
        op->name().c_str(), op->uid(), parent->name().c_str(), parent->uid(), batch, inputs, loops, takenText.c_str(),
        parentLoops, parentOutputs, static_cast<unsigned long long>(given));
    return false;
}

// Every run-model op's model sizes can be read and fit the 32-bit sizes of
// the IRs and argument arrays (a dynamic model may have changed since it was
// connected); each refusal is logged with the op and the index.
bool runModelSizesFit(OpDirectedGraph& graph) {
    for (OpDGNode* node : graph) {
        auto* op = node == nullptr ? nullptr : dynamic_cast<StreamRunModelOp*>(node->getStreamOp());
        if (op != nullptr && !op->checkModelSizes()) return false;
    }
    return true;
}

// The exchange locks of a graph's ops: held by a build against the inputs
// of the graph's other streams (an input's exchange takes one alone).
std::vector<std::mutex*> graphOpLocks(OpDirectedGraph& graph) {
    std::vector<std::mutex*> locks;
    for (OpDGNode* node : graph) {
        IStreamOp* op = node == nullptr ? nullptr : node->getStreamOp();
        if (op != nullptr) locks.push_back(&op->exchangeLock());
    }
    return locks;
}

// The input locks of a graph's live dynamic models (their shapes are set by
// every input of every stream over them, whatever graph it comes through).
std::vector<std::mutex*> dynamicModelLocks(OpDirectedGraph& graph) {
    std::vector<std::mutex*> locks;
    for (OpDGNode* node : graph) {
        IStreamOp* op = node == nullptr ? nullptr : node->getStreamOp();
        IModel* model = op == nullptr ? nullptr : op->getModel();
        if (model != nullptr && model->isDynamic()) locks.push_back(&dynamicInputLock(model));
    }
    return locks;  // LocksHeld orders them and takes each once
}

}  // namespace

std::atomic<uint32_t> OpStream::idMaker_{PIPELINE_ID_INIT};

OpStream::OpStream(uint32_t devId, nyrtBalanceMode balMode, OpDirectedGraph* graph)
    : streamId_(++idMaker_),
      deviceId_(devId),
      balMode_(balMode),
      graph_(graph),
      graphKey_(reinterpret_cast<uintptr_t>(graph)) {
    if (nybaseCreateEvent(1, &waitEvent_) != nybaseER_SUCCESS || waitEvent_ == nullptr) {
        waitEvent_ = nullptr;
        throw std::logic_error("can't create nybase event in OpStream constructor");
    }
    logBusy_ = _nyrtIsEnvSet("NYRT_LOG_BUSY");
}

bool OpStream::build() {
    const auto builtBefore = [this] {
        if (!isBuilt_) return false;
        NYRT_LOG_ERROR("Failed to build stream %d, it has been built before.\n", static_cast<int>(streamId_));
        return true;
    };
    if (builtBefore()) return false;
    ++buildsUnderWay_;
    struct Leave {
        std::atomic<uint32_t>& count;
        ~Leave() { --count; }
    } leave{buildsUnderWay_};
    // Builds of one stream take turns: the one that comes second finds the
    // stream built (or builds it when the first one failed).
    std::lock_guard<std::mutex> turn(buildLock_);
    if (builtBefore()) return false;
    if (graph_ == nullptr) return false;
    // The build moves the graph's ops to this stream's device: refused while
    // another stream runs them on another device, before anything changes.
    if (!OpStreamController::claimGraphDevice(this)) return false;
    bool built = false;
    try {
        // The models' input locks before the ops' exchange locks, as an
        // input takes them.
        std::vector<std::mutex*> modelLocks = dynamicModelLocks(*graph_);
        LocksHeld models(modelLocks);
        LocksHeld ops(graphOpLocks(*graph_));
        built = buildHeld();
        if (built) dynamicInputLocks_ = std::move(modelLocks);
    } catch (...) {
        // A fact the build needs could not be had (memory, a model that
        // cannot answer): nothing is built, and the next build starts afresh.
        setOwnsGraphDevice(false);
        throw;
    }
    if (!built) setOwnsGraphDevice(false);
    return built;
}

bool OpStream::buildHeld() {
    if (!partsLive(PartsUse::build) || !runModelSizesFit(*graph_) || !validateDRGraph(*graph_)) return false;
    std::vector<OpDGNode*> nodeStream;
    if (!generateOpNodeStream(*graph_, nodeStream)) {
        NYRT_LOG_ERROR("Failed to generate node stream %d.\n", static_cast<int>(streamId_));
        return false;
    }
    // A refused device id stops the settings, not the build; one the op
    // library could not carry out throws.
    setDeviceId(nodeStream, deviceId_);
    // Every instruction carries the stream's id; the card checks it.
    for (OpDGNode* node : nodeStream) node->getStreamOp()->setStreamId(streamId_);
    // Everything is read before the stream takes any of it: a read that
    // throws leaves the stream as it was, unbuilt.
    std::vector<std::unique_ptr<OpIRInstruction>> irs = generateIrs(nodeStream);
    std::vector<OpIRInstruction*> leaves;
    uint32_t leafOutputs = 0;
    for (const std::unique_ptr<OpIRInstruction>& ir : irs) {
        if (!ir->isLeafNode) continue;
        leaves.push_back(ir.get());
        leafOutputs += ir->outputCount;
    }
    bool dynamic = false;
    for (OpDGNode* node : nodeStream) {
        IModel* model = node->getStreamOp()->getModel();
        if (model != nullptr && model->isDynamic()) dynamic = true;
    }
    const uint32_t endUid = nodeStream.back()->getStreamOp()->uid();
    std::vector<OpIRInstruction*> taken;
    taken.reserve(irs.size());
    for (std::unique_ptr<OpIRInstruction>& ir : irs) taken.push_back(ir.release());
    irStream_ = std::move(taken);
    leafNodeIRs_ = std::move(leaves);
    streamLeafNodeOutputCount_ = leafOutputs;
    dynamicModel_ = dynamic;
    markGetOutputFlag();
    endOpUId_ = endUid;
    isBuilt_ = true;
    return true;
}

bool OpStream::isLeafNode(uint32_t uid) {
    for (const OpIRInstruction* ir : irStream_) {
        if (ir->isLeafNode && ir->uid == uid) return true;
    }
    return false;
}

void OpStream::markGetOutputFlag() {
    for (OpIRInstruction* ir : irStream_) {
        if (ir->getNode()->getStreamOp()->getOutputFlag()) ir->opFlag |= nyop::GET_OUTPUT_FLAG;
    }
}

bool checkInputOp(OpDGNode* curNode) {
    for (OpDGEdge* edge : curNode->getEdges()) {
        IStreamOp* child = edge->getTargetNode()->getStreamOp();
        if (child != nullptr && child->opType() == kRunModelOpType) return true;
    }
    IStreamOp* op = curNode->getStreamOp();
    if (op == nullptr) return false;
    if (op->opType() != kInputOpType) return true;
    switch (learnOutputSizes(curNode)) {
        case SizesLearnt::conflict:
            return false;
        case SizesLearnt::refused:
            NYRT_LOG_ERROR("faile to set input op output sizes!");
            return false;
        case SizesLearnt::ok:
            break;
    }
    return true;
}

bool validateDRGraph(OpDirectedGraph& graph) {
    if (graph.size() < 2) {
        NYRT_LOG_ERROR("The DR graph has no valid node.\n");
        return false;
    }
    if (graph.isCyclic()) {
        NYRT_LOG_ERROR("The DR graph has a loop.\n");
        return false;
    }
    std::stack<OpDGNode*> stack;
    InDegrees inDegrees;
    stack.push(*graph.begin());
    inDegrees[*graph.begin()] = 0;
    while (!stack.empty()) {
        OpDGNode* node = stack.top();
        stack.pop();
        // A node without a stream op fails here even above a run-model op.
        if (node->getStreamOp() == nullptr || !checkInputOp(node)) {
            NYRT_LOG_ERROR("checkInputOp faile.\n");
            return false;
        }
        IStreamOp* op = node->getStreamOp();
        if (!takesTheParentsOutputs(op)) return false;
        const bool inputOp = op->opType() == kInputOpType;
        std::vector<uint32_t> sizes = op->outputSizes();
        if (sizes.empty() && inputOp) {
            // Above a run-model op the input op learns its sizes here.
            if (learnOutputSizes(node) != SizesLearnt::ok) return false;
            sizes = op->outputSizes();
        }
        // Its sizes came from the first op below: they say nothing of its count.
        if (inputOp && !takesTheInputs(node)) return false;
        if (!matchesChildren(node, sizes)) return false;
        for (OpDGEdge* edge : node->getEdges()) {
            if (followEdge(graph, inDegrees, edge->getTargetNode())) stack.push(edge->getTargetNode());
        }
    }
    return true;
}

bool generateOpNodeStream(OpDirectedGraph& graph, std::vector<OpDGNode*>& nodeStream) {
    OpDGNode* root = graph.size() != 0 ? *graph.begin() : nullptr;
    if (root == nullptr) {
        NYRT_LOG_TRACE("Failed to generate node stream because ir graph is empty! \n");
        return false;
    }
    std::stack<OpDGNode*> stack;
    InDegrees inDegrees;
    stack.push(root);
    inDegrees[root] = 0;
    while (!stack.empty()) {
        OpDGNode* node = stack.top();
        IStreamOp* op = node->getStreamOp();
        NYRT_LOG_TRACE("Node [%d] pop up from node stack \n", op->typeId());
        stack.pop();
        nodeStream.push_back(node);
        if (node->getEdges().empty()) {
            op->markGetOutputFlag();
            op->markAsLeafNode();
            continue;
        }
        for (OpDGEdge* edge : node->getEdges()) {
            if (!followEdge(graph, inDegrees, edge->getTargetNode())) continue;
            stack.push(edge->getTargetNode());
            NYRT_LOG_DEBUG("Node [%d] push into node stack \n", op->typeId());
        }
    }
    return true;
}

bool setDeviceId(std::vector<OpDGNode*>& nodeStream, uint32_t deviceId) {
    for (OpDGNode* node : nodeStream) {
        IStreamOp* op = node->getStreamOp();
        if (!op->setDeviceId(deviceId)) {
            NYRT_LOG_ERROR("Failed to set device id for op [%s].\n", op->name().c_str());
            return false;
        }
    }
    return true;
}

std::vector<std::unique_ptr<OpIRInstruction>> generateIrs(const std::vector<OpDGNode*>& nodeStream) {
    std::vector<std::unique_ptr<OpIRInstruction>> irs;
    irs.reserve(nodeStream.size());
    for (size_t i = 0; i < nodeStream.size(); ++i) {
        irs.emplace_back(new OpIRInstruction(nodeStream[i], static_cast<uint32_t>(i)));
    }
    return irs;
}

std::vector<OpIRInstruction*> generateIrStream(const std::vector<OpDGNode*>& nodeStream) {
    std::vector<std::unique_ptr<OpIRInstruction>> irs = generateIrs(nodeStream);
    std::vector<OpIRInstruction*> irStream;
    irStream.reserve(irs.size());
    for (std::unique_ptr<OpIRInstruction>& ir : irs) irStream.push_back(ir.release());
    return irStream;
}

}  // namespace nyrt
}  // namespace nyvex
