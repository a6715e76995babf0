// nyrt_models.cpp - the runtime submodule's model functions: creation from
// model files or a dynamic-model suite, batch sizes, input and output queries.
#include <vector>

#include "conventions.h"
#include "defines.h"
#include "nyrt_api.h"

namespace nystream {

namespace {

// Every runtime call in this file gets its model through this conversion of the opaque handle that
// Python holds.
nyrtModel* asModel(void* p) { return asHandle<nyrtModel*>(p); }

// An empty hardware-configuration path means "no hardware configuration".
const char* optionalPath(const FilePath& path) { return path.text.empty() ? nullptr : path.c_str(); }

// The shape list as C records, in list order (more than six values in one
// shape raise RuntimeError).
std::vector<nybaseShape> toShapeRecords(const std::vector<nybaseShapePy>& shapes) {
    // One zero-initialised record per shape, so records[i] lines up with shapes[i] when the array
    // reaches the runtime.
    std::vector<nybaseShape> records(shapes.size());
    for (size_t i = 0; i < shapes.size(); ++i) copyNybaseShapeFromPy(shapes[i], &records[i]);
    return records;
}

// An empty list becomes a null array with count 0, rather than the data pointer of an empty
// vector, which need not be null.
nybaseShape* recordsOrNull(std::vector<nybaseShape>& records) { return records.empty() ? nullptr : records.data(); }

// A count query as a value call raising `text`.
template <nyrtErr (*Query)(nyrtModel*, uint32_t*)>
auto countQuery(const char* text) {
    // The text pointer is captured by value; every use below passes a string literal, so it
    // outlives the returned callable.
    return [text](void* model) {
        // The Python function takes only the model; the count comes back through n, which value
        // returns or turns into an error built from the text.
        return value<uint32_t>(text, [&](uint32_t* n) { return Query(asModel(model), n); });
    };
}

// A shape query: the shape object is filled only after a successful call;
// None passes a null record.
template <nyrtErr (*Query)(nyrtModel*, int32_t, nybaseShape*)>
uint32_t shapeQuery(void* model, int32_t index, nybaseShapePy* shape) {
    // Zeroed so that the runtime's record starts from known fields even where the query leaves
    // some unset.
    nybaseShape record{};
    const nyrtErr ret = Query(asModel(model), index, shape != nullptr ? &record : nullptr);
    // On failure the Python shape keeps its old contents; the status is returned either way, so
    // the caller must check it rather than expect an exception.
    if (ret == nyrtER_SUCCESS && shape != nullptr) copyNybaseShapeToPy(record, shape);
    return ret;
}

}  // namespace

// Called by defineNyrtModule after the stream functions, putting these functions on the same nyrt
// submodule.
void defineNyrtModels(py::module_& m) {
    m.def(
        "createModel",
        [](const FilePath& lib, const FilePath& graph, const FilePath& params, const FilePath& hwConfig) {
            return handleValue<nyrtModel*>("create model error, ret: %d.", [&](nyrtModel** out) {
                // The library, graph and parameter paths go through as given; only hwConfig
                // becomes null when empty, so hwConfig "" reaches the runtime as nullptr.
                return nyrtCreateModel(lib.c_str(), graph.c_str(), params.c_str(), optionalPath(hwConfig), out);
            });
        },
        "create the nyrt model", positional("modLib", "modGraph", "modParam", "hwConfig"));
    // The handle is passed as is and the runtime's status goes back to Python instead of an
    // exception.
    m.def(
        "destroyModel", [](void* model) { return nyrtDestroyModel(asModel(model)); }, "destroy the nyrt model",
        positional("model"));
    m.def(
        "createDynamicModel",
        [](const FilePath& suites, const FilePath& hwConfig) {
            return handleValue<nyrtModel*>("create dynamic model error, ret: %d.", [&](nyrtModel** out) {
                return nyrtCreateDynamicModel(suites.c_str(), optionalPath(hwConfig), out);
            });
        },
        "create the nyrt model", positional("modSuitesConfig", "hwConfig"));
    m.def(
        "setDynamicModelInputShape",
        [](void* model, const std::vector<nybaseShapePy>& shapes) {
            // The records are built before the runtime call, so a shape with more than six values
            // raises before the model is touched.
            std::vector<nybaseShape> records = toShapeRecords(shapes);
            return nyrtSetDynamicModelInputShape(asModel(model), recordsOrNull(records),
                                                 static_cast<uint32_t>(records.size()));
        },
        "set the nyrt dynamic model input shape", positional("model", "shapes"));
    // batchSize is the lambda's own parameter, so its address stays valid for the whole call.
    m.def(
        "setModelBatchSize",
        [](void* model, uint32_t batchSize) { return nyrtSetModelBatchSize(asModel(model), &batchSize); },
        "set the nyrt model batch size", positional("model", "batchSize"));
    m.def("getModelBatchSize", countQuery<nyrtGetModelBatchSize>("get model batch size error, ret: %d."),
          "get the nyrt model batch size", positional("model"));
    m.def("getModelMaxBatchSize", countQuery<nyrtGetModelMaxBatchSize>("get model max batch size error, ret: %d."),
          "get the nyrt model max batch size", positional("model"));
    m.def(
        "getDynamicModelMaxBatchSize",
        [](void* model, const std::vector<nybaseShapePy>& shapes) {
            // The records vector lives until value returns, so the array pointer handed to the
            // runtime stays valid during the query.
            std::vector<nybaseShape> records = toShapeRecords(shapes);
            return value<uint32_t>("get dynamic model max batch size error, ret: %d.", [&](uint32_t* n) {
                return nyrtGetDynamicModelMaxBatchSize(asModel(model), recordsOrNull(records),
                                                       static_cast<uint32_t>(records.size()), n);
            });
        },
        "get the nyrt model max batch size", positional("model", "shapes"));
    m.def("getModelInputCount", countQuery<nyrtGetModelInputCount>("get model input count error, ret: %d."),
          "Get the input count for a model.", positional("model"));
    // The index goes to the runtime as a signed value with no range check here.
    m.def(
        "getModelOutputDataTypeByIndex",
        [](void* model, int32_t index) {
            // The data type comes back through the out-parameter and is returned, or an error is
            // raised with the status in the message.
            return value<nybaseDType>("get model output data type by index error, ret: %d.", [&](nybaseDType* t) {
                return nyrtGetModelOutputDataTypeByIndex(asModel(model), index, t);
            });
        },
        "Get the output data type by index for a model.", positional("model", "index"));
    m.def("getModelOutputCount", countQuery<nyrtGetModelOutputCount>("get model output count error, ret: %d."),
          "Get the output count for a model.", positional("model"));
    // The template makes this function take model, index and an optional shape object to fill,
    // returning the status instead of raising.
    m.def("getModelInputShapeByIndex", &shapeQuery<nyrtGetModelInputShapeByIndex>,
          "Get the input shape by index for a model.", positional("model", "index", "shape"));
    m.def(
        "getModelOutputSizeByIndex",
        [](void* model, int32_t index) {
            // The size is read as 64 bits, so large outputs are not truncated on the way to
            // Python.
            return value<uint64_t>("get model output size by index error, ret: %d.", [&](uint64_t* size) {
                return nyrtGetModelOutputSizeByIndex(asModel(model), index, size);
            });
        },
        "Get the output data size by index for a model.", positional("model", "index"));
    m.def("getModelOutputShapeByIndex", &shapeQuery<nyrtGetModelOutputShapeByIndex>,
          "Get the output shape by index for a model.", positional("model", "index", "shape"));
    m.def("getModelAddress", [](void* model) {
        // The model address reaches Python as a plain 64-bit integer.
        return value<uint64_t>("get model address error, ret: %d.",
                               [&](uint64_t* address) { return nyrtGetModelAddress(asModel(model), address); });
    }, positional("model"));
}

}  // namespace nystream
