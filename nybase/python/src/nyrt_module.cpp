// nyrt_module.cpp - the runtime submodule: constants, version, graphs,
// streams and models.
#include <vector>

#include "conventions.h"
#include "defines.h"
#include "nyop_api.h"
#include "nyrt_api.h"

namespace nystream {

namespace {

nyopOp* asOp(void* p) { return asHandle<nyopOp*>(p); }

std::string getVersion() {
    const char* text = nullptr;
    uint32_t major = 0, minor = 0, rev = 0, bn = 0;
    nyrtGetVersion(&text, &major, &minor, &rev, &bn);
    return text != nullptr ? std::string(text) : std::string();
}

void* createGraphInputOp(void* graph, uint32_t inputCount) {
    return handleValue<nyopOp*>("create graph input op error, ret: %d.", [&](nyopOp** op) {
        return nyrtCreateGraphInputOp(asHandle<nyrtOpGraph*>(graph), inputCount, op);
    });
}

// The runtime may leave the op it made in the out-value when it refuses the
// model; that op never reaches Python, so it is destroyed here.
void* createRunModelOp(void* model) {
    nyopOp* op = nullptr;
    const nyrtErr ret = nyrtCreateRunModelOp(asHandle<nyrtModel*>(model), &op);
    if (ret != nyrtER_SUCCESS) {
        if (op != nullptr) nyopDestroyOp(op);
        raiseStatus("create graph run model op error, ret: %d.", ret);
    }
    return op;
}

// An empty list passes a null array with count 0, which the runtime refuses.
uint32_t registerGetOutputs(void* stream, const std::vector<void*>& ops) {
    std::vector<nyopOp*> array;
    array.reserve(ops.size());
    for (void* op : ops) array.push_back(asOp(op));
    return nyrtRegisterGetOutputs(asHandle<nyrtStream*>(stream), array.empty() ? nullptr : array.data(),
                                  static_cast<uint32_t>(array.size()));
}

}  // namespace

void defineNyrtModule(py::module_& top) {
    py::module_ nyrt = top.def_submodule("nyrt", "nyvex Accelerate Language.");
    nyrt.attr("nyrtER_SUCCESS") = static_cast<uint32_t>(nyrtER_SUCCESS);
    nyrt.attr("nyrtER_WAIT_MORE_INPUT") = static_cast<uint32_t>(nyrtER_WAIT_MORE_INPUT);
    nyrt.def("getVersion", &getVersion, "get the nyrt version.");
    defineNyrtStreams(nyrt);

    nyrt.def("createGraphInputOp", &createGraphInputOp, "creat the nyrt graph input op",
             positional("graph", "inputCnt"));
    nyrt.def(
        "connectOps", [](void* parent, void* child) { return nyrtConnectOps(asOp(parent), asOp(child)); },
        "connect the nyrt op", positional("parent", "child"));
    nyrt.def("createRunModelOp", &createRunModelOp, "create the nyrt graph run model op", positional("model"));
    nyrt.def(
        "registerGetOutput",
        [](void* stream, void* op) { return nyrtRegisterGetOutput(asHandle<nyrtStream*>(stream), asOp(op)); },
        "regist get the nyrt out put", positional("stream", "op"));
    nyrt.def("registerGetOutputs", &registerGetOutputs, "regist get the nyrt out put", positional("stream", "ops"));

    defineNyrtModels(nyrt);
}

}  // namespace nystream
