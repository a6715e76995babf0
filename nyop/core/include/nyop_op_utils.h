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

// One parameter record of an op: (host pointer, byte size).
using OpCfg = std::tuple<void*, size_t>;

// Copies size bytes from opConfig into a fresh stream-memory block (zone 0)
// of deviceId, sized size rounded up to a multiple of 4. Returns the block's
// device address, or 0 on failure (nothing stays allocated then).
uint64_t nyopCopyOpConfigToDevice(void* opConfig, uint64_t size, uint32_t deviceId);

// Uploads an argument array (24-byte header, then the 64-bit addresses) into
// a fresh stream-memory block of deviceId. Returns its address, or 0 on
// failure (nothing stays allocated then).
uint64_t nyopCopyOpConfigArgsToDevice(const NyopOpArgument& opArgument, uint32_t deviceId);

// Frees one stream-memory block: 0, or nyopER_FREE_DEVICE_MEMORY when the
// device runtime refuses. A null address is not passed on (answers 0).
nyopErr nyopFreeOpConfigOnDevice(void* deviceAddr, uint32_t deviceId);

// Uploads the records of the list in order and appends their addresses to
// `addresses` (0 stands for a record with a null host pointer, which is not
// uploaded). On the first record that fails it logs, frees every block this
// call uploaded, removes their entries again and answers false; `addresses`
// is then as it was before the call.
bool nyopUploadOpConfigList(const std::vector<OpCfg>& list, uint32_t deviceId, const char* opName,
                            std::vector<uint64_t>& addresses);

}  // namespace nyop
}  // namespace nyvex
