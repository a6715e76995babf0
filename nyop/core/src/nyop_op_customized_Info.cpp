// nyop_op_customized_Info.cpp - registry of loaded customized device operators.

#include "nyop_op_customized_info.h"

#include "device_epoch.h"
#include "nybase.h"
#include "nydevrt.h"
#include "nyop_api_impl.h"
#include "nyop_log.h"

// Starts as kNoDevice and keeps that value when nybaseGetDevice fails; registerOp, unRegisterOp
// and destroyOp file entries under this id, not under whichever device is current later.
nyopCustomizedOpInfo::nyopCustomizedOpInfo() : destroy_op_flag(false), registered_device_id_(kNoDevice) {
    // Every registry this library makes is a handle it issued, until it goes.
    nyvex::nyop::Handles::instance().issue(this, nyvex::nyop::HandleKind::customizedOpInfo);
    uint32_t dev = 0;
    if (nybaseGetDevice(&dev) != 0) {
        NYOP_LOG_ERROR("create nyopCustomizedOpInfo construct failed, as nybaseGetDevice failed");
        return;
    }
    registered_device_id_ = dev;
}

nyopCustomizedOpInfo::~nyopCustomizedOpInfo() {
    // The handle is withdrawn before destroyInfo frees the operators of this registry's device.
    nyvex::nyop::Handles::instance().withdraw(this, nyvex::nyop::HandleKind::customizedOpInfo);
    destroyInfo();
}

uint32_t nyopCustomizedOpInfo::getCurrentDevice() {
    uint32_t dev = 0;
    // Without a current device no entry matches.
    if (nybaseGetDevice(&dev) != 0) return kNoDevice;
    return dev;
}

uint32_t nyopCustomizedOpInfo::getOpDevice() { return registered_device_id_; }

// Lookups key on the calling thread's current device, so a thread on another device sees a count
// of 0 even when this registry holds entries.
int nyopCustomizedOpInfo::getOpCount() {
    uint32_t dev = getCurrentDevice();
    std::lock_guard<std::mutex> guard(dict_mutex);
    auto it = customized_op_dict_.find(dev);
    if (it == customized_op_dict_.end()) {
        NYOP_LOG_ERROR("current device %u has no customized op", dev);
        return 0;
    }
    return static_cast<int>(it->second.size());
}

bool nyopCustomizedOpInfo::isValid(const std::string& opName) {
    uint32_t dev = getCurrentDevice();
    {
        std::lock_guard<std::mutex> guard(dict_mutex);
        auto it = customized_op_dict_.find(dev);
        if (it != customized_op_dict_.end() && it->second.count(opName) != 0) return true;
    }
    NYOP_LOG_ERROR("Customized opName \"%s\" is not valid in current device %d.", opName.c_str(), static_cast<int>(dev));
    return false;
}

// A miss gives 0, so callers cannot tell a missing operator from one stored at address 0.
uint64_t nyopCustomizedOpInfo::getOpAddress(std::string opName) {
    uint32_t dev = getCurrentDevice();
    {
        std::lock_guard<std::mutex> guard(dict_mutex);
        auto it = customized_op_dict_.find(dev);
        if (it != customized_op_dict_.end()) {
            auto op = it->second.find(opName);
            if (op != it->second.end()) return op->second.address;
        }
    }
    NYOP_LOG_ERROR("opName in current deviceid=%d is not registered", static_cast<int>(dev));
    return 0;
}

std::vector<std::string> nyopCustomizedOpInfo::getOpNameList() {
    std::vector<std::string> names;
    uint32_t dev = getCurrentDevice();
    std::lock_guard<std::mutex> guard(dict_mutex);
    auto it = customized_op_dict_.find(dev);
    if (it == customized_op_dict_.end()) {
        NYOP_LOG_ERROR("current deviceid=%d is not register op", static_cast<int>(dev));
        return names;
    }
    names.reserve(it->second.size());
    for (const auto& entry : it->second) names.push_back(entry.first);
    return names;
}

// Count and name list are read under separate locks, so the list may shrink between them; the
// second bound check covers that. For example, count 3 with index 3 logs and fails, and index -1
// fails without a log.
bool nyopCustomizedOpInfo::getOpNameByIndex(int index, std::string& opName) {
    int count = getOpCount();
    if (count > 0 && index < count) {
        std::vector<std::string> names = getOpNameList();
        if (index >= 0 && static_cast<size_t>(index) < names.size()) {
            opName = names[static_cast<size_t>(index)];
            return true;
        }
        return false;
    }
    if (index >= count) NYOP_LOG_ERROR("index must be less than opCount. opCount=%d,index=%d", count, index);
    return false;
}

// A duplicate name is refused and keeps the first entry's address and epoch.
bool nyopCustomizedOpInfo::registerOp(const std::string& opName, const uint64_t& address, uint64_t epoch) {
    std::lock_guard<std::mutex> guard(dict_mutex);
    auto& ops = customized_op_dict_[registered_device_id_];
    if (ops.count(opName) != 0) {
        // "registed" (sic) here and below: the established message texts, kept on purpose.
        NYOP_LOG_ERROR("this op has been registed on current device. [%d,%s]", static_cast<int>(registered_device_id_),
                       opName.c_str());
        return false;
    }
    ops.emplace(opName, Entry{address, epoch});
    return true;
}

bool nyopCustomizedOpInfo::unRegisterOp(const std::string& opName) {
    std::lock_guard<std::mutex> guard(dict_mutex);
    // operator[] adds an empty map for the device when it has none, so a miss still leaves that
    // key behind.
    auto& ops = customized_op_dict_[registered_device_id_];
    auto it = ops.find(opName);
    if (it == ops.end()) {
        NYOP_LOG_WARN("this op has not been registed on current device. [%d,%s]",
                      static_cast<int>(registered_device_id_), opName.c_str());
        return false;
    }
    // A failed free is not fatal: the entry goes either way. One a reset of
    // the device released (with the image) is not freed: the card may have
    // handed the address to another owner since.
    if (nyvex::heldSince(registered_device_id_, it->second.epoch)) {
        (void)nydevrt_free_stream(registered_device_id_, it->second.address);
    }
    ops.erase(it);
    return true;
}

// Names are copied under the lock and released afterwards because unRegisterOp takes dict_mutex
// itself, and a std::mutex cannot be locked twice by one thread. The flag is set only after the
// loop, so a second call warns and returns false.
bool nyopCustomizedOpInfo::destroyOp() {
    if (destroy_op_flag.load()) {
        NYOP_LOG_WARN("repeat desptroyOp in nyopCustomizedOpInfo");
        return false;
    }
    // The operators live on the registry's own device, whichever is current.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(dict_mutex);
        auto it = customized_op_dict_.find(registered_device_id_);
        if (it != customized_op_dict_.end()) {
            names.reserve(it->second.size());
            for (const auto& entry : it->second) names.push_back(entry.first);
        }
    }
    for (const auto& name : names) (void)unRegisterOp(name);
    destroy_op_flag.store(true);
    return true;
}

bool nyopCustomizedOpInfo::destroyInfo() {
    // Runs destroyOp only if no earlier call did; the clear then drops entries of every device
    // key, including ones destroyOp never freed.
    if (!destroy_op_flag.load()) (void)destroyOp();
    std::lock_guard<std::mutex> guard(dict_mutex);
    customized_op_dict_.clear();
    return true;
}
