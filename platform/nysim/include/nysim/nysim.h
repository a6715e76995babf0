// nysim.h - test control of the simulated card and base runtime.
//
// Not part of the card's API: tests, samples and benchmarks use it to inject
// faults, read the call journal and run snapshots, count live device blocks
// and capture log records. Everything here is thread-safe.
#pragma once

#include <nydevrt.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nysim {

// ---- whole simulation (libnydevrt) ----

// First drains every device thread: queued runs are dropped unreported, the
// running one stops at its next op or report (a report being delivered
// finishes); a thread that does not stop within 10 s aborts the process
// with a message, and so does a call from a device thread. Then frees every
// device block, operator image and model, clears streams, callback
// registrations, kernels, modes, faults, journal, snapshots and counters,
// and restores the device count from NYSIM_DEVICES (default 1). Call
// between tests. (At exit, the device threads are stopped the same way
// before static objects are destroyed.)
void reset();
// Used by the stand-ins: a function that reset() also runs (libnybase
// registers one that stops and clears the log capture and restores the level).
void addResetHook(void (*hook)());
// Number of simulated devices (1..64); returns false for a bad count.
// Removed devices' threads are drained as by reset().
bool setDeviceCount(uint32_t count);
uint32_t deviceCount();
// A fork waits for every device's lock (a child never starts with one held
// by a thread it does not have): for the allocation, free, copy, run check
// or kernel step in progress. The lock hook is called on a thread that has
// just taken a device's lock (`exclusive`: to change the device's record),
// inside it; the fork hook on the forking thread when it finds a device's
// lock held, just before it waits for it. Null (the default, and after
// reset()) for none.
void setDeviceLockHook(void (*hook)(uint32_t device, bool exclusive));
void setDeviceLockForkHook(void (*hook)());

// ---- fault injection (libnydevrt and libnybase calls) ----

// The nth call from now (1 = the next one) of `function` (e.g.
// "nydevrt_memcpy", "nybaseGetDevice") fails with `code` and does nothing
// else. Several faults may be armed at once.
void failCall(const std::string& function, uint32_t nth, int64_t code);
// The nth call from now (1 = the next one) of the device runtime's
// `function` (e.g. "nydevrt_memcpy") finds device `dev` reset just before it
// runs, or, with `afterIt`, has it reset once it ran, before it returns to
// its caller: as another thread's nydevrt_reset_device between two calls of
// one holder (journalled as that call). The call itself runs and answers as
// it would. Fires once; armed with the faults, cleared with them.
void resetAtCall(const std::string& function, uint32_t nth, uint32_t dev, bool afterIt = false);
void clearFaults();
// Used by the stand-ins themselves: true (and *code set) when the current
// call of `function` must fail.
bool takeFault(const char* function, int64_t* code);
// Used by the card's entry points: true (and *dev set) when device *dev is
// to be reset before (afterIt false) or after the current call of
// `function`.
bool takeResetAtCall(const char* function, bool afterIt, uint32_t* dev);

// ---- call journal ----

struct Call {
    std::string function;
    std::vector<uint64_t> args;  // integer arguments in call order (pointers as values);
                                 // nydevrt_create_stream adds stream_id and
                                 // vdsp_balance_mode, nydevrt_run_stream stream_id,
                                 // data_id and stream_addr (0 for a null record);
                                 // nydevrt_* calls then add the value written through
                                 // their out-pointer (0 when none was written)
    int64_t result = 0;
};
std::vector<Call> journal();
// Used by the stand-ins themselves to journal a call.
void record(const char* function, std::vector<uint64_t> args, int64_t result);
void clearJournal();
// The journal is on after reset(); benchmarks switch it off so that both
// sides of a comparison pay the same bookkeeping (none).
void setJournalEnabled(bool enabled);
bool journalEnabled();
// Names of the journalled calls, in order (convenient for order checks).
std::vector<std::string> journalNames();
// A fork waits for the journal entry being written (a child never starts
// with the journal's lock held by a thread it does not have). The record
// hook is called inside every journal entry, the lock held; the fork hook on
// the forking thread when it finds an entry being written, just before it
// waits for it. Null (the default, and after reset()) for none.
void setJournalRecordHook(void (*hook)());
void setJournalForkHook(void (*hook)());

// ---- run snapshots (taken inside each run, before the caller frees anything) ----

struct RunSnapshot {
    uint32_t device = 0;
    bool asynchronous = false;                     // a nydevrt_run_stream job (taken on the device thread)
    uint32_t streamId = 0;                         // of the job; 0 for synchronous runs
    uint32_t dataId = 0;                           // of the job; 0 for synchronous runs
    uint64_t address = 0;                          // instruction block address
    std::vector<uint8_t> instructions;             // every 64-byte instruction of the block
    std::vector<std::vector<uint8_t>> arguments;   // argument array of each instruction (header + addresses)
    std::map<uint64_t, std::vector<uint8_t>> blocks;  // each address named -> bytes up to its block's end
    int32_t result = 0;                            // call result
    uint32_t deviceError = 0;                      // device-side error code of the check (kernels run after it)
};
std::vector<RunSnapshot> snapshots();  // oldest first; the last 64 runs are kept
void clearSnapshots();
// Snapshots copy every block a run names; benchmarks switch them off.
void setSnapshotsEnabled(bool enabled);

// ---- device threads and asynchronous runs ----

// Waits until device `dev` has no queued or running job (true), or
// `timeoutMs` passed (false).
bool waitIdle(uint32_t dev, uint32_t timeoutMs);
// waitIdle calls of device `dev` that wait now: counted from just before a
// call lets the device's lock go to wait until it has it back, so the end of
// a job (or a drain) that a test makes come once it sees the count finds the
// call waiting.
uint32_t idleWaiters(uint32_t dev);
// While held, the device thread of `dev` waits before each report (the job
// does not go on either) until released.
void holdReports(uint32_t dev, bool hold);
// Whether the device thread of `dev` waits at that gate with a report now.
bool reportAtGate(uint32_t dev);
// Eager mode: nydevrt_run_stream returns only once the device thread has
// finished the whole job, reports included (not when called from a device
// thread).
void setEager(bool eager);
// Every op run on `dev` (both run kinds) takes `ms` milliseconds first. A
// synchronous run whose time-out passes is cancelled.
void setOpLatency(uint32_t dev, uint32_t ms);
// The same in microseconds (device work shorter than a millisecond).
void setOpLatencyMicroseconds(uint32_t dev, uint64_t us);
// The op with uid `opUid` (END mask ignored) of the next run of stream
// `streamId` with data id `dataId` (0 for synchronous runs) fails with
// `deviceError` instead of running its kernel. Fires once.
void failKernel(uint32_t streamId, uint32_t dataId, uint32_t opUid, uint32_t deviceError = NYDEV_ERR_KERNEL);
enum class ReportFault {
    duplicate,     // the report is delivered twice in a row
    unknownDataId  // an extra report, with data id ~data_id, is delivered first
};
// Applies `fault` to the nth report of `dev` from now (1 = the next one).
void failReport(uint32_t dev, uint32_t nth, ReportFault fault);
// The next device thread to be made (by the first asynchronous run of a
// device whose thread is not running) cannot be made, as at the process's
// thread limit: that nydevrt_run_stream answers NYDEVRT_ERR_NO_MEMORY and
// queues nothing, and the next one makes the thread. Fires once; cleared by
// reset().
void failNextThreadStart();

// ---- kernels ----

// One op as its kernel sees it. Kernels run on the running thread with no
// lock of the card held and reach device memory through readDevice and
// writeDevice.
struct KernelCall {
    uint32_t device = 0, streamId = 0, dataId = 0;
    uint32_t contextId = 0;  // the uid field as stored
    uint32_t typeId = 0, flag = 0;
    uint32_t loopCount = 0, batchSize = 0, configCount = 0, inputCount = 0, outputCount = 0;
    std::vector<uint64_t> entries;  // every address of the argument array, in order
    uint64_t config(uint32_t loop, uint32_t index) const;
    std::vector<uint64_t> inputs(uint32_t loop, uint32_t batch) const;
    std::vector<uint64_t> outputs(uint32_t loop, uint32_t batch) const;
};
// A kernel answers a device error code (NYDEV_OK on success).
using Kernel = std::function<uint32_t(const KernelCall&)>;
// Installs the kernel of a type id (an empty function removes it). Without
// one, image kernels are checked but not computed; type id 20000 has the
// built-in run-model kernel (see modelOutput).
void setKernel(uint32_t typeId, Kernel kernel);

// ---- device memory inspection ----

struct ZoneCounts {
    uint64_t stream = 0, share = 0, model = 0, operatorImages = 0;
    uint64_t total() const { return stream + share + model + operatorImages; }
};
ZoneCounts liveBlocks();                   // all devices
ZoneCounts liveBlocks(uint32_t device);
uint64_t badFrees();                       // double, wrong-zone and unknown frees since reset
// Bytes at a device address (bounds checked against one live block;
// returns false when the range is not inside one).
bool readDevice(uint32_t device, uint64_t address, void* out, uint64_t size);
bool writeDevice(uint32_t device, uint64_t address, const void* in, uint64_t size);
// The bytes last loaded for an operator image (empty when unknown).
std::vector<uint8_t> operatorImage(uint32_t device, const std::string& name);

// ---- models ----
//
// The card's model registry, filled by the graph-runtime stand-in. A model is
// a test double, not a neural network. Its run-model kernel (type id 20000,
// both run kinds) needs, per loop, the loop's first config entry to be the
// address of a model loaded on the device (else NYDEV_ERR_UNKNOWN_MODEL) and
// the header's input and output counts to be the model's (else
// NYDEV_ERR_BAD_ARGUMENT); per (loop, batch) it reads each input's
// per-sample bytes and writes each output o as modelOutput(inputs, o, size).

// Loads a model into device `dev`'s model registry: a model-zone block whose
// address is the model address. Same realName already loaded on dev -> same
// address, nothing new. 0 on failure (bad device, empty name or size list, a
// size of 0, no memory).
uint64_t loadModel(uint32_t dev, const std::string& realName, const std::string& modelName,
                   const std::vector<uint64_t>& inputBytes,   // per-sample byte size of each input
                   const std::vector<uint64_t>& outputBytes); // per-sample byte size of each output
bool unloadModel(uint32_t dev, const std::string& realName);   // frees the block; false if unknown

// Output `outputIndex` (outputBytes long) of one sample whose inputs hold
// `sampleInputs` (in input order). Defined as: seed = FNV-1a 64 over the
// output index as 4 little-endian bytes followed by every input's bytes;
// 64-bit word j of the output is splitmix64(seed + j), stored little-endian
// (the last word cut to length). splitmix64(x): z = x + 0x9e3779b97f4a7c15;
// z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9; z = (z ^ z >> 27) * 0x94d049bb133111eb;
// return z ^ z >> 31.
std::vector<uint8_t> modelOutput(const std::vector<std::vector<uint8_t>>& sampleInputs, uint32_t outputIndex,
                                 uint64_t outputBytes);

// ---- pre-process DSP records ----

// The records nydevrt_get_vdsp_ops answers for every real name loaded under
// `modelName`: `num` and the bytes are handed out as given, malformed or not
// (num 0 with no bytes clears them).
void setDspRecords(const std::string& modelName, const std::vector<uint8_t>& bytes, uint32_t num);
// Builders of the four record kinds (little-endian bytes, as the card keeps them).
// A record that is only a dsp_op_common_t head and `bodyBytes` zero bytes.
std::vector<uint8_t> dspCommonRecord(uint8_t opcode, uint8_t opcodeExt = 0, uint32_t bodyBytes = 0);
// A dsp_quant_t head, then the dsp_addr of every output, then the quant_addr
// of every output; output_num = outputs.size(), offsets and len filled in
// (quants may be shorter or longer than outputs for malformed records).
std::vector<uint8_t> dspQuantRecord(uint8_t opcode, uint8_t opcodeExt, const std::vector<dsp_addr>& outputs,
                                    const std::vector<quant_addr>& quants);
dsp_addr dspAddr(uint16_t precision, uint64_t address = 0);
quant_addr quantAddr(bool isQuant, float scale, float bias = 0.0f);

// ---- events (libnybase) ----

// nybaseWaitEvent calls that wait now, over all events: counted from just
// before a call lets the event's lock go to wait until it has it back, so a
// set or a destroy that a test makes once it sees the count finds the call
// waiting.
uint32_t eventWaiters();

// ---- model in/out memory (libnybase) ----

// A fork waits for a change of the base runtime's list of model in/out
// blocks (nybaseMallocModelInOut, the frees): a child never starts with the
// list's lock held by a thread it does not have. `inside` is called inside
// every look-up and change of the list, the lock held; `fork` on the
// forking thread when it finds the list's lock held, just before it waits
// for it. Null (the default, and after reset()) for none.
void setInOutListHooks(void (*inside)(), void (*fork)());

// ---- log capture (libnybase) ----

struct LogRecord {
    int channel = 0;
    int level = 0;
    std::string function;
    std::string file;
    uint32_t line = 0;
    std::string text;
};
// While capturing, every record is kept whatever the level filter.
void captureLogs(bool enabled);
std::vector<LogRecord> logRecords();
void clearLogs();
// Level filter of records written to stderr (default from NYBASE_LOG_LEVEL, else ERROR).
void setLogLevel(int level);
// A fork waits for the log record being written (a child never starts with
// the log held by a thread it does not have). `hook` is called on the
// forking thread when it finds a record being written, just before it waits
// for it; null (the default, and after reset()) for none.
void setLogForkHook(void (*hook)());

}  // namespace nysim
