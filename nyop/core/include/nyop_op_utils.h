// nyop_op_utils.h - device upload utilities of the op library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "nyop_def.h"
#include "nyop_op_instruction.h"

namespace nyvex {
namespace nyop {

class OpBlockPool;

// One parameter record of an op: (host pointer, byte size).
using OpCfg = std::tuple<void*, size_t>;

// Copies size bytes from opConfig into a fresh stream-memory block (zone 0)
// of deviceId, sized size rounded up to a multiple of 4. Returns the block's
// device address, or 0 on failure (nothing stays allocated then). With a
// pool, a block the pool keeps for this device and size is used first, and
// the block is lent to the pool's execution (see OpBlockPool).
uint64_t nyopCopyOpConfigToDevice(void* opConfig, uint64_t size, uint32_t deviceId, OpBlockPool* pool = nullptr);

// Uploads an argument array (24-byte header, then the 64-bit addresses) into
// a fresh stream-memory block of deviceId. Returns its address, or 0 on
// failure (nothing stays allocated then).
// Takes its block from the pool as nyopCopyOpConfigToDevice does.
uint64_t nyopCopyOpConfigArgsToDevice(const NyopOpArgument& opArgument, uint32_t deviceId,
                                      OpBlockPool* pool = nullptr);

// Frees one stream-memory block: 0, or nyopER_FREE_DEVICE_MEMORY when the
// device runtime refuses. A null address is not passed on (answers 0).
nyopErr nyopFreeOpConfigOnDevice(void* deviceAddr, uint32_t deviceId);

// Puts a block the pool lent back on its free list; any other block (or
// every block when pool is null) is freed to the card as
// nyopFreeOpConfigOnDevice does.
nyopErr nyopRecycleOpConfigBlock(uint64_t address, uint32_t deviceId, OpBlockPool* pool);

// Uploads the records of the list in order and appends their addresses to
// `addresses` (0 stands for a record with a null host pointer, which is not
// uploaded). On the first record that fails it logs, frees every block this
// call uploaded (back to the pool when there is one), removes their entries
// again and answers false; `addresses` is then as it was before the call.
bool nyopUploadOpConfigList(const std::vector<OpCfg>& list, uint32_t deviceId, const char* opName,
                            std::vector<uint64_t>& addresses, OpBlockPool* pool = nullptr);

}  // namespace nyop
}  // namespace nyvex
