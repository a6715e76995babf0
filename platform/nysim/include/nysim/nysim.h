// nysim.h - test control of the simulated card and base runtime.
//
// Not part of the card's API: tests, samples and benchmarks use it to inject
// faults, read the call journal and run snapshots, count live device blocks
// and capture log records. Everything here is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nysim {

// ---- whole simulation (libnydevrt) ----

// Frees every device block and operator image, clears faults, journal,
// snapshots and counters, and restores the device count from NYSIM_DEVICES
// (default 1). Call between tests.
void reset();
// Used by the stand-ins: a function that reset() also runs (libnybase
// registers one that stops and clears the log capture and restores the level).
void addResetHook(void (*hook)());
// Number of simulated devices (1..64); returns false for a bad count.
bool setDeviceCount(uint32_t count);
uint32_t deviceCount();

// ---- fault injection (libnydevrt and libnybase calls) ----

// The nth call from now (1 = the next one) of `function` (e.g.
// "nydevrt_memcpy", "nybaseGetDevice") fails with `code` and does nothing
// else. Several faults may be armed at once.
void failCall(const std::string& function, uint32_t nth, int64_t code);
void clearFaults();
// Used by the stand-ins themselves: true (and *code set) when the current
// call of `function` must fail.
bool takeFault(const char* function, int64_t* code);

// ---- call journal ----

struct Call {
    std::string function;
    std::vector<uint64_t> args;  // integer arguments in call order (pointers as values);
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

// ---- run snapshots (taken inside each run, before the caller frees anything) ----

struct RunSnapshot {
    uint32_t device = 0;
    uint64_t address = 0;                          // instruction block address
    std::vector<uint8_t> instructions;             // every 64-byte instruction of the block
    std::vector<std::vector<uint8_t>> arguments;   // argument array of each instruction (header + addresses)
    std::map<uint64_t, std::vector<uint8_t>> blocks;  // each address named -> bytes up to its block's end
    int32_t result = 0;                            // call result
    uint32_t deviceError = 0;                      // device-side error code
};
std::vector<RunSnapshot> snapshots();  // oldest first; the last 64 runs are kept
void clearSnapshots();
// Snapshots copy every block a run names; benchmarks switch them off.
void setSnapshotsEnabled(bool enabled);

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

}  // namespace nysim
