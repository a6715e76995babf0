// noop_calls.cpp - kept in its own unit so that the call is not inlined.
#include "noop_calls.h"

extern "C" nybaseErr nybenchNoopGetDataTypeSize(nybaseDType type, uint32_t* size) {
    (void)type;
    (void)size;
    return nybaseER_SUCCESS;
}
