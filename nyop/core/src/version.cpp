// version.cpp - version text and numbers of the op library.
//
// NYOP_VERSION_NUMBER, NYOP_COMMIT_REF and NYOP_BUILD_TIME come from the
// build (nyop/CMakeLists.txt); any of them may be empty.
#include "version.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#ifndef NYOP_VERSION_NUMBER
#define NYOP_VERSION_NUMBER ""
#endif
#ifndef NYOP_COMMIT_REF
#define NYOP_COMMIT_REF ""
#endif
#ifndef NYOP_BUILD_TIME
#define NYOP_BUILD_TIME ""
#endif

namespace nyvex {
namespace nyop {

namespace {

const std::string _gVersion = std::string("NYOP API ") + NYOP_VERSION_NUMBER + ", Commit: " + NYOP_COMMIT_REF +
                              ", Built: " + NYOP_BUILD_TIME;
std::recursive_mutex _gVerLock;
// Set once the version number has been parsed; read outside the lock.
std::atomic<bool> _gVerInit{false};

}  // namespace

const char* nyopGetVersion(uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn) {
    static uint32_t verMajor = 0;
    static uint32_t verMinor = 0;
    static uint32_t verRev = 0;
    static uint32_t verBn = 0;
    if (!_gVerInit.load()) {
        std::lock_guard<std::recursive_mutex> lock(_gVerLock);
        if (!_gVerInit.load()) {
            if (std::sscanf(NYOP_VERSION_NUMBER, "%u.%u.%u.%u", &verMajor, &verMinor, &verRev, &verBn) == 4) {
                _gVerInit.store(true);
            }
        }
    }
    if (_gVerInit.load()) {
        if (major != nullptr) *major = verMajor;
        if (minor != nullptr) *minor = verMinor;
        if (rev != nullptr) *rev = verRev;
        if (bn != nullptr) *bn = verBn;
    }
    return _gVersion.c_str();
}

}  // namespace nyop
}  // namespace nyvex
