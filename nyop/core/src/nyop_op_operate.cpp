// nyop_op_operate.cpp - synchronous execution of one op on the card.
#include "nyop_op_operate.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <utility>

#include "device_epoch.h"
#include "nydevrt.h"
#include "nyop_exec_block_pool.h"
#include "nyop_log.h"
#include "nyop_op_instruction.h"
#include "nyop_op_utils.h"
#include "op/nyop_op.h"
#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

namespace {

constexpr uint32_t kSingleOpStreamId = 1;
constexpr uint32_t kSingleOpContextId = 0xffffffffu;
constexpr uint32_t kSingleOpArgumentSize = 48;
constexpr uint32_t kSingleOpOutputCount = 1;

// Appends the device addresses of the dataset's buffers, and the buffers
// themselves; they must all live on the current device.
nyopErr collectAddresses(nybaseDataset dataset, uint32_t currentDeviceId, std::vector<uint64_t>& addresses,
                         std::vector<nybaseDataBuffer>& buffers) {
    uint32_t count = 0;
    nybaseErr rc = nybaseGetDatasetBufferCount(dataset, &count);
    if (rc != 0) {
        NYOP_LOG_ERROR("Failed to get buffer count from Dataset. Error code: [%d]", static_cast<int>(rc));
        return nyopER_OPERATION_FAILED;
    }
    addresses.reserve(count);
    buffers.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        nybaseDataBuffer buffer = nullptr;
        rc = nybaseGetDatasetBuffer(dataset, static_cast<int32_t>(i), &buffer);
        if (rc != 0 || buffer == nullptr) {
            NYOP_LOG_ERROR("Failed to get buffer %u from Dataset. Error code: [%d]", i, static_cast<int>(rc));
            return nyopER_OPERATION_FAILED;
        }
        nybaseDeviceInfo devInfo;
        std::memset(&devInfo, 0, sizeof(devInfo));
        rc = nybaseGetDataBufferDeviceInfo(buffer, &devInfo);
        if (rc != 0) {
            NYOP_LOG_ERROR("Failed to get device info of data buffer %u. Error code: [%d]", i, static_cast<int>(rc));
            return nyopER_OPERATION_FAILED;
        }
        if (devInfo.devIdx != currentDeviceId) {
            NYOP_LOG_ERROR("Failed to execute. Data buffer resides on Device %d while current Device is [%d]",
                           static_cast<int>(devInfo.devIdx), static_cast<int>(currentDeviceId));
            return nyopER_INVALID_PARAM;
        }
        nybaseDataHandle handle = nullptr;
        rc = nybaseGetDataBufferAddr(buffer, &handle);
        if (rc != 0) {
            NYOP_LOG_ERROR("Failed to get address of data buffer %u. Error code: [%d]", i, static_cast<int>(rc));
            return nyopER_OPERATION_FAILED;
        }
        if (handle == nullptr) {
            NYOP_LOG_ERROR("Failed to execute. Data handle is null.");
            return nyopER_INVALID_PARAM;
        }
        addresses.push_back(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
        buffers.push_back(buffer);
    }
    return nyopER_SUCCESS;
}

// One side of nyopCheckRunSizes.
nyopErr checkSideSizes(NyopOp* op, bool outputs, const std::vector<nybaseDataBuffer>* buffers) {
    if (!op->answersSizes(outputs)) return nyopER_SUCCESS;
    const char* what = outputs ? "output" : "input";
    const uint32_t count = outputs ? op->outputCount() : op->inputCount();
    // A list shorter than the op's count is refused by the execution itself.
    const uint64_t checked = buffers == nullptr ? count : std::min<uint64_t>(count, buffers->size());
    for (uint64_t i = 0; i < checked && i <= static_cast<uint64_t>(INT32_MAX); ++i) {
        const int index = static_cast<int>(i);
        const uint32_t needed = outputs ? op->outputSize(index) : op->inputSize(index);
        if (needed == kBadSize) {
            NYOP_LOG_ERROR("nyop: the size of %s %d of op %s cannot be computed.", what, index, op->name());
            return nyopER_INVALID_PARAM;
        }
        // A size of 0 needs nothing, and a bare address tells no size.
        if (needed == 0 || buffers == nullptr) continue;
        uint64_t held = 0;
        const nybaseErr rc = nybaseGetDataBufferSize((*buffers)[i], &held);
        if (rc != 0) {
            NYOP_LOG_ERROR("Failed to get size of data buffer %d. Error code: [%d]", index, static_cast<int>(rc));
            return nyopER_OPERATION_FAILED;
        }
        if (held < needed) {
            NYOP_LOG_ERROR("nyop: %s %d of op %s holds %llu bytes, %u needed.", what, index, op->name(),
                           static_cast<unsigned long long>(held), needed);
            return nyopER_INVALID_PARAM;
        }
    }
    return nyopER_SUCCESS;
}

// Releases the op's extra buffers (shared device memory taken while its
// parameter records were built, in the execution that began in the device's
// epoch `began`). A failed release is logged and the later buffers are still
// released; the result is then nyopER_OPERATION_FAILED. None is freed where a
// reset of the device came since the execution began: it released the
// buffers had before it, whose addresses the card may have handed to another
// owner since (one had after it stays on the card).
nyopErr releaseExtraBuffers(INyopOp* op, uint32_t deviceId, uint64_t began) {
    nyopErr ret = nyopER_SUCCESS;
    if (!heldSince(deviceId, began)) return ret;
    const uint32_t extraCount = op->bufferCount();
    for (uint32_t i = 0; i < extraCount; ++i) {
        const uint64_t extraBuffer = op->getBufferAddressByIndex(i);
        if (extraBuffer == 0) continue;
        const rtError_t rc = nydevrt_free_ddr_share(deviceId, extraBuffer);
        if (rc != 0) {
            NYOP_LOG_ERROR("nyop: error happens when free buffer ddr 0x%" PRIx64, extraBuffer);
            ret = nyopER_OPERATION_FAILED;
            continue;
        }
        NYOP_LOG_TRACE("nyop: successfully free buffer ddr 0x%" PRIx64, extraBuffer);
    }
    return ret;
}

}  // namespace

nyopErr nyopExecuteOp(INyopOp* op, nybaseDataset input, nybaseDataset output) {
    if (op == nullptr || input == nullptr || output == nullptr) {
        NYOP_LOG_ERROR("nyopExecuteOp: params should not be null.");
        return nyopER_INVALID_PARAM;
    }
    if (!op->isAllPropertiesConfigured()) {
        NYOP_LOG_ERROR("nyop: Op info is not complete to execute. please check the op configs.");
        return nyopER_OP_NOT_CONFIGURED;
    }
    uint32_t currentDeviceId = 0;
    const nybaseErr rc = nybaseGetDevice(&currentDeviceId);
    if (rc != 0) {
        NYOP_LOG_ERROR("nyop: failed to get device for op execute. Error code is [%d].\n ", static_cast<int>(rc));
        return nyopER_OPERATION_FAILED;
    }
    std::vector<uint64_t> inputAddrList;
    std::vector<uint64_t> outputAddrList;
    std::vector<nybaseDataBuffer> inputBuffers;
    std::vector<nybaseDataBuffer> outputBuffers;
    nyopErr ret = collectAddresses(input, currentDeviceId, inputAddrList, inputBuffers);
    if (ret != nyopER_SUCCESS) return ret;
    ret = collectAddresses(output, currentDeviceId, outputAddrList, outputBuffers);
    if (ret != nyopER_SUCCESS) return ret;
    ret = nyopCheckRunSizes(op, &inputBuffers, &outputBuffers);
    if (ret != nyopER_SUCCESS) return ret;

    op->setDeviceId(currentDeviceId);
    return nyopExecuteOpInstruction(op, std::move(inputAddrList), std::move(outputAddrList));
}

nyopErr nyopCheckRunSizes(INyopOp* op, const std::vector<nybaseDataBuffer>* inputs,
                          const std::vector<nybaseDataBuffer>* outputs) {
    NyopOp* const base = dynamic_cast<NyopOp*>(op);
    if (base == nullptr) return nyopER_SUCCESS;
    const nyopErr ret = checkSideSizes(base, false, inputs);
    return ret != nyopER_SUCCESS ? ret : checkSideSizes(base, true, outputs);
}

nyopErr nyopExecuteOpInstruction(INyopOp* op, std::vector<uint64_t> inputAddrList,
                                 std::vector<uint64_t> outputAddrList) {
    if (op == nullptr) {
        NYOP_LOG_ERROR("nyopExecuteOp: params should not be null.");
        return nyopER_INVALID_PARAM;
    }
    nyopErr ret = nyopER_SUCCESS;
    const uint32_t deviceId = op->deviceId();
    // The extra buffers of this execution are had from here on.
    const uint64_t began = deviceEpoch(deviceId);
    // The parameter records, the argument array and the instruction are
    // written into blocks the op kept from its last execution where it has
    // them; they go back to the op when the run is over and to the card when
    // the op is destroyed.
    NyopOp* const base = dynamic_cast<NyopOp*>(op);
    OpBlockPool* const pool = base != nullptr ? &base->execBlocks() : nullptr;
    const ExecBlockScope scope(pool);

    NyopOpArgument opArgument;
    opArgument.opHeader.loopCount = 1;
    opArgument.opHeader.batchSize = 1;
    opArgument.opHeader.configCount = op->configCount();
    opArgument.opHeader.inputCount = op->inputCount();
    opArgument.opHeader.outputCount = op->outputCount();

    // The kernel reads as many input and output addresses as the header
    // counts: a shorter list would send it past the argument array.
    if (inputAddrList.size() < opArgument.opHeader.inputCount ||
        outputAddrList.size() < opArgument.opHeader.outputCount) {
        NYOP_LOG_ERROR("nyop: Op [%s] takes %u inputs and %u outputs, but %zu input and %zu output buffers are given.",
                       op->name(), opArgument.opHeader.inputCount, opArgument.opHeader.outputCount,
                       inputAddrList.size(), outputAddrList.size());
        return nyopER_INVALID_PARAM;
    }

    const std::vector<uint64_t> configAddrsList = op->getConfigAddressList();
    if (configAddrsList.empty()) {
        // Nothing of this run stays on the card: buffers the op may have
        // taken before its upload failed go back as well.
        (void)releaseExtraBuffers(op, deviceId, began);
        return nyopER_UPLOAD;
    }

    opArgument.opArgs.reserve(configAddrsList.size() + inputAddrList.size() + outputAddrList.size());
    opArgument.opArgs.insert(opArgument.opArgs.end(), configAddrsList.begin(), configAddrsList.end());
    opArgument.opArgs.insert(opArgument.opArgs.end(), inputAddrList.begin(), inputAddrList.end());
    opArgument.opArgs.insert(opArgument.opArgs.end(), outputAddrList.begin(), outputAddrList.end());

    const uint64_t argumentAddr = nyopCopyOpConfigArgsToDevice(opArgument, deviceId, pool);
    if (argumentAddr == 0) {
        ret = nyopER_UPLOAD;
    } else {
        NyopOpInstruction instruction;
        instruction.streamId = kSingleOpStreamId;
        instruction.sequenceId = 0;
        instruction.opContextId = kSingleOpContextId;
        instruction.opTypeId = static_cast<uint32_t>(op->typeId());
        instruction.opAddr = op->getOpAddress();
        instruction.opArgument = argumentAddr;
        instruction.opArgumentSize = kSingleOpArgumentSize;
        instruction.outputCount = kSingleOpOutputCount;
        instruction.opFlag = COMMON_FLAG | GET_OUTPUT_FLAG;
        instruction.opTotalNum = 1;
        instruction.branchCount = 0;
        instruction.branchJumpList = 0;

        const uint64_t instructionAddr = nyopCopyOpConfigToDevice(&instruction, sizeof(instruction), deviceId, pool);
        if (instructionAddr == 0) {
            ret = nyopER_UPLOAD;
        } else {
            if (instructionAddr > UINT32_MAX) {
                // The run call carries a 32-bit address; a truncated one
                // would name some other memory.
                NYOP_LOG_ERROR("nyop: instruction address 0x%" PRIx64 " on device [%d] does not fit in 32 bits.",
                               instructionAddr, static_cast<int>(deviceId));
                ret = nyopER_OPERATION_FAILED;
            } else {
                // The dump is only built when it can be written.
                nybaseBool debug = nybaseFALSE;
                if (nybaseLogLevelEnabled(nybaseLC_OP, nybaseLL_DEBUG, &debug) == 0 && debug == nybaseTRUE) {
                    printOpInstruction(instruction, opArgument);
                }
                uint32_t retRTErrCode = 0;
                const rtError_t runRet = nydevrt_run_stream_sync(deviceId, static_cast<uint32_t>(instructionAddr),
                                                                 NYOP_EXECUTE_TIMEOUT_MS, &retRTErrCode);
                uint32_t nybase_errCode = 0;
                (void)nybaseNormalizeErrorCode(retRTErrCode, &nybase_errCode);
                if (runRet != 0 || nybase_errCode != 0) {
                    char errDesc[256];
                    std::memset(errDesc, 0, sizeof(errDesc));
                    (void)nybaseGetErrDesc(nybase_errCode, errDesc, sizeof(errDesc));
                    errDesc[sizeof(errDesc) - 1] = '\0';
                    NYOP_LOG_ERROR("nyop: run stream sync returned %d, error: %u (%s).", runRet, nybase_errCode,
                                   errDesc);
                    ret = nyopER_OPERATION_FAILED;
                }
            }
            (void)nyopRecycleOpConfigBlock(instructionAddr, deviceId, pool);
        }
        (void)nyopRecycleOpConfigBlock(argumentAddr, deviceId, pool);
    }

    for (uint64_t configAddr : configAddrsList) {
        if (configAddr != 0) (void)nyopRecycleOpConfigBlock(configAddr, deviceId, pool);
    }

    if (releaseExtraBuffers(op, deviceId, began) != nyopER_SUCCESS) {
        return nyopER_OPERATION_FAILED;
    }
    return ret;
}

}  // namespace nyop
}  // namespace nyvex
