// op_instruction.cpp - the host IR of one op, read from its stream op when
// the stream is built, and the device op instruction made from it.
#include "op_instruction/op_instruction.h"

#include "device_block_pool.h"
#include "model_mgr.h"
#include "op_dg_node.h"

namespace nyvex {
namespace nyrt {

OpIRInstruction::OpIRInstruction(OpDGNode* node, uint32_t /*sequence*/) : node_(node) {
    IStreamOp* op = node->getStreamOp();
    streamId = op->streamId();
    opName = op->name();
    uid = op->uid();
    typeId = static_cast<uint32_t>(op->typeId());
    opType = op->opType();
    deviceId = op->deviceId();
    batchSize = op->batchSize();
    model_ = op->getModel();
    modelGeneration_ = model_ == nullptr ? 0 : ModelMgr::generationOf(model_);
    IStreamOp* inputOp = op->getInputOp();
    inputOpUid = inputOp != nullptr ? inputOp->uid() : 0;
    loopCount = op->loopCount();
    inputCount = op->inputCount();
    inputSizes = op->inputSizes();
    outputCount = op->outputCount();
    outputSizes = op->outputSizes();
    configCount = op->configCount();
    bufferCount = op->bufferCount();
    isLeafNode = op->isLeafNode();
}

nyopOp* OpIRInstruction::liveOp() {
    IStreamOp* op = node_ == nullptr ? nullptr : node_->getStreamOp();
    return op == nullptr ? nullptr : op->liveOp();
}

IModel* OpIRInstruction::liveModel() const {
    if (model_ == nullptr || modelGeneration_ == 0) return model_;
    return ModelMgr::isLive(model_, modelGeneration_) ? model_ : nullptr;
}

std::vector<uint64_t> OpIRInstruction::getUpdatedConfigList() { return node_->getStreamOp()->getConfigAddressList(); }

std::vector<uint64_t> OpIRInstruction::getBufferAddresses() { return node_->getStreamOp()->getBufferAddresses(); }

OpIRBuffer OpIRInstruction::uploadForInput(DeviceBlockPool* pool) {
    IStreamOp* op = node_->getStreamOp();
    OpIRBuffer buffer;
    // The op is the graph's: another stream's input may be in the middle of
    // its own exchange with it.
    std::lock_guard<std::mutex> exchange(op->exchangeLock());
    const uint64_t before = deviceEpoch(deviceId);
    buffer.opConfigList = op->uploadConfigsFor(streamId, pool, &buffer.opConfigSizes, &buffer.loanToken);
    buffer.bufferList = op->getBufferAddresses();
    buffer.epoch = epochSince(deviceId, before);
    return buffer;
}

OpInstruction::OpInstruction(OpIRInstruction& ir, uint32_t /*devId*/)
    : seperator(nyop::OP_INSTRUCTION_SEPERATOR),
      streamId(ir.streamId),
      sequenceId(ir.sequenceId),
      uid(ir.uid),
      typeId(ir.typeId),
      opAddr(ir.opAddr),
      argsArray(0),
      argsSize(0),
      outputCount(0),
      opFlag(ir.opFlag),
      opTotalNum(0),
      branchCount(0),
      branchJumpList(0) {}

}  // namespace nyrt
}  // namespace nyvex
