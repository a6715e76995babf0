// nyop_op_customized_info.h - registry of the customized device operators
// loaded from one device-operator ELF file: op name -> entry-point device
// address, kept per device. The object behind the public
// nyopCustomizedOpInfo handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nyop_def.h"

class nyopCustomizedOpInfo {
public:
    // Binds the registry to the device current for the calling thread;
    // 0xFFFFFFFF when that cannot be queried.
    nyopCustomizedOpInfo();
    ~nyopCustomizedOpInfo();

    nyopCustomizedOpInfo(const nyopCustomizedOpInfo&) = delete;
    nyopCustomizedOpInfo& operator=(const nyopCustomizedOpInfo&) = delete;

    static constexpr uint32_t kNoDevice = 0xFFFFFFFFu;

    // Lookups are made under the device current at the time of the call.
    // Every operation takes the registry's mutex for its own accesses to the
    // map and never holds it while calling another one that takes it.
    uint32_t getCurrentDevice();
    uint32_t getOpDevice();
    int getOpCount();
    bool isValid(const std::string& opName);
    uint64_t getOpAddress(std::string opName);
    bool getOpNameByIndex(int index, std::string& opName);
    std::vector<std::string> getOpNameList();

    // Entries are added and removed under the registry's own device only.
    // An entry is held with the device's epoch its image was loaded in
    // (device_epoch.h): its removal frees it on the card only while no reset
    // of the device released it since.
    bool registerOp(const std::string& opName, const uint64_t& address, uint64_t epoch);
    bool unRegisterOp(const std::string& opName);
    bool destroyOp();
    bool destroyInfo();

private:
    std::atomic<bool> destroy_op_flag;
    std::mutex dict_mutex;
    uint32_t registered_device_id_;
    struct Entry {
        uint64_t address;  // the entry point on the device
        uint64_t epoch;    // the device's epoch it was loaded in
    };
    std::unordered_map<uint32_t, std::unordered_map<std::string, Entry>> customized_op_dict_;
};
