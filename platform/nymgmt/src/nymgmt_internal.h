// The simulated management host: its topology, the records it describes and
// the test-control state that every exported call consults.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nymgmt.h"

namespace nymgmt_impl {

struct Topology {
    uint32_t cards = 2;
    uint32_t diesPerCard = 2;
    uint32_t processesPerDie = 2;
};

constexpr uint32_t kMaxCards = 64;
constexpr uint32_t kMaxProcessesPerDie = 64;

// What the test control knows of each exported call.
struct FunctionInfo {
    const char* name;
    uint32_t recordSize;  // bytes of one output record that may be patched, 0 = none
    bool countable;       // its reported count may be forced
    bool nullText;        // it may be made to hand out a NULL text
};
const FunctionInfo* findFunction(const char* name);

struct Patch {
    uint32_t record;
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

struct CallRecord {
    uint32_t calls = 0;
    std::map<std::string, uint64_t> args;
    std::map<std::string, std::optional<std::string>> texts;
};

struct State {
    std::mutex mutex;
    Topology topology;
    bool initialised = false;
    uint32_t logLevel = NYMGMT_LOG_WARN;
    std::map<std::string, uint32_t> forcedStatus;
    std::map<std::string, uint32_t> forcedCount;
    std::map<std::string, std::vector<Patch>> patches;
    std::set<std::string> nullTexts;
    std::map<std::string, CallRecord> calls;
};
State& state();

// ---- the host described by a topology (callers hold the state lock) ----

uint32_t dieTotal(const Topology& t);
uint64_t cardHandle(uint32_t card);
uint64_t dieHandle(uint32_t seq);
// Card index or die sequence number behind a handle; nullopt when unknown.
std::optional<uint32_t> cardOf(const Topology& t, uint64_t handle);
std::optional<uint32_t> dieOf(const Topology& t, uint64_t handle);
uint16_t cardIdOf(uint32_t card);
nymgmtDieIndex_t packedIndexOf(const Topology& t, uint32_t seq);
std::string uuidOf(uint32_t card);
std::string busIdOf(uint32_t card);

void describeCard(const Topology& t, uint32_t card, nymgmtCardInfo_struct* out);
void describePci(uint32_t card, nymgmtPciInfo_struct* out);
void describeDie(const Topology& t, uint32_t seq, nymgmtDieBaseInfo_struct* out);
void describeManageNode(nymgmtNodeBaseInfo_struct* out);
nymgmtCapability_struct capabilityOf(const Topology& t, uint32_t card);
int32_t fanSpeedOf(uint32_t card);
void describeProcess(uint32_t seq, uint32_t k, bool network, nymgmtProcessInfo_struct* out);
void describeMcu(uint32_t seq, nymgmtMcuUtilizationRate_struct* out);
void describeUse(uint32_t seq, nymgmtUtilizationRate_struct* out);
void describeMemory(uint32_t seq, nymgmtMemUtilizationRate_stuct* out);
// Entry i of a unit-and-values sensor of die seq whose values start at base.
inline uint32_t sensorValue(uint32_t base, uint32_t seq, uint32_t i) { return base + 16 * seq + i; }

// Copies text into a fixed field, zero-filled, cut so that a zero byte stays.
void putText(char* field, size_t size, const std::string& text);

}  // namespace nymgmt_impl
