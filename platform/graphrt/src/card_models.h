// card_models.h - the simulated card's model registry as the graph runtime
// uses it: one load per model instance and device, shared by every module
// that loads the same real name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace graphrt {

// Loads (or finds) `realName` on `device` and takes one reference to it; the
// model's device address, 0 on failure.
uint64_t acquireCardModel(uint32_t device, const std::string& realName, const std::string& modelName,
                          const std::vector<uint64_t>& inputBytes, const std::vector<uint64_t>& outputBytes);
// The address again for a name this caller already holds (no new reference).
uint64_t reloadCardModel(uint32_t device, const std::string& realName, const std::string& modelName,
                         const std::vector<uint64_t>& inputBytes, const std::vector<uint64_t>& outputBytes);
// Drops one reference; the last one unloads the model from the card.
void releaseCardModel(uint32_t device, const std::string& realName);

}  // namespace graphrt
