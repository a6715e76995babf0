// nyop_customized_api.cpp - C API of the customized device operators.

#include <cstring>
#include <string>

#include "nyop_api.h"
#include "nyop_api_guard.h"
#include "nyop_api_impl.h"
#include "nyop_customized.h"
#include "nyop_log.h"
#include "nyop_op_customized_info.h"
#include "nyop_op_elfparser.h"

namespace nyvex {
namespace nyop {

namespace {

// The current device, or false after the message callers expect.
bool currentDevice(uint32_t& dev) {
    // nybaseGetDevice reports the current device through dev; any nonzero return counts as
    // failure, and the caller then gets false and must not use dev.
    nybaseErr err = nybaseGetDevice(&dev);
    if (err != 0) {
        NYOP_LOG_ERROR("nyop: failed to get device for op execute. Error code is [%d].\n ", static_cast<int>(err));
        return false;
    }
    return true;
}

// 0 when the registry belongs to the current device; otherwise the failure,
// after its message.
nyopErr checkOnCurrentDevice(nyopCustomizedOpInfo* opInfo) {
    // A registry is served only on the device it was made for. A device that cannot be read gives
    // nyopER_OPERATION_FAILED, and another device gives nyopER_DEVICE_MISMATCH; both are logged
    // before returning.
    uint32_t dev = 0;
    if (!currentDevice(dev)) return nyopER_OPERATION_FAILED;
    if (opInfo->getOpDevice() != dev) {
        NYOP_LOG_ERROR("nyop: current device id is not match opInfo device id [%d vs. %d]", static_cast<int>(dev),
                       static_cast<int>(opInfo->getOpDevice()));
        return nyopER_DEVICE_MISMATCH;
    }
    return nyopER_SUCCESS;
}

}  // namespace

nyopErr nyopLoadCustomizedOps(const char* elfFilePath, nyopCustomizedOpInfo** opInfo) {
    if (elfFilePath == nullptr) {
        NYOP_LOG_ERROR("elfFilePath is nullptr");
        return nyopER_INVALID_PARAM;
    }
    if (opInfo == nullptr) {
        NYOP_LOG_ERROR("opInfo is nullptr");
        return nyopER_INVALID_PARAM;
    }
    // The registry is made before the checks so its device can be compared with the current one.
    // Each failure path below deletes it, and *opInfo is written only on success, so a failing
    // call leaves the caller's pointer as it was.
    nyopCustomizedOpInfo* info = new nyopCustomizedOpInfo();
    uint32_t dev = 0;
    if (!currentDevice(dev)) {
        delete info;
        return nyopER_OPERATION_FAILED;
    }
    if (info->getOpDevice() != dev) {
        NYOP_LOG_ERROR("current deviceid is not match opInfo deviceid [%d vs. %d]", static_cast<int>(dev),
                       static_cast<int>(info->getOpDevice()));
        delete info;
        return nyopER_DEVICE_MISMATCH;
    }
    // load_op_from_elf fills the registry from the file; its failure is reported as
    // nyopER_LOAD_ELF, apart from the device errors above.
    if (!load_op_from_elf(elfFilePath, info)) {
        NYOP_LOG_ERROR("Failed to load customized ops from elf file %s on device %d", elfFilePath,
                       static_cast<int>(dev));
        delete info;
        return nyopER_LOAD_ELF;
    }
    *opInfo = info;
    return nyopER_SUCCESS;
}

nyopErr nyopDestroyCustomizedOpInfo(nyopCustomizedOpInfo* opInfo) {
    if (opInfo == nullptr) {
        NYOP_LOG_ERROR("input opInfo is nullptr");
        return nyopER_INVALID_PARAM;
    }
    // The withdrawal is the claim: of two threads destroying the registry at
    // once, only the one that withdraws it deletes it.
    if (!Handles::instance().withdraw(opInfo, HandleKind::customizedOpInfo)) {
        logNotIssued(opInfo, "nyopDestroyCustomizedOpInfo", "a customized op info");
        return nyopER_INVALID_PARAM;
    }
    // Only the caller whose withdraw succeeded gets here, so the registry is deleted once; a
    // pointer never issued, or already withdrawn, is refused above without being read.
    delete opInfo;
    return nyopER_SUCCESS;
}

nyopErr nyopDestroyCustomizedOps(nyopCustomizedOpInfo* opInfo) {
    if (opInfo == nullptr) {
        NYOP_LOG_ERROR("input opInfo is nullptr");
        return nyopER_INVALID_PARAM;
    }
    // The name given to issuedOpInfo is the exported one, so its log names the function the caller
    // used. Nothing here deletes or withdraws the registry; only nyopDestroyCustomizedOpInfo does
    // that.
    if (!issuedOpInfo(opInfo, "nyopUnloadCustomizedOps")) return nyopER_INVALID_PARAM;
    // A repeated unload has been warned about by the registry.
    return opInfo->destroyOp() ? nyopER_SUCCESS : nyopER_OPERATION_FAILED;
}

nyopErr nyopGetCustomizedOpCount(nyopCustomizedOpInfo* opInfo, int* opCount) {
    if (opCount == nullptr) {
        NYOP_LOG_ERROR("opCount is nullptr");
        return nyopER_INVALID_PARAM;
    }
    *opCount = 0;
    // *opCount was zeroed before this check, so every failure from here on leaves the caller a
    // count of 0 rather than whatever the memory held.
    if (opInfo == nullptr) {
        NYOP_LOG_ERROR("input opInfo is nullptr");
        return nyopER_INVALID_PARAM;
    }
    if (!issuedOpInfo(opInfo, "nyopGetCustomizedOpCount")) return nyopER_INVALID_PARAM;
    // The handle is checked as issued before checkOnCurrentDevice reads it, so a stray pointer is
    // never dereferenced.
    const nyopErr onDevice = checkOnCurrentDevice(opInfo);
    if (onDevice != nyopER_SUCCESS) return onDevice;
    *opCount = opInfo->getOpCount();
    return nyopER_SUCCESS;
}

nyopErr nyopGetCustomizedOpName(nyopCustomizedOpInfo* opInfo, int index, char* opName) {
    if (opInfo == nullptr || opName == nullptr) {
        NYOP_LOG_ERROR("nyop: opInfo or opName is nullptr");
        return nyopER_INVALID_PARAM;
    }
    // Only negative indexes are refused here; an index at or past the count still reaches the
    // registry.
    if (index < 0) {
        NYOP_LOG_ERROR("nyop: index must greater than or equal to zero");
        return nyopER_INVALID_PARAM;
    }
    if (!issuedOpInfo(opInfo, "nyopGetCustomizedOpName")) return nyopER_INVALID_PARAM;
    const nyopErr onDevice = checkOnCurrentDevice(opInfo);
    if (onDevice != nyopER_SUCCESS) return onDevice;
    std::string name;
    (void)opInfo->getOpNameByIndex(index, name);  // past the count: "" (the registry has logged)
    // The copy takes size() + 1 bytes with the terminator, so refusing OPNAME_MAX_LEN characters
    // and more keeps it within OPNAME_MAX_LEN bytes; a name of OPNAME_MAX_LEN - 1 characters is
    // the longest that fits. On refusal opName is left untouched.
    if (name.size() >= OPNAME_MAX_LEN) {
        NYOP_LOG_ERROR("nyop: customized op name is longer than OPNAME_MAX_LEN, %d vs %d", static_cast<int>(name.size()),
                       OPNAME_MAX_LEN);
        return nyopER_OPERATION_FAILED;
    }
    // For an index past the count only the terminator is copied, so opName becomes an empty string
    // and the call still returns nyopER_SUCCESS.
    std::memcpy(opName, name.c_str(), name.size() + 1);
    return nyopER_SUCCESS;
}

nyopErr nyopSetCustomizedOpCfgCallback(nyopOp* op, const CustomizedOpCallback& opCfgCallback) {
    if (op == nullptr) {
        NYOP_LOG_ERROR("nyopOp pointer is empty");
        return nyopER_OPERATION_FAILED;
    }
    // issuedOpObject gives the op's implementation only for a handle this library issued;
    // otherwise it has logged, and the call fails with nyopER_INVALID_PARAM.
    INyopOp* p = issuedOpObject(op, "nyopSetCustomizedOpCfgCallback");
    if (p == nullptr) return nyopER_INVALID_PARAM;
    if (!p->setCustomizedOpCfgCallback(opCfgCallback)) {
        NYOP_LOG_ERROR("set customized op callback failed");
        return nyopER_OPERATION_FAILED;
    }
    return nyopER_SUCCESS;
}

nyopErr nyopSetCustomizedOpConfig(nyopOp* op, void* config, int configSize) {
    if (op == nullptr || config == nullptr) {
        NYOP_LOG_ERROR("nyopOp or config is empty");
        return nyopER_INVALID_PARAM;
    }
    INyopOp* p = issuedOpObject(op, "nyopSetCustomizedOpConfig");
    if (p == nullptr) return nyopER_INVALID_PARAM;
    // The size is checked after the handle, so a bad handle is reported first; a positive int
    // converts to size_t unchanged.
    if (configSize < 1) {
        NYOP_LOG_ERROR("configSize must greater than zero");
        return nyopER_INVALID_PARAM;
    }
    if (!p->setCustomizedOpConfig(config, static_cast<size_t>(configSize))) {
        NYOP_LOG_ERROR("set customized op config failed");
        return nyopER_OPERATION_FAILED;
    }
    return nyopER_SUCCESS;
}

nyopErr nyopCreateCustomizedOp(nyopCustomizedOpInfo* opInfo, const char* opname, nyopOp** op) {
    if (opInfo == nullptr || opname == nullptr) {
        NYOP_LOG_ERROR("opInfo or opName is nullptr ");
        return nyopER_INVALID_PARAM;
    }
    if (op == nullptr) {
        NYOP_LOG_ERROR("op is nullptr");
        return nyopER_INVALID_PARAM;
    }
    *op = nullptr;
    // *op was cleared just above, so the caller sees null on every failure after the argument
    // checks. isValid turns away a name the registry does not hold.
    if (!issuedOpInfo(opInfo, "nyopCreateCustomizedOp")) return nyopER_INVALID_PARAM;
    if (!opInfo->isValid(opname)) return nyopER_INVALID_PARAM;
    // The op is made through the exported nyopCreateOp, which the :: selects, and must then be a
    // handle this library issued. If either step fails, whatever was written to *op is destroyed
    // and the output reset.
    if (::nyopCreateOp(nyopOP_CUSTOMIZED_OP, op) != nyopER_SUCCESS || issuedOpObject(*op, "nyopCreateCustomizedOp") == nullptr) {
        NYOP_LOG_ERROR("create customized op failed");
        (void)::nyopDestroyOp(*op);
        *op = nullptr;
        return nyopER_CREATE_OP;
    }
    uint64_t address = opInfo->getOpAddress(opname);
    // An address of 0 is taken as no entry for the name; the op just created is destroyed rather
    // than handed out unbound.
    if (address == 0) {
        NYOP_LOG_ERROR("opAddress is zero");
        (void)::nyopDestroyOp(*op);
        *op = nullptr;
        return nyopER_CREATE_OP;
    }
    (*op)->ptr_->setOpNameAddress(opname, address);
    return nyopER_SUCCESS;
}

}  // namespace nyop
}  // namespace nyvex

// ---- exported wrappers: no exception leaves the library ----

using nyvex::nyop::guarded;

extern "C" {

// Each wrapper forwards to the namespace function of the same name. The qualification is required,
// since an unqualified call here would name this extern "C" function itself. The second argument
// to guarded is the error returned when the body does not return normally.
NYOP_API nyopErr nyopLoadCustomizedOps(const char* elfFilePath, nyopCustomizedOpInfo** opInfo) {
    return guarded(__func__, nyopER_LOAD_ELF,
                   [&] { return nyvex::nyop::nyopLoadCustomizedOps(elfFilePath, opInfo); });
}

NYOP_API nyopErr nyopDestroyCustomizedOpInfo(nyopCustomizedOpInfo* opInfo) {
    return guarded(__func__, nyopER_OPERATION_FAILED,
                   [&] { return nyvex::nyop::nyopDestroyCustomizedOpInfo(opInfo); });
}

// The exported name says unload, but it calls nyopDestroyCustomizedOps, which keeps the registry
// object allocated and issued.
NYOP_API nyopErr nyopUnloadCustomizedOps(nyopCustomizedOpInfo* opInfo) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] { return nyvex::nyop::nyopDestroyCustomizedOps(opInfo); });
}

NYOP_API nyopErr nyopGetCustomizedOpCount(nyopCustomizedOpInfo* opInfo, int* opCount) {
    return guarded(__func__, nyopER_OPERATION_FAILED,
                   [&] { return nyvex::nyop::nyopGetCustomizedOpCount(opInfo, opCount); });
}

NYOP_API nyopErr nyopGetCustomizedOpName(nyopCustomizedOpInfo* opInfo, int index, char* opName) {
    return guarded(__func__, nyopER_OPERATION_FAILED,
                   [&] { return nyvex::nyop::nyopGetCustomizedOpName(opInfo, index, opName); });
}

NYOP_API nyopErr nyopSetCustomizedOpCfgCallback(nyopOp* op, const CustomizedOpCallback& opCfgCallback) {
    return guarded(__func__, nyopER_OPERATION_FAILED,
                   [&] { return nyvex::nyop::nyopSetCustomizedOpCfgCallback(op, opCfgCallback); });
}

NYOP_API nyopErr nyopSetCustomizedOpConfig(nyopOp* op, void* config, int configSize) {
    return guarded(__func__, nyopER_OPERATION_FAILED,
                   [&] { return nyvex::nyop::nyopSetCustomizedOpConfig(op, config, configSize); });
}

// A creation that does not return normally reports nyopER_CREATE_OP, the same code its explicit
// failure paths give.
NYOP_API nyopErr nyopCreateCustomizedOp(nyopCustomizedOpInfo* opInfo, const char* opname, nyopOp** op) {
    return guarded(__func__, nyopER_CREATE_OP, [&] { return nyvex::nyop::nyopCreateCustomizedOp(opInfo, opname, op); });
}

}  // extern "C"
