// orphan_batches.cpp - freeing batches, and batches left on the card by a
// destroyed stream.
#include "stream/orphan_batches.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "nyrt_log.h"
#include "stream_instruction/stream_instruction.h"

namespace nyvex {
namespace nyrt {

void freeBatch(IRunStreamInstruction* batch) { delete batch; }

namespace {

using BatchKey = std::pair<uint32_t, uint32_t>;  // stream id, dataset id

struct Record {
    std::mutex mutex;
    std::map<BatchKey, IRunStreamInstruction*> orphans;
    std::set<BatchKey> ended;  // last reports seen while the stream was closing
};

Record& record() {
    // Never destroyed: a device thread may deliver a late report during exit.
    static Record* made = new Record();
    return *made;
}

}  // namespace

void OrphanBatches::adopt(uint32_t streamId, uint32_t datasetId, IRunStreamInstruction* batch) {
    if (batch == nullptr) return;
    Record& r = record();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.ended.erase(BatchKey{streamId, datasetId}) == 0) {
            r.orphans[BatchKey{streamId, datasetId}] = batch;
            return;
        }
    }
    freeBatch(batch);
}

bool OrphanBatches::reportWithoutStream(uint32_t streamId, uint32_t datasetId, bool last, bool closing) {
    Record& r = record();
    IRunStreamInstruction* batch = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto found = r.orphans.find(BatchKey{streamId, datasetId});
        if (found == r.orphans.end()) {
            if (closing && last) r.ended.insert(BatchKey{streamId, datasetId});
            return false;
        }
        if (!last) return true;
        batch = found->second;
        r.orphans.erase(found);
    }
    NYRT_LOG_DEBUG("Free batch %u of destroyed stream %u at its last report.\n", datasetId, streamId);
    freeBatch(batch);
    return true;
}

void OrphanBatches::forgetStream(uint32_t streamId) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.ended.lower_bound(BatchKey{streamId, 0});
    while (it != r.ended.end() && it->first == streamId) it = r.ended.erase(it);
}

size_t OrphanBatches::count() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.orphans.size();
}

}  // namespace nyrt
}  // namespace nyvex
