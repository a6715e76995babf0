// orphan_batches.cpp - freeing batches, and batches left on the card by a
// destroyed stream.
#include "stream/orphan_batches.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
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

struct Debt {
    uint32_t device;
    uint64_t start;  // the batch's start number
};

struct Record {
    std::mutex mutex;
    std::map<BatchKey, IRunStreamInstruction*> orphans;
    std::set<BatchKey> ended;  // last reports seen while the stream was closing
    std::map<BatchKey, Debt> debts;  // until the batch's last report
    // device -> the start numbers of its debts (none: absent)
    std::map<uint32_t, std::multiset<uint64_t>> owedBy;
    std::map<uint32_t, size_t> waiting;  // device -> threads in waitDevice() (none: absent)
    std::condition_variable paid;        // the oldest debt of a device was paid
};

// Start numbers, process-wide; never reset. Its own cache line: submitting
// threads of every device take one per batch.
alignas(64) std::atomic<uint64_t> gStarts{0};

// Under r.mutex: pays the batch's debt, if any; wakes the device's waiters
// when it was the oldest one.
void payDebt(Record& r, const BatchKey& key) {
    auto debt = r.debts.find(key);
    if (debt == r.debts.end()) return;
    const Debt paid = debt->second;
    r.debts.erase(debt);
    auto owed = r.owedBy.find(paid.device);
    if (owed == r.owedBy.end()) return;
    std::multiset<uint64_t>& starts = owed->second;
    auto at = starts.find(paid.start);
    if (at == starts.end()) return;
    const bool oldest = at == starts.begin();
    starts.erase(at);
    if (starts.empty()) r.owedBy.erase(owed);
    if (oldest) r.paid.notify_all();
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
            try {
                r.orphans[BatchKey{streamId, datasetId}] = batch;
            } catch (const std::bad_alloc&) {
                // The card may still read it: it is never freed (a release,
                // on the card's thread too, goes on).
                NYRT_LOG_ERROR("Failed to keep batch %u of destroyed stream %u for its last report: no memory; "
                               "its device memory stays until the process ends.\n",
                               datasetId, streamId);
            }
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
            if (closing && last) {
                try {
                    r.ended.insert(BatchKey{streamId, datasetId});
                } catch (const std::bad_alloc&) {
                    // adopt() then keeps the batch for a report that came.
                    NYRT_LOG_ERROR("Failed to note the last report of batch %u of closing stream %u: no memory; "
                                   "its device memory stays until the process ends.\n",
                                   datasetId, streamId);
                }
            }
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

uint64_t OrphanBatches::nextStart() { return gStarts.fetch_add(1, std::memory_order_relaxed) + 1; }

uint64_t OrphanBatches::lastStart() { return gStarts.load(std::memory_order_relaxed); }

void OrphanBatches::owe(uint32_t deviceId, uint32_t streamId, const std::vector<Started>& batches) {
    if (batches.empty()) return;
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const Started& batch : batches) {
        if (r.debts.emplace(BatchKey{streamId, batch.datasetId}, Debt{deviceId, batch.start}).second) {
            r.owedBy[deviceId].insert(batch.start);
        }
    }
}

void OrphanBatches::settle(uint32_t streamId, uint32_t datasetId) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    payDebt(r, BatchKey{streamId, datasetId});
}

bool OrphanBatches::waitDevice(uint32_t deviceId, uint64_t startedBy, std::chrono::steady_clock::time_point deadline) {
    Record& r = record();
    std::unique_lock<std::mutex> lock(r.mutex);
    // Later debts do not count: a batch started after the synchronisation
    // began is not the work it waits for.
    const auto paid = [&] {
        auto owed = r.owedBy.find(deviceId);
        return owed == r.owedBy.end() || *owed->second.begin() > startedBy;
    };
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
    return found == r.owedBy.end() ? 0 : found->second.size();
}

}  // namespace nyrt
}  // namespace nyvex
