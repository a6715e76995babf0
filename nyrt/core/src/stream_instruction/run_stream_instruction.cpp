// run_stream_instruction.cpp - one batch of a stream: gathering the inputs,
// building the op instructions and argument arrays in device memory, the
// pipeline dump and the release of everything the batch owns.
#include "stream_instruction/run_stream_instruction.h"

#include <memory>
#include <sstream>
#include <utility>

#include "nydevrt.h"
#include "nyop_pipeline.h"
#include "nyrt_log.h"
#include "op_argument/op_argument_factory.h"

namespace nyvex {
namespace nyrt {

namespace {

// The op type the argument factory gives run-model ops; with the copy-mem type below it selects
// the entry count that shares one config record per loop.
constexpr uint32_t kRunModelOpType = 2;
constexpr uint32_t kCopyMemOpType = 10;
// Each op's instruction takes this many bytes in the stream block, laid out back to back in op
// order.
constexpr uint64_t kInstructionBytes = sizeof(OpInstruction);

void* asPtr(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// Entries an argument array of these counts holds; false when the count
// does not fit in 64 bits.
bool impliedEntries(IOpArgument& arg, uint64_t* entries) {
    // Counts are widened to 64 bits before any product, so the builtins catch each overflow. For
    // example, loops 2, batch 3, configs 1, inputs 2 and outputs 1 give 2*3*3 + 2*1 = 20 for
    // run-model or copy-mem, and 2*3*(1+3) = 24 for any other op.
    const uint64_t loops = arg.loopCount();
    const uint64_t batch = arg.batchSize();
    const uint64_t configs = arg.configCount();
    const uint64_t io = static_cast<uint64_t>(arg.inputCount()) + arg.outputCount();
    uint64_t runs = 0, buffers = 0, records = 0;
    if (__builtin_mul_overflow(loops, batch, &runs)) return false;
    if (arg.opType() == static_cast<int>(kRunModelOpType) || arg.opType() == static_cast<int>(kCopyMemOpType)) {
        // One record per loop, shared by its batch elements.
        return !__builtin_mul_overflow(runs, io, &buffers) && !__builtin_mul_overflow(loops, configs, &records) &&
               !__builtin_add_overflow(buffers, records, entries);
    }
    return !__builtin_mul_overflow(runs, configs + io, entries);
}

}  // namespace

IRunStreamInstruction* createRunStreamInstruction(uint32_t datasetId, const std::vector<OpIRInstruction*>& irStream,
                                                  uint32_t deviceId, std::shared_ptr<DeviceBlockPool> pool) {
    // The instruction is heap-allocated and held by no one else, so the receiver must delete it.
    return new RunStreamInstruction(datasetId, irStream, deviceId, std::move(pool));
}

RunStreamInstruction::RunStreamInstruction(uint32_t datasetId, const std::vector<OpIRInstruction*>& irStream,
                                           uint32_t deviceId, std::shared_ptr<DeviceBlockPool> pool)
    : datesetId_(datasetId), irStream_(irStream), deviceId_(deviceId), pool_(std::move(pool)) {
    // Leaves are kept in stream order, which is the order in which setInOutputData splits each
    // input's flat output array.
    for (OpIRInstruction* ir : irStream_) {
        if (ir->isLeafNode) leaves_.push_back(ir);
    }
}

RunStreamInstruction::~RunStreamInstruction() {
    NYRT_LOG_TRACE("Release run stream instruction memory.\n");
    // Entry 0 is the input op and has no instruction, so only its argument is deleted there.
    for (InstructionArchive& archive : instructionArray_) {
        delete archive.instruction;
        delete archive.opArg;
    }
    // Records and buffers uploaded for ops that never got an argument.
    for (size_t k = handedOver_; k < opBufferlist_.size(); ++k) {
        // List k holds the records of irStream_[k + 1], because the input op at index 0 uploads
        // none. Lists before handedOver_ belong to arguments that were already deleted above.
        OpIRInstruction& ir = *irStream_[k + 1];
        releaseIrBuffers(opBufferlist_[k], ownsConfigRecords(ir.opType), ir.deviceId, datesetId_, ir.opName, &ir,
                         pool_.get());
    }
    // streamAddr_ stays 0 unless allocStreamMem copied every instruction, so a block freed on a
    // failed copy is not freed again here.
    if (streamAddr_ != 0) freeBlock(streamAddr_, streamSize_, streamEpoch_);
}

void RunStreamInstruction::freeBlock(uint64_t address, uint64_t size, uint64_t epoch) {
    // When settleBlock reports the block handled through the pool, the card is not called.
    if (settleBlock(pool_.get(), DeviceMemory::stream, deviceId_, size, address, epoch)) return;
    NYRT_LOG_DEBUG("Call nydevrt_free_stream to free [%p].\n", asPtr(address));
    const int rc = nydevrt_free_stream(deviceId_, address);
    if (rc != 0) {
        NYRT_LOG_ERROR("Failed to free stream instance memory for dataset id [%d] in DDR. Error code is [%d].\n",
                       static_cast<int>(datesetId_), rc);
    }
}

bool RunStreamInstruction::setInOutputData(uint64_t* inputs, uint64_t inputCount, uint64_t* outputs,
                                           uint64_t outputCount, std::vector<OpIRBuffer>* uploaded) {
    // What was uploaded for this input is the batch's from here on, whatever
    // follows: a batch that fails goes with everything it holds.
    const bool first = opBufferlist_.empty();
    // The records are adopted only when there is exactly one per op. They are adopted before any
    // validation, so a batch rejected below still releases them in its destructor.
    if (uploaded != nullptr && irStream_.size() > 1 && uploaded->size() == irStream_.size() - 1) {
        if (first) opBufferlist_.resize(irStream_.size() - 1);
        // Each op's list gains one buffer per input, so after n inputs every list holds n buffers
        // in input order.
        for (size_t k = 1; k < irStream_.size(); ++k) opBufferlist_[k - 1].push_back(std::move((*uploaded)[k - 1]));
        uploaded->clear();
    }
    if (inputs == nullptr || outputs == nullptr || outputCount == 0 || irStream_.empty()) return false;
    // A non-empty list here means the size check above failed, so the records could not be matched
    // to ops.
    if (uploaded != nullptr && !uploaded->empty()) return false;  // not one per op
    const std::vector<OpIRInstruction*>& leaves = leaves_;
    uint64_t leafOutputs = 0;
    for (const OpIRInstruction* leaf : leaves) leafOutputs += leaf->outputCount;
    // The flat output array must cover every leaf exactly. For example, leaves with 2 and 1
    // outputs need outputCount 3.
    if (leafOutputs != outputCount) {
        NYRT_LOG_ERROR("Output number mismatch with stream output number.\n");
        return false;
    }
    // The input op's argument is created on the first input only, and it becomes archive entry 0,
    // which build requires to be the only entry.
    if (headArg_ == nullptr) {
        std::unique_ptr<IOpArgument> arg(NyrtOpArgumentFactory::createOpArgument(irStream_[0], datesetId_, pool_));
        headArg_ = dynamic_cast<OpInputArgument*>(arg.get());
        if (headArg_ == nullptr) return false;  // the first IR is not the graph input op
        instructionArray_.push_back(InstructionArchive{irStream_[0]->uid, nullptr, arg.release(), irStream_[0]});
    }
    if (!headArg_->addInputArg(inputs, inputCount)) return false;

    uint64_t next = 0;
    // With leaves A (2 outputs) and B (1), outputs [o0, o1, o2] give A o0,o1 and B o2. Later
    // inputs append, so two inputs leave A with 4 addresses.
    for (const OpIRInstruction* leaf : leaves) {
        std::vector<uint64_t>& addresses = outputAddrsDict_[leaf->uid];
        addresses.insert(addresses.end(), outputs + next, outputs + next + leaf->outputCount);
        next += leaf->outputCount;
    }

    if (uploaded != nullptr) return true;
    // Without pre-uploaded records, each op uploads its own records for this input. The first
    // input creates the lists, and later inputs extend them.
    for (size_t k = 1; k < irStream_.size(); ++k) {
        OpIRBuffer buffer = irStream_[k]->uploadForInput(pool_.get());
        if (first) {
            opBufferlist_.push_back({std::move(buffer)});
        } else {
            opBufferlist_[k - 1].push_back(std::move(buffer));
        }
    }
    return true;
}

bool RunStreamInstruction::build() {
    const size_t n = irStream_.size();
    // Built once, and only with the input op's argument and every op's records.
    if (n < 2 || instructionArray_.size() != 1 || opBufferlist_.size() != n - 1) return false;
    for (size_t k = 1; k < n; ++k) {
        OpIRInstruction* ir = irStream_[k];
        std::unique_ptr<OpInstruction> instruction(new OpInstruction(*ir, 0));
        std::unique_ptr<IOpArgument> arg(NyrtOpArgumentFactory::createOpArgument(ir, datesetId_, pool_));
        IOpArgument* inputArg = nullptr;
        // Only archives already built are searched, so an op must follow its input op in
        // irStream_; otherwise build fails.
        for (const InstructionArchive& archive : instructionArray_) {
            if (archive.opUid == ir->inputOpUid) inputArg = archive.opArg;
        }
        std::vector<uint64_t> outputs;
        // Only leaves receive the output addresses gathered per input; other ops get an empty
        // list.
        if (ir->isLeafNode) {
            const auto found = outputAddrsDict_.find(ir->uid);
            if (found != outputAddrsDict_.end()) outputs = found->second;
        }
        bool built = false;
        if (inputArg != nullptr) {
            // This is set before the call, because a failing buildOpArgArray still leaves list k -
            // 1 with the argument that is destroyed on return, not with the destructor's loop.
            handedOver_ = k;  // the argument owns list k - 1 from here on
            built = arg->buildOpArgArray(inputArg, opBufferlist_[k - 1], outputs);
        }
        if (!built) {
            NYRT_LOG_ERROR("Can't generate Op %s's input argument array. \n", ir->opName.c_str());
            // Archives built before this op stay in instructionArray_, and the destructor deletes
            // them.
            return false;  // the instruction and the argument go at once
        }
        instruction->argsArray = arg->address();
        instruction->opTotalNum = static_cast<uint32_t>(n - 1);
        instructionArray_.push_back(InstructionArchive{ir->uid, instruction.release(), arg.release(), ir});
    }
    // The last op in stream order carries the end bit. sdkGetOutputs treats a report with that bit
    // as the card's last for the batch.
    instructionArray_.back().instruction->uid |= nyop::PIPELINE_END_MASK;
    return allocStreamMem();
}

bool RunStreamInstruction::allocStreamMem() {
    // Entry 0 has no instruction, so three ops need three instruction slots.
    const uint64_t size = kInstructionBytes * (instructionArray_.size() - 1);
    uint64_t address = 0;
    bool fromCard = false;
    uint64_t epoch = 0;
    int rc = acquireDeviceBlock(pool_.get(), DeviceMemory::stream, deviceId_, size, &address, &fromCard, &epoch);
    if (rc != 0) {
        NYRT_LOG_ERROR("Failed to malloc stream memory for stream in DDR. Error code is %d.\n", rc);
        return false;
    }
    if (fromCard) {
        NYRT_LOG_DEBUG("[nyrt:] Malloc stream memory %p, size is %d.\n", asPtr(address), static_cast<int>(size));
    }
    // Instructions go to consecutive slots in archive order, starting from entry 1.
    uint64_t target = address;
    for (size_t i = 1; i < instructionArray_.size(); ++i) {
        rc = nydevrt_memcpy(deviceId_, instructionArray_[i].instruction, kInstructionBytes, target, kHost2Ddr);
        if (rc != 0) {
            NYRT_LOG_ERROR("Failed to copy Op instruction to stream in DDR. Error code is %d .\n", rc);
            // The block is released at once, and the fields are left unset, so the destructor does
            // not free it twice.
            freeBlock(address, size, epoch);
            return false;
        }
        target += kInstructionBytes;
    }
    // These are recorded only after every copy succeeded; the destructor frees the block through
    // them.
    streamAddr_ = address;
    streamSize_ = size;
    streamEpoch_ = epoch;
    return true;
}

// This is a linear search that returns the first match; entry 0 is the input op, whose instruction
// is null.
InstructionArchive* RunStreamInstruction::getInstructionArchive(uint32_t opUid) {
    for (InstructionArchive& archive : instructionArray_) {
        if (archive.opUid == opUid) return &archive;
    }
    return nullptr;
}

void RunStreamInstruction::print() {
    // Entry 0 is skipped because it has no instruction to show.
    for (size_t i = 1; i < instructionArray_.size(); ++i) {
        const InstructionArchive& archive = instructionArray_[i];
        const OpInstruction& instruction = *archive.instruction;
        IOpArgument& arg = *archive.opArg;
        const uint32_t streamId = instruction.streamId, typeId = instruction.typeId, uid = instruction.uid;
        const uint32_t loops = arg.loopCount(), configs = arg.configCount();
        const uint32_t inputs = arg.inputCount(), outputs = arg.outputCount();
        const uint64_t batch = arg.batchSize();
        std::ostringstream os;
        os << "\n=========== op instruction info ===========\n"
           << "Op StreamId: " << streamId << "\n"
           << "Op TypeId: " << typeId << "\n"
           << "Op Uid: " << (uid & nyop::PIPELINE_END_UNMASK) << "\n"
           << "Op Name: " << archive.opIr->opName << "\n"
           << "---- Arguments ----------------------------\n"
           << "Op LoopCount: " << loops << "\n"
           << "Op BatchSize: " << batch << "\n"
           << "Op Config Count: " << configs << "\n"
           << "Op Input Count: " << inputs << "\n"
           << "Op Output Cout: " << outputs << "\n";
        uint64_t implied = 0;
        const uint64_t size = arg.getArgArraySize();
        // Listing is done only when the array size equals the count from impliedEntries, so
        // reading past the array is not possible.
        if (!impliedEntries(arg, &implied) || implied != size) {
            // The entries cannot be told apart by the counts: list none.
            os << "Op argument array holds " << size << " entries, not the " << implied << " its counts imply.\n";
        } else {
            uint32_t index = 0;
            // Entries are read strictly in order, with the index advancing once per printed line.
            auto entry = [&arg, &index]() { return asPtr(arg.getPointerInArgArray(index++)); };
            // The layout assumed is the config records of every loop first, then for each loop and
            // batch element its inputs followed by its outputs.
            for (uint32_t l = 0; l < loops; ++l) {
                for (uint32_t c = 0; c < configs; ++c) os << "Op Config " << l << "-" << c << ": " << entry() << "\n";
            }
            for (uint32_t l = 0; l < loops; ++l) {
                for (uint64_t b = 0; b < batch; ++b) {
                    for (uint32_t k = 0; k < inputs; ++k) {
                        os << "Op Input  " << l << "-" << b << "-" << k << ": " << entry() << "\n";
                    }
                    for (uint32_t k = 0; k < outputs; ++k) {
                        os << "Op Output " << l << "-" << b << "-" << k << ": " << entry() << "\n";
                    }
                }
            }
        }
        os << "===========================================\n";
        NYRT_LOG_DEBUG("%s", os.str().c_str());
    }
}

}  // namespace nyrt
}  // namespace nyvex
