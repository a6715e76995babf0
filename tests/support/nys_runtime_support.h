// nys_runtime_support.h - pieces the runtime library's test programs share:
// readers of the captured runtime log, the waits for the card's work (stream
// and device synchronisations, the card's idle wait), and model files (graph
// JSON texts from input, parameter and output shapes, parameter blobs of the
// graph runtime's parameter-list layout, stand-in model libraries,
// dynamic-model suite descriptions) written into a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nybase.h"
#include "nyrt_api.h"
#include "nys_model_files.h"
#include "nys_wait_support.h"
#include "nysim/nysim.h"

namespace nys_test {

// ---- captured runtime log ----

// Texts logged on the runtime's channel at `level` or above since the last clear.
inline std::vector<std::string> rtLogs(int level = nybaseLL_ERROR) {
    std::vector<std::string> texts;
    for (const nysim::LogRecord& rec : nysim::logRecords()) {
        if (rec.channel == nybaseLC_MR && rec.level >= level) texts.push_back(rec.text);
    }
    return texts;
}

// The graph runtime's records (channel nybaseLC_TM) since the last clear, as
// "<level> <text>".
inline std::vector<std::string> graphRuntimeLogs() {
    std::vector<std::string> texts;
    for (const nysim::LogRecord& rec : nysim::logRecords()) {
        if (rec.channel == nybaseLC_TM) texts.push_back(std::to_string(rec.level) + " " + rec.text);
    }
    return texts;
}

// ---- waits for the card's work ----
//
// A stream synchronisation that runs to its time-out still answers 0 when
// the stream's last report came meanwhile (it looks at the pending count
// once more), as does a device synchronisation (the same for each stream,
// then a wait whose predicate holds at the deadline for the debts of
// destroyed streams), and the card's idle wait returns its predicate at the
// deadline. So a wait that missed its wake-up would pass, a patience late:
// these give each call kPatienceMs and fail the test (MissedWakeUp, naming
// the call and the test's line) where it took kWakeBound or longer, as
// cardIdle (nys_wait_support.h) does for the card's idle wait. A stream's
// destroy has no time-out, but the same holds: destroyStream.

// nyrtSynchronizeStream(stream, kPatienceMs), timely.
inline nyrtErr syncStream(nyrtStream* stream, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return timely(waitAt("nyrtSynchronizeStream", file, line),
                  [stream] { return nyrtSynchronizeStream(stream, kPatienceMs); });
}

// nyrtSynchronizeDevice(device, kPatienceMs), timely.
inline nyrtErr syncDevice(uint32_t device, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return timely(waitAt("nyrtSynchronizeDevice", file, line),
                  [device] { return nyrtSynchronizeDevice(device, kPatienceMs); });
}

// nyrtDestroyOpStream(stream), timely: on a caller's thread a destroy waits
// for the deliveries in progress on the stream and for a device
// synchronisation's hold of it, and each wakes it as it ends; one that
// missed its wake-up would still destroy the stream, later.
inline nyrtErr destroyStream(nyrtStream* stream, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return timely(waitAt("nyrtDestroyOpStream", file, line), [stream] { return nyrtDestroyOpStream(stream); });
}

// Runs `body` where a MissedWakeUp cannot reach GoogleTest (a thread of the
// test other than its own, whose uncaught exception would end the process;
// a TearDown that must go on): the wait that missed its wake-up fails the
// test with its text, and the body ends there. True where the body ran to
// its end.
template <typename Body>
bool missedWakeUpFails(Body&& body) {
    try {
        body();
        return true;
    } catch (const MissedWakeUp& missed) {
        ADD_FAILURE() << missed.what();
        return false;
    }
}

// ---- model files ----

// A temporary folder of model files, removed with the object.
class ModelDir {
public:
    struct Files {
        std::string lib, graph, params;
    };

    ModelDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nys_model_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
        EXPECT_FALSE(dir_.empty()) << "cannot make a temporary folder";
    }
    ~ModelDir() {
        for (const std::string& f : files_) std::remove(f.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    ModelDir(const ModelDir&) = delete;
    ModelDir& operator=(const ModelDir&) = delete;

    const std::string& path() const { return dir_; }

    // Writes `bytes` to <folder>/<name>; the full path.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string full = dir_ + "/" + name;
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        files_.push_back(full);
        return full;
    }

    // <prefix>.so (a stand-in library, never loaded), <prefix>.json, <prefix>.params.
    Files writeModel(const std::string& prefix, const ModelSpec& spec) {
        Files f;
        const std::string elfHead("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16);
        f.lib = write(prefix + ".so", elfHead + "model library " + prefix);
        f.graph = write(prefix + ".json", graphJson(spec));
        f.params = write(prefix + ".params", paramBlob(spec));
        return f;
    }

    // A dynamic-model suite description <name> over modules written with
    // writeModel in this folder (module files named relative to it).
    std::string writeSuite(const std::string& name, const std::string& moduleName, const std::vector<Files>& modules,
                           const std::string& shapeRanges = "[]", const std::string& sharedParams = "") {
        auto base = [this](const std::string& full) { return full.substr(dir_.size() + 1); };
        std::string json = "{\"module_name\":\"" + moduleName + "\",\"module_num\":" + std::to_string(modules.size()) +
                           ",\"shape_ranges\":\"" + shapeRanges + "\",\"shared_params\":\"" + sharedParams + "\"";
        for (size_t i = 0; i < modules.size(); ++i) {
            json += ",\"" + moduleName + std::to_string(i) + "\":[\"" + base(modules[i].lib) + "\",\"" +
                    base(modules[i].params) + "\",\"" + base(modules[i].graph) + "\"]";
        }
        return write(name, json + "}");
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

}  // namespace nys_test
