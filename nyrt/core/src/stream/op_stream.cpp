// placeholder: replaced by the run side
// The stream's runs are not here yet: only what a built stream needs to be
// destroyed, and members that refuse.
#include "stream/op_stream.h"

namespace nyvex {
namespace nyrt {

OpStream::~OpStream() {
    for (OpIRInstruction* ir : irStream_) delete ir;
    if (waitEvent_ != nullptr) nybaseDestroyEvent(waitEvent_);
}

nyrtErr OpStream::registerOpGetOutput(nyopOp* /*op*/) { return nyrtER_RUN_STREAM; }
nyrtErr OpStream::run(nybaseDataset /*input*/, nybaseDataset /*output*/, uint32_t /*timeout*/) {
    return nyrtER_RUN_STREAM;
}
nyrtErr OpStream::runAsync(nybaseDataset /*input*/, nybaseDataset /*output*/) { return nyrtER_RUN_STREAM; }
std::vector<uint32_t> OpStream::getInstanceInputIds(uint32_t /*datasetId*/) { return {}; }
void OpStream::recycleInstructionMemory(uint32_t /*datasetId*/, bool /*destroyOutputDataset*/) {}
void OpStream::release() {}
nyrtErr OpStream::requestOutputDataset(nybaseDataset* /*dataset*/) { return nyrtER_STREAM_NOT_BUILT; }
IRunStreamInstruction* OpStream::getRunstreamInstruction(uint32_t /*datasetId*/) { return nullptr; }
StreamDataset* OpStream::getDatasets(uint64_t /*inputSeq*/) { return nullptr; }
nybaseDataset OpStream::getLeafNodeDataset(uint32_t /*uid*/, nybaseDataset /*outputDataset*/) { return nullptr; }
bool OpStream::callbackCount() { return false; }
bool OpStream::isCompleted() { return true; }
nyrtErr OpStream::synchronize(uint32_t /*timeout*/) { return nyrtER_RUN_STREAM; }
void OpStream::getCacheNumber(uint32_t& num) { num = 0; }
void OpStream::setWaitingState() {}
bool OpStream::checkBusy(bool /*noWait*/) { return false; }
bool OpStream::setBusy(bool /*busy*/) { return false; }
bool OpStream::isDeliveringThread() { return false; }
uint32_t OpStream::nextInputSeq() { return ++inputSeq_; }
nyrtErr OpStream::generateRunStreamInstruction(uint32_t /*inputDataId*/, uint64_t* /*inputs*/,
                                               uint64_t /*inputCount*/, uint64_t* /*outputs*/,
                                               uint64_t /*outputCount*/) {
    return nyrtER_GENERATE_INSTRUCTION;
}
nyrtErr OpStream::updateDynamicModel() { return nyrtER_SUCCESS; }
void OpStream::destroy() {}

}  // namespace nyrt
}  // namespace nyvex
