// nyop_op_instruction.h - the op instruction and argument array that the
// card's DSP reads, shared by the op library (single-op runs) and the
// runtime library (streams).
//
// Both device records are packed little-endian wire formats: no padding, so
// the 64-bit fields at offsets 20 and 28 of the instruction are unaligned.
// Assign their fields by value; never take the address of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace nyvex {
namespace nyop {

// Bits of NyopOpInstruction::opFlag.
constexpr uint32_t HEAD_FLAG = 0;
constexpr uint32_t COMMON_FLAG = 1;
constexpr uint32_t FILTER_FLAG = 2;
constexpr uint32_t GET_OUTPUT_FLAG = 16;

// The record marks, as the four characters read as a little-endian uint32.
constexpr uint32_t OP_INSTRUCTION_SEPERATOR = 0x26252423u;  // "#$%&"
constexpr uint32_t OP_ARGUMENT_SEPERATOR = 0x2125242au;     // "*$%!"

#pragma pack(push, 1)

// One op instruction (64 bytes).
struct NyopOpInstruction {
    uint32_t seperator;       // "#$%&"
    uint32_t streamId;        // stream the instruction belongs to
    uint32_t sequenceId;      // sequence number
    uint32_t opContextId;     // op uid; PIPELINE_END_MASK on the last of a stream
    uint32_t opTypeId;        // device kernel id
    uint64_t opAddr;          // device address of the op's own code, 0 for a built-in kernel
    uint64_t opArgument;      // device address of the argument array
    uint32_t opArgumentSize;  // argument size field
    uint32_t outputCount;     // output count field
    uint32_t opFlag;          // COMMON_FLAG | GET_OUTPUT_FLAG ...
    uint32_t opTotalNum;      // op instructions in the block
    uint32_t branchCount;     // number of branch targets
    uint64_t branchJumpList;  // device address of the branch-target list

    // "#$%&" followed by 60 zero bytes.
    NyopOpInstruction() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
        std::memcpy(&seperator, "#$%&", 4);
    }
    ~NyopOpInstruction() = default;
};

// Head of a device argument array (24 bytes), followed in device memory by
// configCount + inputCount + outputCount 64-bit addresses per loop.
struct NyopOpArgumentHeader {
    uint32_t seperator;    // "*$%!"
    uint32_t loopCount;    // input datasets covered by one run
    uint32_t batchSize;
    uint32_t configCount;  // parameter-record addresses per loop
    uint32_t inputCount;   // input addresses per loop
    uint32_t outputCount;  // output addresses per loop

    NyopOpArgumentHeader() : seperator(0), loopCount(1), batchSize(1), configCount(0), inputCount(0), outputCount(0) {
        std::memcpy(&seperator, "*$%!", 4);
    }
};

#pragma pack(pop)

static_assert(sizeof(NyopOpInstruction) == 64, "NyopOpInstruction is 64 bytes");
static_assert(offsetof(NyopOpInstruction, seperator) == 0, "layout");
static_assert(offsetof(NyopOpInstruction, streamId) == 4, "layout");
static_assert(offsetof(NyopOpInstruction, sequenceId) == 8, "layout");
static_assert(offsetof(NyopOpInstruction, opContextId) == 12, "layout");
static_assert(offsetof(NyopOpInstruction, opTypeId) == 16, "layout");
static_assert(offsetof(NyopOpInstruction, opAddr) == 20, "layout");
static_assert(offsetof(NyopOpInstruction, opArgument) == 28, "layout");
static_assert(offsetof(NyopOpInstruction, opArgumentSize) == 36, "layout");
static_assert(offsetof(NyopOpInstruction, outputCount) == 40, "layout");
static_assert(offsetof(NyopOpInstruction, opFlag) == 44, "layout");
static_assert(offsetof(NyopOpInstruction, opTotalNum) == 48, "layout");
static_assert(offsetof(NyopOpInstruction, branchCount) == 52, "layout");
static_assert(offsetof(NyopOpInstruction, branchJumpList) == 56, "layout");

static_assert(std::is_trivially_copyable<NyopOpInstruction>::value, "copied byte for byte");

static_assert(sizeof(NyopOpArgumentHeader) == 24, "NyopOpArgumentHeader is 24 bytes");
static_assert(offsetof(NyopOpArgumentHeader, seperator) == 0, "layout");
static_assert(offsetof(NyopOpArgumentHeader, loopCount) == 4, "layout");
static_assert(offsetof(NyopOpArgumentHeader, batchSize) == 8, "layout");
static_assert(offsetof(NyopOpArgumentHeader, configCount) == 12, "layout");
static_assert(offsetof(NyopOpArgumentHeader, inputCount) == 16, "layout");
static_assert(offsetof(NyopOpArgumentHeader, outputCount) == 20, "layout");
static_assert(std::is_trivially_copyable<NyopOpArgumentHeader>::value, "copied byte for byte");

// Host form of an argument array: the header and the address list
// (configs, then inputs, then outputs for loopCount 1).
struct NyopOpArgument {
    NyopOpArgumentHeader opHeader;
    std::vector<uint64_t> opArgs;
};

// Logs the instruction and its argument list at DEBUG as one record.
void printOpInstruction(NyopOpInstruction opInstruction, NyopOpArgument opArgument);

}  // namespace nyop
}  // namespace nyvex
