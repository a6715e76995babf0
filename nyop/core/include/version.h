// version.h - version of the op library.
#pragma once

#include <cstdint>

namespace nyvex {
namespace nyop {

// The version text "NYOP API <version>, Commit: <branch:hash>, Built: <time>".
// Writes the four version numbers through the non-null pointers once the
// version number has been parsed.
const char* nyopGetVersion(uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn);

}  // namespace nyop
}  // namespace nyvex
