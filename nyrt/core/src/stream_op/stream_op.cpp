// stream_op.cpp - the generic stream op: every fact is read anew from the op
// while it lives.
#include "stream_op/stream_op.h"

#include "model_mgr.h"
#include "nyop_api.h"
#include "utils/utils.h"

namespace nyvex {
namespace nyrt {

// The uid and name are taken once at construction; name() falls back to the stored name when
// liveOp() no longer yields an op.
StreamOp::StreamOp(nyopOp* op) : nyopOp_(op), joinedUid_(nyopOpUid(op)), joinedName_(nyopOpName(op)) {}

// This accessor and the ones that follow call liveOp() on every call, so each fact comes from the
// op as it is at that moment.
int StreamOp::typeId() { return nyopOpTypeId(liveOp()); }
uint32_t StreamOp::opType() { return getNyopOpType(liveOp()); }
uint32_t StreamOp::deviceId() { return nyopOpDeviceId(liveOp()); }
bool StreamOp::setDeviceId(uint32_t deviceId) { return setNyopOpDeviceId(liveOp(), deviceId); }
uint32_t StreamOp::configCount() { return nyopOpConfigCount(liveOp()); }
uint32_t StreamOp::bufferCount() { return nyopOpBufferCount(liveOp()); }
std::vector<uint64_t> StreamOp::getConfigAddressList() { return nyopOpConfigList(liveOp()); }

// The token is zeroed first so that a caller sees 0 whenever no configs come back; a loan token is
// taken only when the list is non-empty. The pool and sizes are ignored here.
std::vector<uint64_t> StreamOp::uploadConfigsFor(uint32_t streamId, DeviceBlockPool* /*pool*/,
                                                 std::vector<uint64_t>* /*sizes*/, uint64_t* token) {
    *token = 0;
    nyopOp* op = liveOp();
    std::vector<uint64_t> configs = nyopOpConfigList(op, &streamId);
    if (!configs.empty()) *token = nyopLoanToken(op);
    return configs;
}

// The release count is read before the model is stored. If a release lands between the two steps,
// liveAt_ lags the manager's count, and the next modelLive() checks the model again instead of
// trusting it. A null model gets generation 0.
bool StreamOp::setModel(IModel* model) {
    // The count read first: a release after it makes the next check look again.
    const uint64_t releases = ModelMgr::releaseCount();
    model_ = model;
    modelGeneration_ = model == nullptr ? 0 : ModelMgr::generationOf(model);
    liveAt_ = releases;
    return true;
}

// Fast path: if no release has happened since the last confirmation, the model is still live.
// Example: liveAt_ 5 and count 5 gives true with no lookup; at count 6 ModelMgr::isLive is asked,
// and on success liveAt_ becomes 6.
bool StreamOp::modelLive() {
    // A model the manager did not make is kept alive by whoever gave it.
    if (model_ == nullptr || modelGeneration_ == 0) return true;
    const uint64_t releases = ModelMgr::releaseCount();
    if (liveAt_.load() == releases) return true;
    if (!ModelMgr::isLive(model_, modelGeneration_)) return false;
    liveAt_ = releases;
    return true;
}
std::string StreamOp::name() {
    nyopOp* op = liveOp();
    return op != nullptr ? nyopOpName(op) : joinedName_;
}
uint32_t StreamOp::inputCount() { return nyopOpInputCount(liveOp()); }
uint32_t StreamOp::outputCount() { return nyopOpOutputCount(liveOp()); }
std::vector<uint32_t> StreamOp::inputSizes() { return nyopOpInputSizes(liveOp()); }
std::vector<uint32_t> StreamOp::outputSizes() { return nyopOpOutputSizes(liveOp()); }
// The base op ignores the sizes and reports success; only StreamInputOp stores them.
bool StreamOp::setOutputSizes(std::vector<uint32_t>& /*sizes*/) { return true; }
bool StreamOp::isRunmodelInput() { return nyvex::nyrt::isRunmodelInput(liveOp()); }
bool StreamOp::isAllPropertiesConfigured() { return nyvex::nyrt::isAllPropertiesConfigured(liveOp()); }
uint64_t StreamOp::bufferAddr() { return nyopBufferAddr(liveOp()); }
std::vector<nyrtShape> StreamOp::getInputShapes() { return nyopOpInputShape(liveOp()); }
std::vector<nyrtShape> StreamOp::getOutputShapes() { return nyopOpOutputShape(liveOp()); }

// There is one slot per buffer, and a slot whose "buffer_address" attribute cannot be read stays
// 0.
std::vector<uint64_t> StreamOp::getBufferAddresses() {
    nyopOp* op = liveOp();
    const uint32_t count = nyopOpBufferCount(op);
    std::vector<uint64_t> addresses(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t address = 0;
        if (answered(nyopGetOpAttrArray(op, "buffer_address", nyopDT_UINT_64, static_cast<int>(i), &address),
                     "buffer_address")) {
            addresses[i] = address;
        }
    }
    return addresses;
}

// Stores the parent first, because setPreOpArg reads inOp_. Its result is the result of
// setPreOpArg.
bool StreamOp::setInputOp(IStreamOp* op) {
    inOp_ = op;
    return setPreOpArg();
}

// Holds the sizes pushed down by a run-model child while setPreOpArg walks up the chain.
bool StreamInputOp::setOutputSizes(std::vector<uint32_t>& sizes) {
    outputSizes_ = sizes;
    return true;
}

}  // namespace nyrt
}  // namespace nyvex
