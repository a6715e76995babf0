// nyrt_version.h - version of the runtime library.
#pragma once

#include <cstdint>

namespace nyvex {
namespace nyrt {

// The version text "NYRT API <version>, Commit: <commit>, Built: <date>".
// Writes the four numbers through the non-null pointers once the version
// number has been parsed; the parse is tried again on every call until then.
const char* nyrtGetVersion(uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn);

}  // namespace nyrt
}  // namespace nyvex
