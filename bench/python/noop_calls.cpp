// noop_calls.cpp - kept in its own unit so that the call is not inlined.
#include "noop_calls.h"

// Returns success without writing size, so the caller's variable keeps whatever it held before the
// call.
extern "C" nybaseErr nybenchNoopGetDataTypeSize(nybaseDType type, uint32_t* size) {
    (void)type;
    (void)size;
    return nybaseER_SUCCESS;
}

// The variadic value is never read, so any attribute type is accepted and no op is touched.
extern "C" nyopErr nybenchNoopSetOpAttr(nyopOp* op, const char* attrName, nyopDataType attrDType,
                                       nyopParamType attrGType, ...) {
    (void)op;
    (void)attrName;
    (void)attrDType;
    (void)attrGType;
    return nyopER_SUCCESS;
}

extern "C" nyopErr nybenchNoopGetOpAttr(nyopOp* op, const char* attrName, nyopDataType attrDType, void* value) {
    (void)op;
    (void)attrName;
    (void)attrDType;
    (void)value;
    return nyopER_SUCCESS;
}

// Returns success without writing devIdx.
extern "C" nybaseErr nybenchNoopGetDevice(uint32_t* devIdx) {
    (void)devIdx;
    return nybaseER_SUCCESS;
}
