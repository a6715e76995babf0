// nyop_op_customized.cpp - op that runs one entry point of a loaded
// customized device-operator file.

#include "op/nyop_op_customized.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {

// Name and entry address stay empty and zero until setOpNameAddress is called.
nyopCustomizedOp::nyopCustomizedOp() : opname_(""), opaddress_(0) { initConfigSizeList(); }

nyopCustomizedOp::~nyopCustomizedOp() {}

// Returns the pointer exactly as stored: setOpNameAddress keeps the caller's pointer, so that
// string must outlive the op.
const char* nyopCustomizedOp::name() { return opname_; }

int nyopCustomizedOp::typeId() { return RUN_CUSTOM; }

nyopOpType nyopCustomizedOp::opType() { return nyopOP_CUSTOMIZED_OP; }

// Takes any name and address without a check and always reports success.
bool nyopCustomizedOp::setOpNameAddress(const char* opName, uint64_t opAddress) {
    opname_ = opName;
    opaddress_ = opAddress;
    return true;
}

uint64_t nyopCustomizedOp::getOpAddress() { return opaddress_; }

// Every index gives 0.
uint64_t nyopCustomizedOp::getBufferAddressByIndex(uint32_t) { return 0; }

// No parameter block until the caller sets one.
void nyopCustomizedOp::initConfigSizeList() { opCfgSizeList_.clear(); }

// The caller's block is read at every execution, so changes made to it
// between runs take effect.
std::vector<uint64_t> nyopCustomizedOp::getConfigAddressList() {
    // Cleared first so addresses from an earlier run are never returned; if the upload fails the
    // caller gets an empty list.
    opConfigArray_.clear();
    if (!uploadConfigToDevice(opCfgSizeList_)) return {};
    return opConfigArray_;
}

// The index is forwarded unchecked along with the op name. If no callback set is active or this
// function is absent, it warns and returns 0.
uint32_t nyopCustomizedOp::inputSize(int index) {
    if (bCfgCallbackFlag_ && opCustomizedCfgCallback_.getInputSize)
        return opCustomizedCfgCallback_.getInputSize(opname_, uint32_t(index));
    NYOP_LOG_WARN("please set correct op cfg callback. default inputSize is 0.");
    return 0;
}

uint32_t nyopCustomizedOp::outputSize(int index) {
    if (bCfgCallbackFlag_ && opCustomizedCfgCallback_.getOutputSize)
        return opCustomizedCfgCallback_.getOutputSize(opname_, uint32_t(index));
    NYOP_LOG_WARN("please set correct op cfg callback. default outputSize is 0.");
    return 0;
}

// The range is checked before the callback, so the callback only ever sees indexes in [0,
// inputCount()).
nybaseShape* nyopCustomizedOp::inputShape(int index) {
    uint32_t count = inputCount();
    if (index < 0 || uint32_t(index) >= count) {
        NYOP_LOG_ERROR("nyop: index=%d is out of range [0,%d).\n", index, static_cast<int>(count));
        return nullptr;
    }
    if (bCfgCallbackFlag_ && opCustomizedCfgCallback_.getInputShape)
        return opCustomizedCfgCallback_.getInputShape(opname_, uint32_t(index));
    NYOP_LOG_WARN("please set correct op cfg callback. default inputShape is null.");
    return nullptr;
}

nybaseShape* nyopCustomizedOp::outputShape(int index) {
    uint32_t count = outputCount();
    if (index < 0 || uint32_t(index) >= count) {
        NYOP_LOG_ERROR("nyop: index=%d is out of range [0,%d).\n", index, static_cast<int>(count));
        return nullptr;
    }
    if (bCfgCallbackFlag_ && opCustomizedCfgCallback_.getOutputShape)
        return opCustomizedCfgCallback_.getOutputShape(opname_, uint32_t(index));
    NYOP_LOG_WARN("please set correct op cfg callback. default outputShape is null.");
    return nullptr;
}

// Only the low byte of the callback set's isRunModelInput value is returned.
uint8_t nyopCustomizedOp::isRunModelInput() { return uint8_t(opCustomizedCfgCallback_.isRunModelInput & 0xFF); }

NYOP_REGISTER_OP(nyopCustomizedOp, nyopOP_CUSTOMIZED_OP);

}  // namespace nyop
}  // namespace nyvex
