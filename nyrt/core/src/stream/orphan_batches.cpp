// orphan_batches.cpp - freeing batches, and batches left on the card by a
// destroyed stream.
#include "stream/orphan_batches.h"

#include <condition_variable>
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
    std::map<BatchKey, uint32_t> debts;  // batch -> device, until its last report
    std::map<uint32_t, size_t> owedBy;   // device -> number of its debts (none: absent)
    std::map<uint32_t, size_t> waiting;  // device -> threads in waitDevice() (none: absent)
    std::condition_variable paid;        // a device's debts reached 0
};

// Under r.mutex: pays the batch's debt, if any; wakes the device's waiters
// once it owes nothing.
void payDebt(Record& r, const BatchKey& key) {
    auto debt = r.debts.find(key);
    if (debt == r.debts.end()) return;
    auto owed = r.owedBy.find(debt->second);
    r.debts.erase(debt);
    if (owed == r.owedBy.end() || --owed->second != 0) return;
    r.owedBy.erase(owed);
    r.paid.notify_all();
}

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
        // The card is done with the batch at its last report.
        if (last) payDebt(r, BatchKey{streamId, datasetId});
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

void OrphanBatches::owe(uint32_t deviceId, uint32_t streamId, const std::vector<uint32_t>& datasetIds) {
    if (datasetIds.empty()) return;
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (uint32_t datasetId : datasetIds) {
        if (r.debts.emplace(BatchKey{streamId, datasetId}, deviceId).second) ++r.owedBy[deviceId];
    }
}

void OrphanBatches::settle(uint32_t streamId, uint32_t datasetId) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    payDebt(r, BatchKey{streamId, datasetId});
}

bool OrphanBatches::waitDevice(uint32_t deviceId, std::chrono::steady_clock::time_point deadline) {
    Record& r = record();
    std::unique_lock<std::mutex> lock(r.mutex);
    const auto paid = [&] { return r.owedBy.count(deviceId) == 0; };
    if (paid()) return true;
    ++r.waiting[deviceId];
    const bool done = r.paid.wait_until(lock, deadline, paid);
    if (--r.waiting[deviceId] == 0) r.waiting.erase(deviceId);
    return done;
}

size_t OrphanBatches::waiting(uint32_t deviceId) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.waiting.find(deviceId);
    return found == r.waiting.end() ? 0 : found->second;
}

size_t OrphanBatches::owed(uint32_t deviceId) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.owedBy.find(deviceId);
    return found == r.owedBy.end() ? 0 : found->second;
}

}  // namespace nyrt
}  // namespace nyvex
