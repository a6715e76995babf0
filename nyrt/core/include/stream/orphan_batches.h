// orphan_batches.h - where a batch's device memory goes back, and the
// process-wide record of started batches whose stream was destroyed before
// the card reported their end.
//
// A started batch is read by the card until its last report (the end op's,
// or the first one carrying an error: the card stops the batch there). A
// stream destroyed before then hands each such batch to this record, which
// frees it when that report arrives, on the device thread that delivers it.
// Nothing here waits.
#pragma once

#include <cstddef>
#include <cstdint>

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
};

}  // namespace nyrt
}  // namespace nyvex
