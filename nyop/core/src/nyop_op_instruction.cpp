// nyop_op_instruction.cpp - DEBUG dump of an op instruction and its arguments.
#include "nyop_op_instruction.h"

#include <cstddef>
#include <sstream>
#include <string>

#include "nyop_log.h"
#include "nyop_pipeline.h"

namespace nyvex {
namespace nyop {

namespace {

// Device addresses print like pointers: "0x" and lowercase hex, "0" for 0.
void putAddress(std::ostringstream& os, uint64_t address) {
    if (address == 0) {
        os << "0";
    } else {
        os << "0x" << std::hex << address << std::dec;
    }
}

// One section of the address list; never reads past the list's end.
void putAddresses(std::ostringstream& os, const char* label, uint32_t count, const std::vector<uint64_t>& args,
                  size_t& pos) {
    for (uint32_t i = 0; i < count && pos < args.size(); ++i, ++pos) {
        os << label << i << ": ";
        putAddress(os, args[pos]);
        os << "\n";
    }
}

}  // namespace

void printOpInstruction(NyopOpInstruction opInstruction, NyopOpArgument opArgument) {
    const NyopOpArgumentHeader& header = opArgument.opHeader;
    std::ostringstream os;
    os << "\n";
    os << "=========== op instruction info ===========\n";
    os << "Op StreamId: " << opInstruction.streamId << "\n";
    os << "Op TypeId: " << opInstruction.opTypeId << "\n";
    os << "Op Uid: " << (opInstruction.opContextId & PIPELINE_END_UNMASK) << "\n";
    os << "Op Flag: " << opInstruction.opFlag << "\n";
    os << "---- Arguments ----------------------------\n";
    os << "Op Header: " << header.seperator << "\n";
    os << "Op LoopCount: " << header.loopCount << "\n";
    os << "Op BatchSize: " << header.batchSize << "\n";
    os << "Op Config Count: " << header.configCount << "\n";
    os << "Op Input Count: " << header.inputCount << "\n";
    // "Cout" (sic): the dump's established text, kept on purpose.
    os << "Op Output Cout: " << header.outputCount << "\n";

    const uint64_t expected =
        static_cast<uint64_t>(header.configCount) + header.inputCount + header.outputCount;
    if (opArgument.opArgs.size() != expected) {
        // The list and the header disagree: show what the list holds, in the
        // header's sections, as far as it reaches.
        os << "Op Args Count: " << opArgument.opArgs.size() << " (header expects " << expected << ")\n";
    }
    size_t pos = 0;
    putAddresses(os, "Op Config -", header.configCount, opArgument.opArgs, pos);
    putAddresses(os, "Op Input  -", header.inputCount, opArgument.opArgs, pos);
    putAddresses(os, "Op Output -", header.outputCount, opArgument.opArgs, pos);
    os << "===========================================\n";

    const std::string text = os.str();
    nybaseLogMessage(nybaseLC_OP, nybaseLL_DEBUG, "printOpInstruction", __FILE__, static_cast<uint32_t>(__LINE__),
                     "%s", text.c_str());
}

}  // namespace nyop
}  // namespace nyvex
