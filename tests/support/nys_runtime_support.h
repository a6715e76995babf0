// nys_runtime_support.h - pieces the runtime library's test programs share:
// readers of the captured runtime log, and model files (graph JSON texts from
// input, parameter and output shapes, parameter blobs of the graph runtime's
// parameter-list layout, stand-in model libraries, dynamic-model suite
// descriptions) written into a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nybase.h"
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

// ---- model files ----

struct TensorSpec {
    std::string name;
    std::vector<int64_t> shape;
    std::string dtype = "float32";
};

struct ModelSpec {
    std::vector<TensorSpec> inputs;   // arg nodes the parameter blob does not name
    std::vector<TensorSpec> params;   // arg nodes named in the parameter blob
    std::vector<TensorSpec> outputs;  // heads of the graph
    // Settings of the simulated card (the graph JSON's "standin" object);
    // 0 leaves a setting out (its default applies).
    int64_t maxBatch = 0;
    int64_t outputAlign = 0;
    int64_t coreSplit = 0;
    int64_t elementBudget = 0;
};

namespace model_files_detail {

inline std::string shapeJson(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

inline void put64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
inline void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// (code, bits, lanes) of "int8", "uint8", "float16", "float32x4", ...
inline void dlType(const std::string& dtype, uint8_t* code, uint8_t* bits, uint16_t* lanes) {
    size_t digits = 0;
    *code = 2;
    if (dtype.compare(0, 4, "uint") == 0) {
        *code = 1;
        digits = 4;
    } else if (dtype.compare(0, 3, "int") == 0) {
        *code = 0;
        digits = 3;
    } else if (dtype.compare(0, 5, "float") == 0) {
        digits = 5;
    }
    char* end = nullptr;
    *bits = static_cast<uint8_t>(std::strtoul(dtype.c_str() + digits, &end, 10));
    *lanes = static_cast<uint16_t>(*end == 'x' ? std::strtoul(end + 1, nullptr, 10) : 1);
}

}  // namespace model_files_detail

// Graph JSON: one "null" node per input and parameter (the arg nodes), then
// one "tvm_op" node whose entries are the outputs (the heads).
inline std::string graphJson(const ModelSpec& spec) {
    using model_files_detail::shapeJson;
    std::vector<TensorSpec> args = spec.inputs;
    args.insert(args.end(), spec.params.begin(), spec.params.end());
    std::string nodes, argNodes, rowPtr = "0", shapes, dtypes, ids, inputs;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string sep = i ? "," : "";
        nodes += sep + "{\"op\":\"null\",\"name\":\"" + args[i].name + "\",\"inputs\":[]}";
        argNodes += sep + std::to_string(i);
        inputs += sep + "[" + std::to_string(i) + ",0,0]";
        rowPtr += "," + std::to_string(i + 1);
        shapes += sep + shapeJson(args[i].shape);
        dtypes += sep + "\"" + args[i].dtype + "\"";
        ids += sep + std::to_string(i);
    }
    const size_t op = args.size();
    nodes += std::string(op ? "," : "") + "{\"op\":\"tvm_op\",\"name\":\"model\",\"attrs\":{\"func_name\":\"model\"," +
             "\"num_inputs\":\"" + std::to_string(op) + "\",\"num_outputs\":\"" + std::to_string(spec.outputs.size()) +
             "\",\"flatten_data\":\"0\"},\"inputs\":[" + inputs + "]}";
    rowPtr += "," + std::to_string(op + spec.outputs.size());
    std::string heads;
    for (size_t k = 0; k < spec.outputs.size(); ++k) {
        const std::string sep = (op + k) ? "," : "";
        heads += std::string(k ? "," : "") + "[" + std::to_string(op) + "," + std::to_string(k) + ",0]";
        shapes += sep + shapeJson(spec.outputs[k].shape);
        dtypes += sep + "\"" + spec.outputs[k].dtype + "\"";
        ids += sep + std::to_string(op + k);
    }
    std::string standin;
    const std::pair<const char*, int64_t> knobs[] = {{"max_batch", spec.maxBatch},
                                                     {"output_align", spec.outputAlign},
                                                     {"core_split", spec.coreSplit},
                                                     {"element_budget", spec.elementBudget}};
    for (const auto& knob : knobs) {
        if (knob.second == 0) continue;
        standin += std::string(standin.empty() ? "" : ",") + "\"" + knob.first + "\":" + std::to_string(knob.second);
    }
    return "{\"nodes\":[" + nodes + "],\"arg_nodes\":[" + argNodes + "],\"heads\":[" + heads +
           "],\"node_row_ptr\":[" + rowPtr + "],\"attrs\":{\"dltype\":[\"list_str\",[" + dtypes +
           "]],\"shape\":[\"list_shape\",[" + shapes + "]],\"storage_id\":[\"list_int\",[" + ids + "]]}" +
           (standin.empty() ? "" : ",\"standin\":{" + standin + "}") + "}";
}

// Parameter blob: the list magic, the names, then one array per parameter
// (array magic, device, dims, type, shape, byte count, data). The data bytes
// count down from 0 and include zero bytes.
inline std::string paramBlob(const ModelSpec& spec) {
    using namespace model_files_detail;
    std::string out;
    put64(out, 0xF7E58D4F05049CB7ull);
    put64(out, 0);
    put64(out, spec.params.size());
    for (const TensorSpec& p : spec.params) {
        put64(out, p.name.size());
        out += p.name;
    }
    put64(out, spec.params.size());
    for (const TensorSpec& p : spec.params) {
        uint8_t code = 0, bits = 0;
        uint16_t lanes = 0;
        dlType(p.dtype, &code, &bits, &lanes);
        uint64_t bytes = (static_cast<uint64_t>(bits) * lanes + 7) / 8;
        for (int64_t d : p.shape) bytes *= static_cast<uint64_t>(d);
        put64(out, 0xDD5E40F096B4A13Full);
        put64(out, 0);
        put32(out, 1);  // CPU
        put32(out, 0);
        put32(out, static_cast<uint32_t>(p.shape.size()));
        out += static_cast<char>(code);
        out += static_cast<char>(bits);
        out.append(reinterpret_cast<const char*>(&lanes), 2);
        for (int64_t d : p.shape) put64(out, static_cast<uint64_t>(d));
        put64(out, bytes);
        for (uint64_t i = 0; i < bytes; ++i) out += static_cast<char>((0 - i) & 0xff);
    }
    return out;
}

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
