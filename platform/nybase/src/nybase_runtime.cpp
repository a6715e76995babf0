// Runtime, devices, contexts, version, error codes and texts.
#include <cstdio>

#include "nybase_internal.h"

namespace nybase_impl {

// Each thread gets its own device and current context, so nybaseSetDevice on one thread leaves the
// others unchanged.
ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

namespace {
constexpr size_t kStripes = 64;
}  // namespace

// The stripes live for the whole process (never destroyed, so records left
// at exit stay reachable and handles stay checkable during shutdown).
Stripe& stripeOf(const void* handle) {
    static auto* stripes = new Stripe[kStripes];
    // Records are heap blocks of 16 bytes and more: the bits above the
    // allocator's alignment spread them.
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    // Example: handle 0x1000 gives 0x100 ^ 0x4 = 260, and 260 % 64 = 4; handle 0x1010 gives 0x101
    // ^ 0x4 = 261, which is stripe 5. So records 16 bytes apart fall in neighbouring stripes.
    return stripes[((bits >> 4) ^ (bits >> 10)) % kStripes];
}

// The device count is asked for on every call. If that query fails, its error is returned in place
// of INVALID_DEVICE.
nybaseErr checkDevice(uint32_t devIdx) {
    uint32_t count = 0;
    int rc = nydevrt_get_device_count(&count);
    if (rc != NYDEVRT_SUCCESS) {
        return normalize(static_cast<uint32_t>(rc));
    }
    return devIdx < count ? nybaseER_SUCCESS : nybaseER_INVALID_DEVICE;
}

// A current context's device overrides ts.device, but only when withRecord runs the callback.
// Otherwise, as with a handle it turns away, ts.device is returned and withRecord's result is
// ignored.
uint32_t contextDevice() {
    ThreadState& ts = threadState();
    uint32_t device = ts.device;
    if (ts.context != nullptr) {
        withRecord(ts.context, [&](const nybaseContextRec& c) -> nybaseErr {
            device = c.devIdx;
            return nybaseER_SUCCESS;
        });
    }
    return device;
}

// Runtime codes (NYDEVRT_*, from 7001) and device-side codes (NYDEV_*, from 0x100) share one
// switch because their values do not overlap. Any code not listed, such as BUSY, NO_CALLBACK,
// NOT_FOUND or the create-operator answer 1, becomes DEVICE_RUNTIME.
nybaseErr normalize(uint32_t deviceError) {
    switch (deviceError) {
        case NYDEVRT_SUCCESS:
            return nybaseER_SUCCESS;
        case NYDEVRT_ERR_INVALID_DEVICE:
            return nybaseER_INVALID_DEVICE;
        case NYDEVRT_ERR_INVALID_ARG:
            return nybaseER_INVALID_PARAM;
        case NYDEVRT_ERR_NO_MEMORY:
        case NYDEV_ERR_NO_MEMORY:
            return nybaseER_OUT_OF_MEMORY;
        case NYDEVRT_ERR_BAD_ADDRESS:
        case NYDEVRT_ERR_OUT_OF_BOUNDS:
            return nybaseER_MEMORY_ACCESS;
        case NYDEVRT_ERR_DOUBLE_FREE:
        case NYDEVRT_ERR_WRONG_ZONE:
            return nybaseER_FREE_MEMORY;
        case NYDEVRT_ERR_TIMEOUT:
            return nybaseER_DEVICE_TIMEOUT;
        case NYDEV_ERR_BAD_INSTRUCTION:
        case NYDEV_ERR_BAD_ARGUMENT:
        case NYDEV_ERR_BAD_ADDRESS:
        case NYDEV_ERR_BAD_OPERATOR:
        case NYDEV_ERR_KERNEL:
            return nybaseER_DEVICE_RUN_FAILED;
        case NYDEV_ERR_UNKNOWN_MODEL:
            return nybaseER_UNKNOWN_MODEL;
        case NYDEV_ERR_CANCELLED:
            return nybaseER_RUN_CANCELLED;
        default:
            return nybaseER_DEVICE_RUNTIME;
    }
}

// For frees, NOT_FOUND (7008) means the address is unknown, so it maps to FREE_MEMORY here,
// whereas normalize would give DEVICE_RUNTIME. All other codes go through normalize.
nybaseErr normalizeFree(int deviceResult) {
    switch (deviceResult) {
        case NYDEVRT_SUCCESS:
            return nybaseER_SUCCESS;
        case NYDEVRT_ERR_BAD_ADDRESS:
        case NYDEVRT_ERR_OUT_OF_BOUNDS:
        case NYDEVRT_ERR_DOUBLE_FREE:
        case NYDEVRT_ERR_WRONG_ZONE:
        case NYDEVRT_ERR_NOT_FOUND:
            return nybaseER_FREE_MEMORY;
        default:
            return normalize(static_cast<uint32_t>(deviceResult));
    }
}

namespace {

// Returns null for any code not listed, so nybaseGetErrDesc writes a numeric text for it instead.
const char* errorText(nybaseErr code) {
    switch (code) {
        case nybaseER_SUCCESS:
            return "success";
        case nybaseER_INVALID_PARAM:
            return "invalid parameter: a required pointer is null or an argument value is out of range";
        case nybaseER_INVALID_HANDLE:
            return "invalid handle: the handle is null, unknown or already destroyed";
        case nybaseER_INVALID_DEVICE:
            return "invalid device: no device with this index";
        case nybaseER_OUT_OF_MEMORY:
            return "out of memory: the allocation failed";
        case nybaseER_INDEX_OUT_OF_RANGE:
            return "index out of range";
        case nybaseER_WRONG_DATASET_MODE:
            return "wrong dataset mode: the dataset does not hold this kind of element";
        case nybaseER_MEMORY_ACCESS:
            return "memory access error: the range is not inside live memory";
        case nybaseER_FREE_MEMORY:
            return "free memory error: the memory is unknown or already freed";
        case nybaseER_INVALID_CONTEXT:
            return "invalid context";
        case nybaseER_UNSUPPORTED_TYPE:
            return "unsupported data type";
        case nybaseER_DEVICE_RUNTIME:
            return "device runtime error";
        case nybaseER_DEVICE_RUN_FAILED:
            return "device run failed: the device reported a malformed or failed run";
        case nybaseER_DEVICE_TIMEOUT:
            return "device run timed out";
        case nybaseER_UNKNOWN_MODEL:
            return "unknown model: the run named no model loaded on the device";
        case nybaseER_RUN_CANCELLED:
            return "device run cancelled before it finished";
        case nybaseER_WAIT_TIMEOUT:
            return "wait for event timed out";
        case nybaseER_NOT_IMPLEMENT:
            return "not implemented";
        default:
            return nullptr;
    }
}

constexpr const char* kVersionText = "nybase 1.0.0.0 (stand-in for the simulated card)";

}  // namespace
}  // namespace nybase_impl

using namespace nybase_impl;

extern "C" {

nybaseErr nybaseInitialize(const char* config) {
    // The configuration text is accepted but not interpreted.
    return guarded(
        "nybaseInitialize", []() -> nybaseErr { return nybaseER_SUCCESS; }, config);
}

nybaseErr nybaseUninitialize(void) {
    return guarded("nybaseUninitialize", []() -> nybaseErr { return nybaseER_SUCCESS; });
}

nybaseErr nybaseSetDevice(uint32_t devIdx) {
    return guarded(
        "nybaseSetDevice",
        [&]() -> nybaseErr {
            // An invalid index returns before the thread's device or context changes.
            nybaseErr rc = checkDevice(devIdx);
            if (rc != nybaseER_SUCCESS) return rc;
            ThreadState& ts = threadState();
            ts.device = devIdx;
            // A current context of another device no longer applies.
            if (ts.context != nullptr) {
                // Whenever withRecord does not answer success, including for a context of another
                // device, the current context is cleared, and the device just set stays in force.
                const nybaseErr live = withRecord(ts.context, [&](const nybaseContextRec& c) -> nybaseErr {
                    return c.devIdx == devIdx ? nybaseER_SUCCESS : nybaseER_INVALID_DEVICE;
                });
                if (live != nybaseER_SUCCESS) ts.context = nullptr;
            }
            return nybaseER_SUCCESS;
        },
        devIdx);
}

nybaseErr nybaseResetDevice(uint32_t devIdx) {
    return guarded(
        "nybaseResetDevice",
        [&]() -> nybaseErr {
            nybaseErr rc = checkDevice(devIdx);
            if (rc != nybaseER_SUCCESS) return rc;
            // The in/out list is cleared for the device only when the reset succeeded; after a
            // failed reset its entries stay.
            rc = normalize(static_cast<uint32_t>(nydevrt_reset_device(devIdx)));
            if (rc == nybaseER_SUCCESS) forgetDevice(devIdx);
            return rc;
        },
        devIdx);
}

nybaseErr nybaseGetDevice(uint32_t* devIdx) {
    return guarded(
        "nybaseGetDevice",
        [&]() -> nybaseErr {
            if (devIdx == nullptr) return nybaseER_INVALID_PARAM;
            *devIdx = threadState().device;
            return nybaseER_SUCCESS;
        },
        devIdx);
}

nybaseErr nybaseGetVersion(const char** text, uint32_t* major, uint32_t* minor, uint32_t* patch, uint32_t* build) {
    return guarded(
        "nybaseGetVersion",
        [&]() -> nybaseErr {
            if (text == nullptr || major == nullptr || minor == nullptr || patch == nullptr || build == nullptr) {
                return nybaseER_INVALID_PARAM;
            }
            *text = kVersionText;
            *major = 1;
            *minor = 0;
            *patch = 0;
            *build = 0;
            return nybaseER_SUCCESS;
        },
        text, major, minor, patch, build);
}

nybaseErr nybaseGetErrDesc(nybaseErr code, char* text, uint32_t length) {
    return guarded(
        "nybaseGetErrDesc",
        [&]() -> nybaseErr {
            // snprintf writes at most length-1 characters and then a NUL. With length 4, "success"
            // becomes "suc"; an unlisted code such as 9999 gives "unknown error code 9999".
            if (text == nullptr || length == 0) return nybaseER_INVALID_PARAM;
            const char* known = errorText(code);
            if (known != nullptr) {
                std::snprintf(text, length, "%s", known);
            } else {
                std::snprintf(text, length, "unknown error code %u", code);
            }
            return nybaseER_SUCCESS;
        },
        code, text, length);
}

nybaseErr nybaseGetDeviceIdInfo(uint32_t devIdx, uint32_t* cardId, uint32_t* dieId, uint32_t* pciBus) {
    return guarded(
        "nybaseGetDeviceIdInfo",
        [&]() -> nybaseErr {
            if (cardId == nullptr || dieId == nullptr || pciBus == nullptr) return nybaseER_INVALID_PARAM;
            nybaseErr rc = checkDevice(devIdx);
            if (rc != nybaseER_SUCCESS) return rc;
            // Two dies per card; each die sits on its own bus.
            *cardId = devIdx / 2;
            *dieId = devIdx % 2;
            *pciBus = 0x3b + devIdx;
            return nybaseER_SUCCESS;
        },
        devIdx, cardId, dieId, pciBus);
}

nybaseErr nybaseCreateContext(uint32_t devIdx, nybaseContext* context) {
    return guarded(
        "nybaseCreateContext",
        [&]() -> nybaseErr {
            if (context == nullptr) return nybaseER_INVALID_PARAM;
            nybaseErr rc = checkDevice(devIdx);
            if (rc != nybaseER_SUCCESS) return rc;
            auto* rec = new nybaseContextRec;
            rec->devIdx = devIdx;
            // The record is registered as live before the handle is handed out, so withRecord and
            // isLive accept it from then on.
            addLive(rec);
            *context = rec;
            return nybaseER_SUCCESS;
        },
        devIdx, context);
}

nybaseErr nybaseDestroyContext(nybaseContext context) {
    return guarded(
        "nybaseDestroyContext",
        [&]() -> nybaseErr {
            // removeLive runs before delete, so an unknown handle or one destroyed twice gets
            // INVALID_HANDLE and is never deleted. Only the calling thread's current context is
            // cleared here; other threads catch the stale pointer through isLive in
            // nybaseGetCurrentContext.
            if (!removeLive(context)) return nybaseER_INVALID_HANDLE;
            ThreadState& ts = threadState();
            if (ts.context == context) ts.context = nullptr;
            delete context;
            return nybaseER_SUCCESS;
        },
        context);
}

nybaseErr nybaseSetCurrentContext(nybaseContext context) {
    return guarded(
        "nybaseSetCurrentContext",
        [&]() -> nybaseErr {
            // The thread state changes only inside the callback, so an unknown handle leaves both
            // fields as they were and returns withRecord's error.
            return withRecord(context, [&](const nybaseContextRec& c) -> nybaseErr {
                ThreadState& ts = threadState();
                ts.context = context;
                ts.device = c.devIdx;
                return nybaseER_SUCCESS;
            });
        },
        context);
}

nybaseErr nybaseGetCurrentContext(nybaseContext* context) {
    return guarded(
        "nybaseGetCurrentContext",
        [&]() -> nybaseErr {
            if (context == nullptr) return nybaseER_INVALID_PARAM;
            ThreadState& ts = threadState();
            // A context destroyed by another thread is no longer current.
            if (ts.context != nullptr && !isLive(ts.context)) ts.context = nullptr;
            *context = ts.context;
            return nybaseER_SUCCESS;
        },
        context);
}

nybaseErr nybaseNormalizeErrorCode(uint32_t deviceError, uint32_t* code) {
    return guarded(
        "nybaseNormalizeErrorCode",
        [&]() -> nybaseErr {
            if (code == nullptr) return nybaseER_INVALID_PARAM;
            *code = normalize(deviceError);
            return nybaseER_SUCCESS;
        },
        deviceError, code);
}

}  // extern "C"
