// fuzz_support.h - what the fuzz targets share: a quiet simulated card and
// the checks of its ledger.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "nybase.h"
#include "nysim/nysim.h"

namespace fuzz_support {

// A fresh card, device 0 current, no journal. The log level is set after
// the reset, which restores ERROR: refusals are what the targets provoke.
inline void quietCard() {
    nysim::reset();
    nysim::setLogLevel(99);
    nysim::setJournalEnabled(false);
    nybaseSetDevice(0);
}

// Aborts (a finding) with the broken rule when `ok` is false.
inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "ledger check failed: %s\n", what);
    std::abort();
}

}  // namespace fuzz_support
