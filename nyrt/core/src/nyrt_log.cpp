// nyrt_log.cpp - the record of an exception caught at the export boundary.
#include "nyrt_log.h"

namespace nyvex {
namespace nyrt {

void logCaughtException(const char* function, const char* file, uint32_t line, const char* what) noexcept {
    ::nybaseLogMessage(nybaseLC_MR, nybaseLL_ERROR, function, file, line, "Caught exception in %s: %s\n", function,
                       what != nullptr ? what : "unknown exception");
}

}  // namespace nyrt
}  // namespace nyvex
