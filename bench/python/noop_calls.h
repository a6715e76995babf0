// noop_calls.h - library calls that do nothing, with the signatures of the
// base runtime's calls they stand in for.
#pragma once

#include "nybase.h"

extern "C" nybaseErr nybenchNoopGetDataTypeSize(nybaseDType type, uint32_t* size);
