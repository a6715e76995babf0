// nyop_api.cpp - exported C functions of the op library: op handles,
// attribute access and version. Each runs inside the library's boundary
// guard (nyop_api_guard.h).
#include "nyop_api.h"

#include <atomic>
#include <memory>
#include <new>

#include "nyop_api_guard.h"
#include "nyop_api_impl.h"
#include "nyop_log.h"
#include "op/nyop_op_factory.h"
#include "version.h"

using nyvex::nyop::guarded;
using nyvex::nyop::HandleKind;
using nyvex::nyop::Handles;
using nyvex::nyop::INyopOp;
using nyvex::nyop::issuedOpObject;
using nyvex::nyop::NyopOpFactory;

namespace nyvex {
namespace nyop {

void logNotIssued(const void* handle, const char* function, const char* what) {
    NYOP_LOG_ERROR("%s: invalid parameters, %p is not %s of this library.", function, handle, what);
}

namespace {

std::atomic<OpDestroyHook> destroyHook{nullptr};

}  // namespace

void setOpDestroyHook(OpDestroyHook hook) { destroyHook.store(hook, std::memory_order_release); }

}  // namespace nyop
}  // namespace nyvex

extern "C" {

NYOP_API nyopErr nyopGetVersion(const char** ver, uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn) {
    if (ver == nullptr) {
        NYOP_LOG_ERROR("Invalid parameter: NULL != ver");
        return nyopER_INVALID_PARAM;
    }
    return guarded(__func__, nyopER_OPERATION_FAILED, [&]() -> nyopErr {
        *ver = nyvex::nyop::nyopGetVersion(major, minor, rev, bn);
        return nyopER_SUCCESS;
    });
}

NYOP_API nyopErr nyopCreateOp(nyopOpType opType, nyopOp** op) {
    if (op == nullptr) {
        NYOP_LOG_ERROR("Invalid parameter: NULL != op");
        return nyopER_INVALID_PARAM;
    }
    const int key = static_cast<int>(opType);
    NyopOpFactory* factory = NyopOpFactory::getInstance();
    if (!factory->registered(key)) {
        // An unregistered key throws std::invalid_argument out of this call,
        // nothing made: callers rely on it. Only when not even that exception
        // can be made is it a status.
        try {
            NyopOpFactory::refuseKey();
        } catch (const std::bad_alloc&) {
            NYOP_LOG_ERROR("nyopCreateOp: no op registered under key %d.", key);
            return nyopER_CREATE_OP;
        }
    }
    // Memory the op's construction or its handle cannot have is 200009, with
    // nothing made and *op as it was.
    return guarded(__func__, nyopER_CREATE_OP, [&]() -> nyopErr {
        std::unique_ptr<INyopOp> created(factory->produce(key));
        std::unique_ptr<nyopOp> handle(new (std::nothrow) nyopOp{created.get()});
        if (handle == nullptr) return nyopER_CREATE_OP;
        Handles::instance().issue(handle.get(), HandleKind::op);
        created.release();
        *op = handle.release();
        return nyopER_SUCCESS;
    });
}

NYOP_API nyopErr nyopDestroyOp(nyopOp* op) {
    if (op == nullptr) {
        return nyopER_SUCCESS;
    }
    return guarded(__func__, nyopER_OPERATION_FAILED, [&]() -> nyopErr {
        // The withdrawal is the claim: of two threads destroying the handle
        // at once, the one that withdraws it frees it; the other finds it
        // gone, as a second destroy does.
        if (!Handles::instance().withdraw(op, HandleKind::op)) {
            nyvex::nyop::logNotIssued(op, "nyopDestroyOp", "an op handle");
            return nyopER_INVALID_PARAM;
        }
        const nyvex::nyop::OpDestroyHook hook = nyvex::nyop::destroyHook.load(std::memory_order_acquire);
        if (hook != nullptr) hook(op);
        delete op->ptr_;
        delete op;
        return nyopER_SUCCESS;
    });
}

// nyopSetOpAttr is defined in nyop_api_set_attr.cpp.

NYOP_API nyopErr nyopGetOpAttr(nyopOp* op, const char* attrName, nyopDataType attrDType, void* value) {
    if (op == nullptr || attrName == nullptr || value == nullptr) {
        NYOP_LOG_ERROR("nyopGetOpAttr: invalid parameters, op handle, attribute name and value should not be null.");
        return nyopER_INVALID_PARAM;
    }
    return guarded(__func__, nyopER_OPERATION_FAILED, [&]() -> nyopErr {
        INyopOp* object = issuedOpObject(op, "nyopGetOpAttr");
        if (object == nullptr) return nyopER_INVALID_PARAM;
        return static_cast<nyopErr>(object->getOpConfigElement(attrName, static_cast<int>(attrDType), value));
    });
}

NYOP_API nyopErr nyopGetOpAttrArray(nyopOp* op, const char* attrName, nyopDataType attrDType, int index,
                                    void* value) {
    if (op == nullptr) {
        NYOP_LOG_ERROR("nyopGetOpAttrArray: invalid parameters, op handle should not be null.");
        return nyopER_INVALID_PARAM;
    }
    return guarded(__func__, nyopER_OPERATION_FAILED, [&]() -> nyopErr {
        INyopOp* object = issuedOpObject(op, "nyopGetOpAttrArray");
        if (object == nullptr) return nyopER_INVALID_PARAM;
        // A null name or value is answered by the op's own check.
        return static_cast<nyopErr>(object->getOpConfigArray(attrName, static_cast<int>(attrDType), index, value));
    });
}

}  // extern "C"
