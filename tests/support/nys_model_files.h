// nys_model_files.h - model files the runtime's tests and fuzzers write:
// graph JSON texts from input, parameter and output shapes, and parameter
// blobs of the graph runtime's parameter-list layout. Needs no test framework.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace nys_test {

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

// How a parameter blob counts the bytes of a multi-lane array: the bits of
// every lane in whole bytes, or as Apache TVM's saver does, elements times
// the whole bytes of one lane (lanes not counted). The two agree for one lane.
enum class LaneBytes { kEveryLane, kTvmSaver };

// Parameter blob: the list magic, the names, then one array per parameter
// (array magic, device, dims, type, shape, byte count, data). The data bytes
// count down from 0 and include zero bytes; there are as many as the count.
inline std::string paramBlob(const ModelSpec& spec, LaneBytes laneBytes = LaneBytes::kEveryLane) {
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
        const uint64_t counted = laneBytes == LaneBytes::kTvmSaver ? 1 : lanes;
        uint64_t bytes = (static_cast<uint64_t>(bits) * counted + 7) / 8;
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

}  // namespace nys_test
