// graph_runtime.cpp - graph-runtime modules of the simulated graph runtime:
// the global functions that create them and the model functions they answer.
//
// A module answers from its parsed graph JSON: inputs are the arg nodes that
// the parameter blobs do not name, outputs the heads. A dynamic module of
// several graphs (one per module of the suite) answers from the graph that
// took the input shapes set last, from the first before any. Setting a batch
// size loads the model instance "<model_name>#b<batch>" (dynamic modules add
// "#<shape digest>") into the simulated card's model registry with its
// per-sample byte sizes; the module holds that instance until the next
// setting or its destruction.
//
// Every model function takes a pointer to its int status last, always writes
// it (0 for success) and always returns a value of its usual kind.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <utility>

#include "card_models.h"
#include "control_internal.h"
#include "graph_json.h"
#include "graphrt/graphrt_control.h"
#include "graphrt/nydev_device_api.h"
#include "nybase.h"
#include "tvm/expr.h"
#include "tvm/ir.h"
#include "tvm/node/container.h"
#include "tvm/runtime/module.h"
#include "tvm/runtime/registry.h"

namespace graphrt {

using tvm::Array;
using tvm::Expr;
using tvm::Integer;
using tvm::Map;
using tvm::runtime::Module;
using tvm::runtime::ModuleNode;
using tvm::runtime::ObjectPtr;
using tvm::runtime::PackedFunc;
using tvm::runtime::TVMArgs;
using tvm::runtime::TVMRetValue;

namespace {

constexpr int kAcceleratorDeviceType = 14;

using Shapes = std::vector<std::vector<int64_t>>;
using IntArray = Array<Integer>;
using ShapeArray = Array<Array<Integer>>;

// A failure of a model function: the status it writes.
struct StatusError {
    int status;
};

// Kinds of return values.
enum class Kind { kNone, kInt, kStr, kIntArray, kShapeArray, kModule };

TVMRetValue emptyOf(Kind kind) {
    TVMRetValue rv;
    switch (kind) {
        case Kind::kInt: rv = 0; break;
        case Kind::kStr: rv = std::string(); break;
        case Kind::kIntArray: rv = IntArray(); break;
        case Kind::kShapeArray: rv = ShapeArray(); break;
        case Kind::kModule:
        case Kind::kNone: break;
    }
    return rv;
}

TVMRetValue otherKindThan(Kind kind) {
    TVMRetValue rv;
    if (kind == Kind::kStr) {
        rv = 0;
    } else {
        rv = std::string("a value of the wrong kind");
    }
    return rv;
}

// Runs one call: finds the status pointer at `statusIndex` (-1: none),
// applies armed faults, turns StatusError, failed argument conversions and
// memory that cannot be had into a written status, and journals the call.
void runCall(const std::string& name, TVMArgs args, int statusIndex, Kind kind, TVMRetValue* rv,
             const std::function<TVMRetValue()>& body) {
    int* status = nullptr;
    if (statusIndex >= 0) {
        if (statusIndex >= args.size() || args[statusIndex].type_code() != tvm::runtime::kHandle) {
            detail::record(name, args, 0);
            throw dmlc::Error(name + ": argument " + std::to_string(statusIndex) + " must be the status pointer");
        }
        status = static_cast<int*>(static_cast<void*>(args[statusIndex]));
    }
    int written = 0;
    const detail::Fault fault = detail::faultFor(name);
    if (fault.kind == detail::FaultKind::kFailStatus) {
        written = fault.status;
        *rv = emptyOf(kind);
    } else {
        try {
            *rv = body();
        } catch (const StatusError& e) {
            written = e.status;
            *rv = emptyOf(kind);
        } catch (const dmlc::Error&) {
            if (status == nullptr) {
                detail::record(name, args, 0);
                throw;
            }
            written = kInvalidArgument;
            *rv = emptyOf(kind);
        } catch (const std::bad_alloc&) {
            if (status == nullptr) throw;  // unjournalled: the journal needs memory too
            written = kOutOfMemory;
            *rv = emptyOf(kind);
        }
        if (fault.kind == detail::FaultKind::kWrongKind) *rv = otherKindThan(kind);
    }
    if (status != nullptr) *status = written;
    detail::record(name, args, written);
}

template <typename T>
TVMRetValue answer(T&& value) {
    TVMRetValue rv;
    rv = std::forward<T>(value);
    return rv;
}

std::string stringImm(const Expr& e) {
    const auto* imm = dynamic_cast<const tvm::ir::StringImm*>(e.get());
    if (imm == nullptr) throw StatusError{kInvalidArgument};
    return imm->value;
}

IntArray toIntArray(const std::vector<int64_t>& values) {
    IntArray out;
    for (int64_t v : values) out.push_back(Integer(std::make_shared<tvm::IntImm>(v)));
    return out;
}

ShapeArray toShapeArray(const Shapes& shapes) {
    ShapeArray out;
    for (const auto& shape : shapes) out.push_back(toIntArray(shape));
    return out;
}

Shapes fromShapeArray(const ShapeArray& shapes) {
    Shapes out;
    for (IntArray shape : shapes) {
        std::vector<int64_t> dims;
        for (Integer dim : shape) dims.push_back(static_cast<int64_t>(dim));
        out.push_back(dims);
    }
    return out;
}

// FNV-1a over the dimensions, as 16 hex digits.
std::string shapeDigest(const Shapes& shapes) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 0x100000001b3ull;
        }
    };
    for (const auto& shape : shapes) {
        mix(shape.size());
        for (int64_t d : shape) mix(static_cast<uint64_t>(d));
    }
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
    return text;
}

class GraphRuntimeNode : public ModuleNode {
public:
    GraphRuntimeNode(std::vector<GraphDesc> graphs, bool dynamic, std::string modelName, uint32_t device)
        : graphs_(std::move(graphs)), dynamic_(dynamic), modelName_(std::move(modelName)), device_(device) {}
    ~GraphRuntimeNode() override {
        if (!realName_.empty()) releaseCardModel(device_, realName_);
    }
    const char* type_key() const override { return dynamic_ ? "GraphRuntimeDynamic" : "GraphRuntime"; }

    PackedFunc GetFunction(const std::string& name, const ObjectPtr& self) override;

private:
    using Handler = TVMRetValue (GraphRuntimeNode::*)(TVMArgs args);
    struct Entry {
        Kind kind;
        Handler handler;
    };
    static const std::map<std::string, Entry>& table();

    // The graph that answers for inputs, outputs and knobs.
    const GraphDesc& graph() const { return graphs_[chosen_]; }
    const Knobs& knobs() const { return graph().knobs; }

    // The inputs of one module's graph. A name in any of the suite's blobs is
    // a parameter in every module (blobs may carry parameters the modules
    // share).
    std::vector<TensorDesc> inputsOf(size_t module) const {
        std::vector<TensorDesc> out;
        for (const TensorDesc& arg : graphs_[module].args) {
            if (params_.count(arg.name) == 0) out.push_back(arg);
        }
        return out;
    }
    std::vector<TensorDesc> inputs() const { return inputsOf(chosen_); }
    Shapes graphInputShapes() const {
        Shapes out;
        for (const TensorDesc& in : inputs()) out.push_back(in.shape);
        return out;
    }
    // The shapes inputs have now: those set last on a dynamic module, else the graph's.
    Shapes currentShapes() const { return shapesSet_ ? shapes_ : graphInputShapes(); }

    // Why module `module`'s graph does not take `shapes` (empty when it
    // does): it takes one shape per input, of the input's rank, no dimension
    // negative, and every dimension the graph fixes (a graph dimension that
    // is not negative) at the graph's value.
    std::string refusalOf(size_t module, const Shapes& shapes) const {
        const std::vector<TensorDesc> in = inputsOf(module);
        if (shapes.size() != in.size()) {
            return "input count " + std::to_string(in.size()) + ", " + std::to_string(shapes.size()) + " shapes given";
        }
        for (size_t i = 0; i < shapes.size(); ++i) {
            const std::string input = "input " + std::to_string(i) + " (\"" + in[i].name + "\")";
            if (shapes[i].size() != in[i].shape.size()) {
                return input + " has " + std::to_string(in[i].shape.size()) + " dimensions, " +
                       std::to_string(shapes[i].size()) + " given";
            }
            for (size_t d = 0; d < shapes[i].size(); ++d) {
                const std::string dim = input + " dimension " + std::to_string(d);
                if (shapes[i][d] < 0) return dim + " is negative (" + std::to_string(shapes[i][d]) + ")";
                const int64_t fixed = in[i].shape[d];
                if (fixed >= 0 && shapes[i][d] != fixed) {
                    return dim + " is fixed at " + std::to_string(fixed) + " by the graph, " +
                           std::to_string(shapes[i][d]) + " given";
                }
            }
        }
        return std::string();
    }

    // Shapes given by the caller and the module whose graph takes them.
    // When several do, the first in suite order wins: the order is the only
    // preference a suite states, and the choice depends on the shapes alone,
    // so setting the shapes in force again selects the same module again. A
    // refusal is logged with each module's reason.
    std::pair<Shapes, size_t> admitted(const ShapeArray& given) const {
        Shapes shapes = fromShapeArray(given);
        std::vector<std::string> refusals;
        for (size_t m = 0; m < graphs_.size(); ++m) {
            refusals.push_back(refusalOf(m, shapes));
            if (refusals.back().empty()) return {std::move(shapes), m};
        }
        std::string text = refusals.front();
        if (refusals.size() > 1) {
            text = "no module takes the input shapes";
            for (size_t m = 0; m < refusals.size(); ++m) {
                text += (m == 0 ? ": module " : "; module ") + std::to_string(m) + ": " + refusals[m];
            }
        }
        nybaseLogMessage(nybaseLC_TM, nybaseLL_ERROR, __func__, __FILE__, static_cast<uint32_t>(__LINE__),
                         "graph runtime: %s", text.c_str());
        throw StatusError{kShapeMismatch};
    }

    // Output shapes of module `module` for input shapes `in`; on a dynamic
    // module an unknown (negative) dimension takes the value of the same
    // dimension of input 0, else 1.
    std::vector<int64_t> outputShapeOf(size_t module, const Shapes& in, size_t index) const {
        std::vector<int64_t> shape = graphs_[module].outputs[index].shape;
        for (size_t d = 0; d < shape.size(); ++d) {
            if (shape[d] < 0) shape[d] = (!in.empty() && d < in[0].size() && in[0][d] >= 0) ? in[0][d] : 1;
        }
        return shape;
    }
    std::vector<int64_t> outputShape(size_t index) const { return outputShapeOf(chosen_, currentShapes(), index); }

    uint64_t bytesOf(const std::vector<int64_t>& shape, const std::string& dtype) const {
        uint64_t bytes = 0;
        if (!tensorBytes(shape, dtypeBytes(dtype), &bytes)) throw StatusError{kShapeMismatch};
        return bytes;
    }

    std::vector<uint64_t> inputBytesOf(size_t module, const Shapes& shapes) const {
        const std::vector<TensorDesc> in = inputsOf(module);
        std::vector<uint64_t> out;
        for (size_t i = 0; i < in.size(); ++i) out.push_back(bytesOf(shapes[i], in[i].dtype));
        return out;
    }

    // The largest batch of `shapes` on module `module`.
    int64_t maxBatchFor(size_t module, const Shapes& shapes) const {
        const Knobs& knobs = graphs_[module].knobs;
        if (knobs.elementBudget == 0) return knobs.maxBatch;
        uint64_t elements = 0;
        for (const auto& shape : shapes) {
            uint64_t n = 0;
            if (!tensorBytes(shape, 1, &n)) throw StatusError{kShapeMismatch};
            elements += n;
        }
        if (elements == 0) return knobs.maxBatch;
        const uint64_t fit = static_cast<uint64_t>(knobs.elementBudget) / elements;
        return std::min<int64_t>(knobs.maxBatch, static_cast<int64_t>(fit));
    }

    void checkName(const TVMRetValue& name) const {
        const std::string given = name;
        if (realName_.empty() || given != realName_) throw StatusError{kUnknownModelName};
    }
    size_t checkedOutput(const TVMRetValue& index) const {
        const int64_t i = index;
        if (i < 0 || static_cast<uint64_t>(i) >= graph().outputs.size()) throw StatusError{kIndexOutOfRange};
        return static_cast<size_t>(i);
    }
    size_t checkedInput(const TVMRetValue& index) const {
        const int64_t i = index;
        if (i < 0 || static_cast<uint64_t>(i) >= inputs().size()) throw StatusError{kIndexOutOfRange};
        return static_cast<size_t>(i);
    }
    void requireArgs(TVMArgs args, int count) const {
        if (args.size() != count) throw StatusError{kInvalidArgument};
    }
    // The output of an (index, name, status) call.
    size_t outputOfIndexAndName(TVMArgs args) const {
        requireArgs(args, 3);
        const size_t index = checkedOutput(args[0]);
        checkName(args[1]);
        return index;
    }

    // ---- the model functions ----

    TVMRetValue loadParams(TVMArgs args) {
        requireArgs(args, 2);
        const Array<Expr> blobs = args[0];
        if (blobs.size() != graphs_.size()) throw StatusError{kInvalidArgument};
        std::set<std::string> names;
        for (size_t i = 0; i < blobs.size(); ++i) {
            std::string why, ignored;
            const std::string blob = blobs.size() > 1 ? "parameter blob of module " + std::to_string(i) : "parameter blob";
            if (parseParams(stringImm(blobs[i]), &names, &why, &ignored)) {
                if (!ignored.empty()) {
                    nybaseLogMessage(nybaseLC_TM, nybaseLL_WARN, __func__, __FILE__, static_cast<uint32_t>(__LINE__),
                                     "graph runtime: %s: %s", blob.c_str(), ignored.c_str());
                }
                continue;
            }
            nybaseLogMessage(nybaseLC_TM, nybaseLL_ERROR, __func__, __FILE__, static_cast<uint32_t>(__LINE__),
                             "graph runtime: %s refused: %s", blob.c_str(), why.c_str());
            throw StatusError{kMalformedParams};
        }
        params_ = names;
        return TVMRetValue();
    }

    TVMRetValue getModuleInputNum(TVMArgs args) {
        requireArgs(args, 2);
        checkName(args[0]);
        return answer(static_cast<int64_t>(inputs().size()));
    }

    TVMRetValue getOutputNum(TVMArgs args) {
        requireArgs(args, 1);
        return answer(static_cast<int64_t>(graph().outputs.size()));
    }

    // A question with shapes leaves the module that answers as it is.
    TVMRetValue getMaxBatchSize(TVMArgs args) {
        if (args.size() == 2) {
            if (!dynamic_) throw StatusError{kNotDynamic};
            const std::pair<Shapes, size_t> given = admitted(args[0]);
            return answer(maxBatchFor(given.second, given.first));
        }
        requireArgs(args, 1);
        return answer(maxBatchFor(chosen_, currentShapes()));
    }

    TVMRetValue setBatchSize(TVMArgs args) {
        Shapes shapes;
        size_t module = chosen_;
        int64_t batch = 0;
        if (args.size() == 3) {
            if (!dynamic_) throw StatusError{kNotDynamic};
            std::tie(shapes, module) = admitted(args[0]);
            batch = args[1];
        } else {
            requireArgs(args, 2);
            if (dynamic_ && !shapesSet_) throw StatusError{kShapesNotSet};
            shapes = currentShapes();
            batch = args[0];
        }
        if (batch < 1 || batch > maxBatchFor(module, shapes)) throw StatusError{kBatchOutOfRange};

        std::string realName = modelName_ + "#b" + std::to_string(batch);
        if (dynamic_) realName += "#" + shapeDigest(shapes);
        // The sizes first: nothing changes until the card has the instance.
        std::vector<uint64_t> outBytes;
        for (size_t i = 0; i < graphs_[module].outputs.size(); ++i) {
            outBytes.push_back(bytesOf(outputShapeOf(module, shapes, i), graphs_[module].outputs[i].dtype));
        }
        const std::vector<uint64_t> inBytes = inputBytesOf(module, shapes);
        const uint64_t address = realName == realName_
                                     ? reloadCardModel(device_, realName, modelName_, inBytes, outBytes)
                                     : acquireCardModel(device_, realName, modelName_, inBytes, outBytes);
        if (address == 0) throw StatusError{kDeviceLoadFailed};
        shapes_ = shapes;
        shapesSet_ = dynamic_;
        chosen_ = module;
        if (realName != realName_) {
            if (!realName_.empty()) releaseCardModel(device_, realName_);
            realName_ = realName;
        }
        return answer(realName);
    }

    TVMRetValue setInputShape(TVMArgs args) {
        requireArgs(args, 2);
        if (!dynamic_) throw StatusError{kNotDynamic};
        std::tie(shapes_, chosen_) = admitted(args[0]);
        shapesSet_ = true;
        return TVMRetValue();
    }

    TVMRetValue getInputShapes(TVMArgs args) {
        requireArgs(args, 2);
        checkName(args[0]);
        return answer(toShapeArray(currentShapes()));
    }

    TVMRetValue getModuleInputBytes(TVMArgs args) {
        requireArgs(args, 2);
        checkName(args[0]);
        const std::vector<uint64_t> bytes = inputBytesOf(chosen_, currentShapes());
        return answer(toIntArray(std::vector<int64_t>(bytes.begin(), bytes.end())));
    }

    TVMRetValue getInputDims(TVMArgs args) {
        requireArgs(args, 1);
        std::vector<int64_t> dims;
        for (const TensorDesc& in : inputs()) dims.push_back(static_cast<int64_t>(in.shape.size()));
        return answer(toIntArray(dims));
    }

    TVMRetValue getOutputShape(TVMArgs args) {
        const size_t index = outputOfIndexAndName(args);
        return answer(toIntArray(outputShape(index)));
    }

    // The output split along its first dimension after the batch dimension
    // (its only one for a 1-dimensional output) into core_split parts; the
    // first parts take one more when it does not divide evenly.
    TVMRetValue getOutputCoreShapes(TVMArgs args) {
        const size_t index = outputOfIndexAndName(args);
        const std::vector<int64_t> shape = outputShape(index);
        Shapes parts;
        if (shape.empty()) {
            parts.push_back(shape);
        } else {
            const size_t axis = shape.size() > 1 ? 1 : 0;
            const int64_t split = knobs().coreSplit;
            for (int64_t p = 0; p < split; ++p) {
                std::vector<int64_t> part = shape;
                part[axis] = shape[axis] / split + (p < shape[axis] % split ? 1 : 0);
                parts.push_back(part);
            }
        }
        return answer(toShapeArray(parts));
    }

    TVMRetValue getAlignOutputBytes(TVMArgs args) {
        const size_t index = outputOfIndexAndName(args);
        const uint64_t bytes = bytesOf(outputShape(index), graph().outputs[index].dtype);
        const uint64_t align = static_cast<uint64_t>(knobs().outputAlign);
        return answer(static_cast<int64_t>((bytes + align - 1) / align * align));
    }

    TVMRetValue getModuleInputDtype(TVMArgs args) {
        requireArgs(args, 3);
        const size_t index = checkedInput(args[0]);
        checkName(args[1]);
        return answer(inputs()[index].dtype);
    }

    TVMRetValue getOutputDtype(TVMArgs args) {
        requireArgs(args, 2);
        return answer(graph().outputs[checkedOutput(args[0])].dtype);
    }

    std::mutex mutex_;
    const std::vector<GraphDesc> graphs_;  // one per module of a dynamic suite
    const bool dynamic_;
    const std::string modelName_;
    const uint32_t device_;
    std::set<std::string> params_;  // names in the parameter blobs
    Shapes shapes_;                 // input shapes set last (dynamic modules)
    bool shapesSet_ = false;
    size_t chosen_ = 0;  // the module whose graph took the shapes set last
    std::string realName_;  // the model instance loaded on the card; empty before the first batch size
};

const std::map<std::string, GraphRuntimeNode::Entry>& GraphRuntimeNode::table() {
    static const std::map<std::string, Entry> functions = {
        {"load_params", {Kind::kNone, &GraphRuntimeNode::loadParams}},
        {"get_module_input_num", {Kind::kInt, &GraphRuntimeNode::getModuleInputNum}},
        {"get_output_num", {Kind::kInt, &GraphRuntimeNode::getOutputNum}},
        {"get_max_batchsize", {Kind::kInt, &GraphRuntimeNode::getMaxBatchSize}},
        {"set_batch_size", {Kind::kStr, &GraphRuntimeNode::setBatchSize}},
        {"set_input_shape", {Kind::kNone, &GraphRuntimeNode::setInputShape}},
        {"get_input_shapes", {Kind::kShapeArray, &GraphRuntimeNode::getInputShapes}},
        {"get_module_input_bytes", {Kind::kIntArray, &GraphRuntimeNode::getModuleInputBytes}},
        {"get_input_dims", {Kind::kIntArray, &GraphRuntimeNode::getInputDims}},
        {"get_output_shape", {Kind::kIntArray, &GraphRuntimeNode::getOutputShape}},
        {"get_output_core_shapes", {Kind::kShapeArray, &GraphRuntimeNode::getOutputCoreShapes}},
        {"get_align_output_bytes", {Kind::kInt, &GraphRuntimeNode::getAlignOutputBytes}},
        {"get_module_input_dtype", {Kind::kStr, &GraphRuntimeNode::getModuleInputDtype}},
        {"get_output_dtype", {Kind::kStr, &GraphRuntimeNode::getOutputDtype}},
    };
    return functions;
}

PackedFunc GraphRuntimeNode::GetFunction(const std::string& name, const ObjectPtr& self) {
    auto it = table().find(name);
    if (it == table().end()) return PackedFunc();
    const Entry entry = it->second;
    // The function keeps its module alive.
    return PackedFunc([self, name, entry](TVMArgs args, TVMRetValue* rv) {
        auto* node = static_cast<GraphRuntimeNode*>(self.get());
        std::lock_guard<std::mutex> lock(node->mutex_);
        runCall(name, args, args.size() - 1, entry.kind, rv, [&] { return (node->*entry.handler)(args); });
    });
}

// ---- the global functions ----

// Checks shared by both create functions; the model name from the parameters.
std::string checkCreate(TVMArgs args, const Map<std::string, Expr>& params) {
    if (args.size() != 7) throw StatusError{kInvalidArgument};
    const int64_t reserved = args[3];
    const int64_t deviceType = args[5];
    const int64_t deviceId = args[6];
    if (reserved != 0 || deviceId < 0 || deviceId > UINT32_MAX) throw StatusError{kInvalidArgument};
    if (deviceType != kAcceleratorDeviceType) throw StatusError{kUnsupportedDevice};
    if (!detail::registered()) throw StatusError{kDeviceNotRegistered};
    if (params.count("model_name") == 0) throw StatusError{kInvalidArgument};
    for (const std::string& key : params.keys()) stringImm(params.at(key));
    return stringImm(params.at("model_name"));
}

void checkLibrary(const Module& lib) {
    if (!lib.defined() || std::string(lib->type_key()) != "library") throw StatusError{kInvalidArgument};
}

GraphDesc parsed(const std::string& text, bool dynamic) {
    GraphDesc g;
    std::string why;
    if (!parseGraph(text, &g, &why)) throw StatusError{kMalformedGraph};
    if (!dynamic) {
        for (const auto* list : {&g.args, &g.outputs}) {
            for (const TensorDesc& t : *list) {
                for (int64_t d : t.shape) {
                    if (d < 0) throw StatusError{kMalformedGraph};
                }
            }
        }
    }
    return g;
}

// Both create functions take (graph text, or an array of them; library
// module, or an array of them; parameters; 0; status; device type; device id)
// and return the new module.
void createModule(const char* name, bool dynamic, TVMArgs args, TVMRetValue* rv) {
    runCall(name, args, 4, Kind::kModule, rv, [&] {
        const Map<std::string, Expr> params = args.size() > 2 ? args[2] : TVMRetValue();
        const std::string modelName = checkCreate(args, params);
        std::vector<GraphDesc> graphs;
        Array<Module> libs;
        if (dynamic) {
            const Array<Expr> texts = args[0];
            libs = args[1];
            if (texts.empty() || texts.size() != libs.size()) throw StatusError{kInvalidArgument};
            for (Expr text : texts) graphs.push_back(parsed(stringImm(text), true));
        } else {
            libs.push_back(args[1]);
            graphs.push_back(parsed(args[0], false));
        }
        for (Module lib : libs) checkLibrary(lib);
        Module m(std::make_shared<GraphRuntimeNode>(std::move(graphs), dynamic, modelName,
                                                    static_cast<uint32_t>(static_cast<int64_t>(args[6]))));
        for (Module lib : libs) m.Import(lib);
        return answer(m);
    });
}

TVM_REGISTER_GLOBAL("tvm.graph_runtime.create").set_body([](TVMArgs args, TVMRetValue* rv) {
    createModule("tvm.graph_runtime.create", false, args, rv);
});

TVM_REGISTER_GLOBAL("tvm.graph_runtime.dynamic_create2").set_body([](TVMArgs args, TVMRetValue* rv) {
    createModule("tvm.graph_runtime.dynamic_create2", true, args, rv);
});

TVM_REGISTER_GLOBAL("tvm.graph_runtime.error_string").set_body([](TVMArgs args, TVMRetValue* rv) {
    runCall("tvm.graph_runtime.error_string", args, -1, Kind::kStr, rv, [&] {
        static const std::map<int64_t, const char*> texts = {
            {kSuccess, "success"},
            {kInvalidArgument, "invalid argument"},
            {kUnsupportedDevice, "device type is not supported"},
            {kDeviceNotRegistered, "device API is not registered"},
            {kMalformedGraph, "graph JSON is malformed"},
            {kUnknownModelName, "unknown model name"},
            {kIndexOutOfRange, "index out of range"},
            {kBatchOutOfRange, "batch size out of range"},
            {kShapeMismatch, "input shapes do not match the model"},
            {kNotDynamic, "module is not dynamic"},
            {kShapesNotSet, "input shapes are not set"},
            {kDeviceLoadFailed, "device failed to load the model"},
            {kMalformedParams, "parameter blob is malformed"},
            {kOutOfMemory, "out of memory"},
        };
        const int64_t code = args[0];
        auto it = texts.find(code);
        return answer(std::string(it == texts.end() ? "unknown error" : it->second));
    });
});

}  // namespace
}  // namespace graphrt

extern "C" int NYDEVRegisterDeviceAPI(void) {
    graphrt::detail::countRegistration();
    graphrt::detail::record("NYDEVRegisterDeviceAPI", tvm::runtime::TVMArgs(nullptr, 0), 0);
    return 0;
}
