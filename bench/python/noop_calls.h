// noop_calls.h - library calls that do nothing, with the signatures of the
// library calls they stand in for.
#pragma once

#include "nybase.h"
#include "nyop_api.h"

extern "C" nybaseErr nybenchNoopGetDataTypeSize(nybaseDType type, uint32_t* size);
extern "C" nyopErr nybenchNoopSetOpAttr(nyopOp* op, const char* attrName, nyopDataType attrDType,
                                       nyopParamType attrGType, ...);
extern "C" nyopErr nybenchNoopGetOpAttr(nyopOp* op, const char* attrName, nyopDataType attrDType, void* value);
extern "C" nybaseErr nybenchNoopGetDevice(uint32_t* devIdx);
