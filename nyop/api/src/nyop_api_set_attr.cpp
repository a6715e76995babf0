// nyop_api_set_attr.cpp - the exported nyopSetOpAttr.
//
// Its public prototype (nyop_api.h) ends its named parameters with an enum,
// and va_start after a parameter whose type undergoes default promotion
// (any unscoped enum) is undefined. Both enums have the underlying type int
// (nyop_def.h), which is how a caller passes them, so the definition here
// names the two parameters int: the symbol and the calling convention are
// those of the public prototype. This file therefore must not include
// nyop_api.h.
#include <cstdarg>
#include <type_traits>

#include "nyop_api_guard.h"
#include "nyop_api_impl.h"
#include "nyop_def.h"
#include "nyop_log.h"

static_assert(std::is_same<std::underlying_type<nyopDataType>::type, int>::value,
              "nyopDataType is passed as an int");
static_assert(std::is_same<std::underlying_type<nyopParamType>::type, int>::value,
              "nyopParamType is passed as an int");

extern "C" NYOP_API nyopErr nyopSetOpAttr(nyopOp* op, const char* attrName, int attrDType, int attrGType, ...) {
    if (op == nullptr || attrName == nullptr) {
        NYOP_LOG_ERROR("nyopSetOpAttr: invalid parameters, op handle and attribute name should not be null.");
        return nyopER_INVALID_PARAM;
    }
    nyvex::nyop::INyopOp* object = nyvex::nyop::issuedOpObject(op, "nyopSetOpAttr");
    if (object == nullptr) return nyopER_INVALID_PARAM;
    va_list va;
    va_start(va, attrGType);
    // A setting the op could not carry out (memory that cannot be had) is
    // 200012; va_end runs either way.
    const nyopErr ret = nyvex::nyop::guarded(__func__, nyopER_OPERATION_FAILED, [&]() -> nyopErr {
        return object->setOpConfig(attrName, attrDType, attrGType, va) == 0 ? nyopER_SUCCESS : nyopER_INVALID_PARAM;
    });
    va_end(va);
    return ret;
}
