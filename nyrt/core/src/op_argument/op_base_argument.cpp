// op_base_argument.cpp - header and entries of an op argument array, their
// index arithmetic, the upload, the common builder and the release of the
// device memory the argument owns.
#include "op_argument/op_base_argument.h"

#include <stdexcept>

#include "nydevrt.h"
#include "nyop_api.h"
#include "nyrt_log.h"
#include "op_dg_node.h"

namespace nyvex {
namespace nyrt {

namespace {

// Run-model ops, case 2 in the factory, are the one op type whose configuration records the
// argument does not release.
constexpr uint32_t kRunModelOpType = 2;
// The header sits at the start of the device array and the pointer entries follow it, so entries
// are uploaded at argsAddr_ + kHeaderBytes.
constexpr uint64_t kHeaderBytes = sizeof(nyop::NyopOpArgumentHeader);

void* asPtr(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// An output or intermediate buffer.
void freeBuffer(DeviceMemory memory, uint32_t device, uint64_t address, const std::string& opName) {
    int rc = 0;
    // Only inout memory has its own free call; every other kind is released through the ddr-share
    // free.
    if (memory == DeviceMemory::inout) {
        NYRT_LOG_DEBUG("Call nydevrt_free_inout to free output addr: [%p]. op: [%s].\n", asPtr(address),
                       opName.c_str());
        rc = nydevrt_free_inout(device, address);
    } else {
        NYRT_LOG_DEBUG("Call nydevrt_free_ddr_share to free output addr: [%p]. op: [%s].\n", asPtr(address),
                       opName.c_str());
        rc = nydevrt_free_ddr_share(device, address);
    }
    // A failed free is only logged. The caller goes on releasing the rest, since destructors
    // cannot report failure.
    if (rc != 0) {
        NYRT_LOG_ERROR("Failed to free stream op output memory in device [%d]. Error code is [%d]. op: [%s].\n",
                       static_cast<int>(device), rc, opName.c_str());
    }
}

}  // namespace

bool ownsConfigRecords(uint32_t opType) { return opType != kRunModelOpType; }

// Returns true only when there is a nonzero loan token, an IR, and a pool that is open, and the IR
// still has a live op that accepts the recycle_stream_block attribute. On true the caller treats
// the op as having taken its buffers back.
bool handBackToOp(OpIRInstruction* ir, DeviceBlockPool* pool, uint64_t token) {
    if (token == 0 || ir == nullptr || pool == nullptr || !pool->isOpen()) return false;
    nyopOp* op = ir->liveOp();
    return op != nullptr &&
           nyopSetOpAttr(op, "recycle_stream_block", nyopDT_UINT_64, nyopPARAM_ELEMENT, token) == nyopER_SUCCESS;
}

// Walks each dataset's buffer record. Records the device no longer holds since its epoch are
// skipped entirely. Otherwise the loan is offered back to the op first, then the configuration
// records are released, then the plain buffers, unless the op took them back.
void releaseIrBuffers(const std::vector<OpIRBuffer>& irBufferList, bool ownsRecords, uint32_t deviceId,
                      uint32_t datasetId, const std::string& opName, OpIRInstruction* ir, DeviceBlockPool* pool) {
    // Each dataset's records and buffers in turn, with nothing allocated:
    // this runs in destructors, on the card's thread among others.
    for (const OpIRBuffer& buffer : irBufferList) {
        // A reset of the device since they were had released them: nothing
        // of them goes back, neither to the op (whose loan record the
        // stream's end drops) nor to the pool or the card.
        if (!heldSince(deviceId, buffer.epoch)) {
            NYRT_LOG_DEBUG("Records and buffers of op [%s] for dataset id [%d] went with a reset of device [%u].\n",
                           opName.c_str(), static_cast<int>(datasetId), deviceId);
            continue;
        }
        // A loan its op took back leaves only the records with a size to give
        // back.
        const bool returned = handBackToOp(ir, pool, buffer.loanToken);
        // With ownsRecords false, as for run-model ops, the configuration records are left alone
        // and only the buffers are considered.
        for (size_t i = 0; ownsRecords && i < buffer.opConfigList.size(); ++i) {
            const uint64_t address = buffer.opConfigList[i];
            if (address == 0) continue;
            // A record whose size is known is offered to the pool and freed only if the pool
            // refuses it or is absent. A record with no size is skipped when the op took its loan
            // back, and freed otherwise. Sizes pair with records by index, so the two lists must
            // stay aligned.
            if (i < buffer.opConfigSizes.size()) {
                if (pool != nullptr && pool->give(DeviceMemory::stream, deviceId, buffer.opConfigSizes[i], address,
                                                  buffer.epoch)) {
                    continue;
                }
            } else if (returned) {
                continue;
            }
            NYRT_LOG_DEBUG("Call nydevrt_free_stream to free [%p].\n", asPtr(address));
            const int rc = nydevrt_free_stream(deviceId, address);
            if (rc != 0) {
                NYRT_LOG_ERROR("Failed to free op argument memory for dataset id [%d] in DDR. Error code is [%d].\n",
                               static_cast<int>(datasetId), rc);
            }
        }
        // The op took the whole loan back, so freeing bufferList here would release memory the op
        // now holds.
        if (returned) continue;
        for (uint64_t address : buffer.bufferList) {
            if (address != 0) freeBuffer(DeviceMemory::ddrShare, deviceId, address, opName);
        }
    }
}

BaseOpArgument::BaseOpArgument(OpIRInstruction* ir, uint32_t datasetId) : datasetId_(datasetId), opIR_(ir) {
    // The check comes before any member is read from the IR; isLeaf and the other accessors rely
    // on opIR_ being non-null afterwards.
    if (ir == nullptr) throw std::invalid_argument("Failure of constructor of IOpArgument");
    deviceId_ = ir->deviceId;
    opName_ = ir->opName;
    header_.loopCount = ir->loopCount;
    // One sample per loop by default; the copy-memory build overrides this with the model's batch
    // size.
    header_.batchSize = 1;
    header_.configCount = ir->configCount;
    header_.inputCount = ir->inputCount;
    header_.outputCount = ir->outputCount;
    ownsConfigRecords_ = ownsConfigRecords(ir->opType);
}

// Releases the adopted IR buffers first, then every block that allocate recorded. Each block is
// offered to recycle first. Plain blocks are freed by their memory kind, and argument arrays
// always through the stream free.
BaseOpArgument::~BaseOpArgument() {
    releaseIrBuffers(irBufferList_, ownsConfigRecords_, deviceId_, datasetId_, opName_, opIR_, pool_.get());
    for (const OwnedBlock& block : ownedBlocks_) {
        if (recycle(block)) continue;
        if (!block.isArray) {
            freeBuffer(block.memory, deviceId_, block.address, opName_);
            continue;
        }
        NYRT_LOG_DEBUG("Call nydevrt_free_stream to free arg array addr: [%p], op: [%s].\n", asPtr(block.address),
                       opName_.c_str());
        const int rc = nydevrt_free_stream(deviceId_, block.address);
        if (rc != 0) {
            NYRT_LOG_ERROR("Failed to free stream arg array in device [%d]. Error code is [%d]. op: [%s].\n",
                           static_cast<int>(deviceId_), rc, opName_.c_str());
        }
    }
    address2SizeDict_.clear();
}

// The address is zeroed first, so a failure leaves 0 behind. Only a success with a nonzero address
// is recorded, together with its epoch, and the destructor and recycle later work from that record
// alone.
int BaseOpArgument::allocate(DeviceMemory memory, uint64_t size, bool isArray, uint64_t* address, bool* fromCard) {
    *address = 0;
    uint64_t epoch = 0;
    const int rc = acquireDeviceBlock(pool_.get(), memory, deviceId_, size, address, fromCard, &epoch);
    if (rc == 0 && *address != 0) ownedBlocks_.push_back(OwnedBlock{*address, size, memory, isArray, epoch});
    return rc;
}

bool BaseOpArgument::recycle(const OwnedBlock& block) {
    return settleBlock(pool_.get(), block.memory, deviceId_, block.size, block.address, block.epoch);
}

// failureFormat receives the return code and the op name; debugFormat receives address, size and
// op name, and is logged only when the block came from the card. The recorded size is what
// getOutputSize later returns for this address.
bool BaseOpArgument::appendNewOutput(DeviceMemory memory, uint32_t size, const char* failureFormat,
                                     const char* debugFormat) {
    uint64_t address = 0;
    bool fromCard = false;
    const int rc = allocate(memory, size, false, &address, &fromCard);
    if (rc != 0) {
        NYRT_LOG_ERROR(failureFormat, rc, opName_.c_str());
        return false;
    }
    if (fromCard) NYRT_LOG_DEBUG(debugFormat, asPtr(address), static_cast<int>(size), opName_.c_str());
    argPointersInDdr_.push_back(address);
    address2SizeDict_[address] = size;
    return true;
}

bool BaseOpArgument::placeArray(const char* debugFormat) {
    // One 8-byte word per entry plus three more for what precedes them. For example, 10 entries
    // need (10 + 3) * 8 = 104 bytes.
    const uint64_t size = (argPointersInDdr_.size() + 3) * 8;
    uint64_t address = 0;
    bool fromCard = false;
    const int rc = allocate(DeviceMemory::stream, size, true, &address, &fromCard);
    if (rc != 0) {
        NYRT_LOG_ERROR("Failed to malloc stream memory for op argument array in DDR. Error code is %d .\n", rc);
        return false;
    }
    if (fromCard) NYRT_LOG_DEBUG(debugFormat, asPtr(address), static_cast<int>(size), opName_.c_str());
    argsAddr_ = address;
    // A successful allocation could still yield address 0; uploading to it would write the header
    // at address 0.
    if (argsAddr_ == 0) {
        NYRT_LOG_ERROR("Failed to generate Op argument array.\n");
        return false;
    }
    // An array the card did not receive whole would run on whatever the
    // block held before: the build fails instead.
    return uploadArgsToDevice();
}

bool BaseOpArgument::isLeaf() const { return opIR_->isLeafNode; }

bool BaseOpArgument::isRunmodelInput() const {
    OpDGNode* node = opIR_->getNode();
    // A missing node or stream op counts as not a run-model input, so outputs default to ddr-share
    // memory.
    return node != nullptr && node->getStreamOp() != nullptr && node->getStreamOp()->isRunmodelInput();
}

// Clamps to the built array. A start at or past the end gives an empty vector, and a count running
// past the end is cut short. With 10 entries, first 8 and count 5 give entries 8 and 9. Testing
// count < size - first avoids overflowing first + count.
std::vector<uint64_t> BaseOpArgument::entries(uint64_t first, uint64_t count) const {
    const uint64_t size = argPointersInDdr_.size();
    if (first >= size) return {};
    const uint64_t last = count < size - first ? first + count : size;
    return std::vector<uint64_t>(argPointersInDdr_.begin() + static_cast<std::ptrdiff_t>(first),
                                 argPointersInDdr_.begin() + static_cast<std::ptrdiff_t>(last));
}

// The array is laid out as loopCount * configCount configuration entries, then, for each (loop,
// batch) run in order, its inputs followed by its outputs. With 2 loops, 1 config, batch 1, 2
// inputs and 1 output, loop 1 starts at 2 + (1 * 1 + 0) * 3 = 5: inputs at 5 and 6, output at 7.
bool BaseOpArgument::ioPosition(uint32_t loopIndex, uint32_t batchIndex, uint64_t* position) {
    const uint64_t batch = batchSize();
    if (loopIndex >= loopCount() || batchIndex >= batch) return false;
    const uint64_t perRun = static_cast<uint64_t>(inputCount()) + outputCount();
    *position = static_cast<uint64_t>(loopCount()) * configCount() + (loopIndex * batch + batchIndex) * perRun;
    return true;
}

std::vector<uint64_t> BaseOpArgument::getConfigs() {
    return entries(0, static_cast<uint64_t>(configCount()) * loopCount());
}

std::vector<uint64_t> BaseOpArgument::ioEntries(uint32_t loopIndex, uint32_t batchIndex, bool outputs) {
    uint64_t position = 0;
    if (!ioPosition(loopIndex, batchIndex, &position)) {
        NYRT_LOG_ERROR("The parameter of setOutputArg is out of scope. loopIndex: %d, batchIndex: %d.\n",
                       static_cast<int>(loopIndex), static_cast<int>(batchIndex));
        return {};
    }
    // The outputs of a run start right after its inputCount inputs.
    return outputs ? entries(position + inputCount(), outputCount()) : entries(position, inputCount());
}

std::vector<uint64_t> BaseOpArgument::getInputs(uint32_t loopIndex, uint32_t batchIndex) {
    return ioEntries(loopIndex, batchIndex, false);
}

std::vector<uint64_t> BaseOpArgument::getOutputs(uint32_t loopIndex, uint32_t batchIndex) {
    return ioEntries(loopIndex, batchIndex, true);
}

bool BaseOpArgument::setOutputArg(uint32_t loopIndex, uint32_t batchIndex, uint32_t outputIndex, uint64_t dataPtr) {
    uint64_t position = 0;
    // An array not built yet has no entry to replace either.
    if (!ioPosition(loopIndex, batchIndex, &position) || outputIndex >= outputCount() ||
        position + inputCount() + outputIndex >= argPointersInDdr_.size()) {
        NYRT_LOG_ERROR(
            "The parameter of setOutputArg is out of scope. loopIndex: %d, batchIndex: %d, outputIndex: %d.\n",
            static_cast<int>(loopIndex), static_cast<int>(batchIndex), static_cast<int>(outputIndex));
        return false;
    }
    argPointersInDdr_[position + inputCount() + outputIndex] = dataPtr;
    return true;
}

int BaseOpArgument::opType() { return static_cast<int>(opIR_->opType); }

// An address the argument never allocated through appendNewOutput or getOutputArgs reports size 0.
uint64_t BaseOpArgument::getOutputSize(uint64_t address) {
    const auto it = address2SizeDict_.find(address);
    return it == address2SizeDict_.end() ? 0 : it->second;
}

// An out-of-range index reads as 0 rather than failing.
uint64_t BaseOpArgument::getPointerInArgArray(uint32_t index) {
    return index < argPointersInDdr_.size() ? argPointersInDdr_[index] : 0;
}

bool BaseOpArgument::uploadArgsToDevice() {
    // Two copies are made: the header to the block start, then 8 bytes per entry directly after
    // it. If the second copy fails, the device block keeps the new header over stale entries; only
    // the false return signals this.
    int rc = nydevrt_memcpy(deviceId_, &header_, kHeaderBytes, argsAddr_, kHost2Ddr);
    if (rc != 0) {
        NYRT_LOG_ERROR("Failed to copy argument array header from host to device for Op %s, Error code is %d.\n",
                       opName_.c_str(), rc);
        return false;
    }
    NYRT_LOG_DEBUG("Copy argument array header from host to device for Op %s.\n", opName_.c_str());
    rc = nydevrt_memcpy(deviceId_, argPointersInDdr_.data(), argPointersInDdr_.size() * 8, argsAddr_ + kHeaderBytes,
                        kHost2Ddr);
    if (rc != 0) {
        NYRT_LOG_ERROR("Failed to copy argument array from host to device for Op %s, Error code is %d.\n",
                       opName_.c_str(), rc);
        return false;
    }
    NYRT_LOG_DEBUG("Copy argument array from host to device for Op %s. Array size is  %d", opName_.c_str(),
                   static_cast<int>(argPointersInDdr_.size()));
    return true;
}

// Appends every buffer's configuration records in loop order, then, for each loop, the input op's
// outputs at batch index 0 followed by this op's outputs. The outputs are newly allocated for an
// inner node, or taken from the caller's addresses for a leaf. The array is then placed and
// uploaded.
bool BaseOpArgument::buildOpArgArray(IOpArgument* inputOpArg, std::vector<OpIRBuffer>& irBufferList,
                                     std::vector<uint64_t> outputAddress) {
    adoptIrBuffers(irBufferList);
    for (const OpIRBuffer& buffer : irBufferList) {
        argPointersInDdr_.insert(argPointersInDdr_.end(), buffer.opConfigList.begin(), buffer.opConfigList.end());
    }
    // The check runs after the configuration records were appended, so a failed build leaves them
    // in argPointersInDdr_.
    if (irBufferList.size() != opIR_->loopCount) {
        NYRT_LOG_ERROR("Failed to build op argument because ir loop count mismatch ir buffer list size.\n");
        return false;
    }
    if (inputOpArg == nullptr) return false;
    // Outputs that feed a run-model input go to inout memory; all others go to ddr-share memory.
    const DeviceMemory outputMemory = isRunmodelInput() ? DeviceMemory::inout : DeviceMemory::ddrShare;
    const uint64_t outputsPerLoop = outputCount();
    size_t next = 0;  // running index over the caller's outputs of a leaf
    for (uint32_t loop = 0; loop < loopCount(); ++loop) {
        const std::vector<uint64_t> inputs = inputOpArg->getOutputs(loop, 0);
        if (inputs.size() != inputCount()) {
            NYRT_LOG_ERROR(
                "Failed to build op argument because input count of current op mismatch with output count of input "
                "op.\n");
            return false;
        }
        argPointersInDdr_.insert(argPointersInDdr_.end(), inputs.begin(), inputs.end());
        if (!isLeaf()) {
            for (uint32_t size : opIR_->outputSizes) {
                if (!appendNewOutput(outputMemory, size,
                                     "[nyrt:] Failed to malloc for outputs in DDR. Error code is %d, op [%s]\n",
                                     "[nyrt]: Malloc DDR buffer. Address: %p, size is %d, in op [%s].\n")) {
                    return false;
                }
            }
            continue;
        }
        // A leaf writes into the caller's buffers: one group per loop.
        if (outputAddress.empty() || outputAddress.size() != outputsPerLoop * loopCount()) return false;
        argPointersInDdr_.insert(argPointersInDdr_.end(), outputAddress.begin() + static_cast<std::ptrdiff_t>(next),
                                 outputAddress.begin() + static_cast<std::ptrdiff_t>(next + outputsPerLoop));
        next += outputsPerLoop;
    }
    return placeArray("[nyrt]: Malloc stream memory for common op argument array. Address is %p, size is %d.\n");
}

}  // namespace nyrt
}  // namespace nyvex
