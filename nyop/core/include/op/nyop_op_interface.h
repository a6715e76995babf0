// nyop_op_interface.h - the interface every op of the library answers.
//
// The C API holds an op only as an INyopOp* inside its nyopOp handle and
// reaches it only through these virtual operations. The order of the
// operations is the order of the virtual table and must not change.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nyop_def.h"

namespace nyvex {
namespace nyop {

class INyopOp {
public:
    virtual ~INyopOp() {}

    virtual const char* name() = 0;
    virtual int uid() = 0;
    // Device kernel id put into the op instruction.
    virtual int typeId() = 0;
    // The op's factory key.
    virtual nyopOpType opType() = 0;
    virtual uint32_t deviceId() = 0;
    virtual void setDeviceId(uint32_t deviceId) = 0;
    virtual uint32_t configCount() = 0;
    virtual uint32_t inputCount() = 0;
    virtual uint32_t outputCount() = 0;
    // Validates the settings and uploads the parameter records; the device
    // addresses of the uploaded records, or an empty list on failure.
    virtual std::vector<uint64_t> getConfigAddressList() = 0;
    virtual bool isAllPropertiesConfigured() = 0;
    virtual int setOpConfig(const char* propertyName, int dataType, int paramType, va_list va) = 0;
    virtual int setOpConfig(const char* propertyName, int dataType, void* p) = 0;
    virtual int getOpConfigElement(const char* propertyName, int dataType, void* value) = 0;
    virtual int getOpConfigArray(const char* propertyName, int dataType, int index, void* value) = 0;
    virtual bool setOpNameAddress(const char* opName, uint64_t opAddress) {
        (void)opName;
        (void)opAddress;
        return false;
    }
    virtual uint64_t getOpAddress() { return 0; }
    virtual bool setCustomizedOpConfig(void* opConfig, size_t configSize) = 0;
    virtual bool setCustomizedOpCfgCallback(const CustomizedOpCallback& opCustomizedCfgCallback) = 0;
    virtual uint32_t bufferCount() = 0;
    virtual uint64_t getBufferAddressByIndex(uint32_t index) = 0;
};

}  // namespace nyop
}  // namespace nyvex
