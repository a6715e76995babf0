// card_models.cpp - reference counts over the simulated card's model registry.
#include "card_models.h"

#include <map>
#include <mutex>
#include <utility>

#include "nysim/nysim.h"

namespace graphrt {

namespace {

struct CardModels {
    std::mutex mutex;
    std::map<std::pair<uint32_t, std::string>, uint32_t> refs;
};

CardModels& models() {
    static CardModels* m = [] {
        auto* created = new CardModels();  // never destroyed: modules may be released during exit
        // A reset of the card unloads every model; the counts go with them.
        nysim::addResetHook([] {
            std::lock_guard<std::mutex> lock(models().mutex);
            models().refs.clear();
        });
        return created;
    }();
    return *m;
}

}  // namespace

uint64_t acquireCardModel(uint32_t device, const std::string& realName, const std::string& modelName,
                          const std::vector<uint64_t>& inputBytes, const std::vector<uint64_t>& outputBytes) {
    CardModels& m = models();
    std::lock_guard<std::mutex> lock(m.mutex);
    const uint64_t address = nysim::loadModel(device, realName, modelName, inputBytes, outputBytes);
    if (address != 0) ++m.refs[{device, realName}];
    return address;
}

uint64_t reloadCardModel(uint32_t device, const std::string& realName, const std::string& modelName,
                         const std::vector<uint64_t>& inputBytes, const std::vector<uint64_t>& outputBytes) {
    CardModels& m = models();
    std::lock_guard<std::mutex> lock(m.mutex);
    return nysim::loadModel(device, realName, modelName, inputBytes, outputBytes);
}

void releaseCardModel(uint32_t device, const std::string& realName) {
    CardModels& m = models();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.refs.find({device, realName});
    if (it == m.refs.end()) return;  // gone with a reset of the card
    if (--it->second == 0) {
        m.refs.erase(it);
        nysim::unloadModel(device, realName);
    }
}

}  // namespace graphrt
