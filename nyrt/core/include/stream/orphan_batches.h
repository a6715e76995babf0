// orphan_batches.h - where a batch's device memory goes back, and the
// process-wide record of started batches whose stream was destroyed before
// the card reported their end.
//
// A started batch is read by the card until its last report (the end op's,
// or the first one carrying an error: the card stops the batch there). A
// stream destroyed before then hands each such batch to this record, which
// frees it when that report arrives, on the device thread that delivers it.
//
// The record also keeps what each device still owes: every batch the card
// held for a stream when the stream was destroyed, until that batch's last
// report (whoever delivers it: the stream while it is closing, or this
// record). A device synchronisation waits for the debts of the batches
// started before it began (each batch takes a start number, process-wide
// and rising, when it is handed to the card), so that a caller may free the
// buffers of a destroyed stream's inputs once it returned 0; debts of
// batches started later (streams made, fed and destroyed while it waits) do
// not hold it. Only waitDevice() waits, and never on a device thread's
// behalf: the debts are settled by reports, under the record's lock alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nyvex {
namespace nyrt {

class IRunStreamInstruction;

// Gives a batch's device memory back: deletes the instruction with every
// block it and its argument arrays hold. The one place a batch's blocks are
// freed; null does nothing.
void freeBatch(IRunStreamInstruction* batch);

class OrphanBatches {
public:
    OrphanBatches() = delete;

    // Takes a started batch of a stream being released. Freed at once when
    // its last report already came while the stream was closing, else at
    // that report.
    static void adopt(uint32_t streamId, uint32_t datasetId, IRunStreamInstruction* batch);
    // A report no stream delivers. `last`: the batch's last report. `closing`:
    // the stream is closed but not yet released (it still holds its batches),
    // so a last report is noted for adopt(). True when the report is one of
    // an orphaned batch.
    static bool reportWithoutStream(uint32_t streamId, uint32_t datasetId, bool last, bool closing);
    // Drops the notes of a stream that is deleted (no report finds it closing
    // any more).
    static void forgetStream(uint32_t streamId);
    // Batches held (for tests and logs).
    static size_t count();

    // One started batch of a stream: its dataset id and its start number (0:
    // not handed to the card yet, which counts as started before anything).
    struct Started {
        uint32_t datasetId;
        uint64_t start;
    };
    // The start number of a batch being handed to the card now: above every
    // one handed out before. Lock-free.
    static uint64_t nextStart();
    // The last start number handed out: the batches started so far have one
    // at most this.
    static uint64_t lastStart();
    // The started batches of a stream being destroyed on `deviceId`: owed
    // until their last report.
    static void owe(uint32_t deviceId, uint32_t streamId, const std::vector<Started>& batches);
    // The last report of a batch came (or the batch never reached the
    // card): its debt, if any, is paid.
    static void settle(uint32_t streamId, uint32_t datasetId);
    // Waits until the device owes no batch whose start number is at most
    // `startedBy` (true), or `deadline` passed (false).
    static bool waitDevice(uint32_t deviceId, uint64_t startedBy, std::chrono::steady_clock::time_point deadline);
    // Batches the device owes (for tests and logs).
    static size_t owed(uint32_t deviceId);
    // Threads in waitDevice() for the device, waiting for a report (for
    // tests: whether a device synchronisation has got to its wait).
    static size_t waiting(uint32_t deviceId);
};

}  // namespace nyrt
}  // namespace nyvex
