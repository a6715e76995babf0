// version.cpp - version text and numbers of the runtime library.
//
// NYRT_VERSION_NUMBER, NYRT_COMMIT_REF and NYRT_BUILD_TIME come from the
// build (nyrt/CMakeLists.txt); the version number may be empty, and then the
// numbers are never written.
#include "nyrt_version.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#ifndef NYRT_VERSION_NUMBER
#define NYRT_VERSION_NUMBER ""
#endif
#ifndef NYRT_COMMIT_REF
#define NYRT_COMMIT_REF ""
#endif
#ifndef NYRT_BUILD_TIME
#define NYRT_BUILD_TIME ""
#endif

namespace nyvex {
namespace nyrt {

namespace {

const std::string _gVersion =
    std::string("NYRT API ") + NYRT_VERSION_NUMBER + ", Commit: " + NYRT_COMMIT_REF + ", Built: " + NYRT_BUILD_TIME;
std::recursive_mutex _gVerLock;
// Set once all four numbers were parsed; tested before the lock is taken.
std::atomic<bool> _gVerInit{false};
uint32_t _gMajor = 0;
uint32_t _gMinor = 0;
uint32_t _gRev = 0;
uint32_t _gBn = 0;

}  // namespace

const char* nyrtGetVersion(uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn) {
    if (!_gVerInit.load()) {
        std::lock_guard<std::recursive_mutex> lock(_gVerLock);
        // Tested again: a caller that saw the flag set reads the numbers unlocked.
        if (!_gVerInit.load() && std::sscanf(NYRT_VERSION_NUMBER, "%u.%u.%u.%u", &_gMajor, &_gMinor, &_gRev, &_gBn) == 4) {
            _gVerInit.store(true);
        }
    }
    if (_gVerInit.load()) {
        if (major != nullptr) *major = _gMajor;
        if (minor != nullptr) *minor = _gMinor;
        if (rev != nullptr) *rev = _gRev;
        if (bn != nullptr) *bn = _gBn;
    }
    return _gVersion.c_str();
}

}  // namespace nyrt
}  // namespace nyvex
