// op_manager.cpp - the op registry.
#include "op_manager.h"

#include "nyop_api_impl.h"
#include "stream_op/stream_op_interface.h"

namespace nyvex {
namespace nyrt {

template class Singleton<OpManager>;

namespace {

// Called by nyopDestroyOp with no lock of either library held.
void onOpDestroyed(nyopOp* op) noexcept {
    try {
        Singleton<OpManager>::getInstance()->opDestroyed(op);
    } catch (...) {
        // The registry's lock failed: nothing was changed.
    }
}

}  // namespace

OpManager::OpManager() { nyop::setOpDestroyHook(&onOpDestroyed); }

OpManager::Joined OpManager::joinBelow(nyopOp* parent, nyopOp* child, std::unique_ptr<IStreamOp>& streamOp) {
    // Made before the lock is taken; whatever the graph does not take goes
    // with this call.
    auto node = std::make_unique<OpDGNode>(streamOp.get());
    auto edge = std::make_unique<OpDGEdge>(node.get());
    std::lock_guard<std::mutex> lock(nyopOp2OpNodeDictMutex_);
    auto parentEntry = nyopOp2OpNodeDict_.find(parent);  // a null op is never registered
    if (parentEntry == nyopOp2OpNodeDict_.end()) return {Join::parentNotInGraph, nullptr};
    if (child == nullptr || nyopOp2OpNodeDict_.count(child) != 0) return {Join::childInGraph, nullptr};
    OpDirectedGraph* graph = parentEntry->second.first;
    OpDGNode* parentNode = parentEntry->second.second;
    auto childEntry = nyopOp2OpNodeDict_.emplace(child, std::make_pair(graph, node.get())).first;
    try {
        graph->addNode(*node);  // a new node is never in the graph
    } catch (...) {
        nyopOp2OpNodeDict_.erase(childEntry);
        throw;
    }
    OpDGNode* joined = node.release();  // the graph owns the node and its stream op now
    streamOp.release();
    if (!graph->connect(*parentNode, *joined, *edge)) return {Join::notConnected, parentNode};
    edge.release();  // the parent node's edge list holds it now
    return {Join::joined, parentNode};
}

bool OpManager::registerOp(nyopOp* op, OpDirectedGraph* graph, OpDGNode* node) {
    if (op == nullptr || graph == nullptr || node == nullptr) return false;
    std::lock_guard<std::mutex> lock(nyopOp2OpNodeDictMutex_);
    nyopOp2OpNodeDict_.emplace(op, std::make_pair(graph, node));
    return true;
}

OpDirectedGraph* OpManager::findGraph(nyopOp* op) {
    if (op == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(nyopOp2OpNodeDictMutex_);
    auto it = nyopOp2OpNodeDict_.find(op);
    return it == nyopOp2OpNodeDict_.end() ? nullptr : it->second.first;
}

OpDGNode* OpManager::findNode(nyopOp* op) {
    if (op == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(nyopOp2OpNodeDictMutex_);
    auto it = nyopOp2OpNodeDict_.find(op);
    return it == nyopOp2OpNodeDict_.end() ? nullptr : it->second.second;
}

bool OpManager::unRegisterOp(nyopOp* op) {
    std::lock_guard<std::mutex> lock(nyopOp2OpNodeDictMutex_);
    return nyopOp2OpNodeDict_.erase(op) != 0;
}

void OpManager::unRegisterGraphOps(const OpDirectedGraph* graph) {
    std::lock_guard<std::mutex> lock(nyopOp2OpNodeDictMutex_);
    for (auto it = nyopOp2OpNodeDict_.begin(); it != nyopOp2OpNodeDict_.end();) {
        it = it->second.first == graph ? nyopOp2OpNodeDict_.erase(it) : std::next(it);
    }
}

void OpManager::opDestroyed(nyopOp* op) {
    std::lock_guard<std::mutex> lock(nyopOp2OpNodeDictMutex_);
    auto it = nyopOp2OpNodeDict_.find(op);
    if (it == nyopOp2OpNodeDict_.end()) return;
    IStreamOp* streamOp = it->second.second->getStreamOp();
    if (streamOp != nullptr) streamOp->markOpDestroyed();
    nyopOp2OpNodeDict_.erase(it);
}

bool OpManager::clearOps() {
    std::lock_guard<std::mutex> lock(nyopOp2OpNodeDictMutex_);
    nyopOp2OpNodeDict_.clear();
    return true;
}

}  // namespace nyrt
}  // namespace nyvex
