// tvm_model_runtime_api.h - the model functions of a graph-runtime module.
//
// Every wrapper takes the module handle first and returns the status the
// module function wrote (0 for success). The function's return value is
// converted whatever the status; a value of another kind than expected
// throws (the model object's guard catches it). A null handle or a missing
// function gives -1 and an ERROR record, and nothing is called.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nyvex {
namespace nyrt {

class TvmModelRuntimeApi {
public:
    // One list of dimensions per input (or per core part).
    using modelShape = std::vector<std::vector<int64_t>>;

    TvmModelRuntimeApi() = delete;

    static int getInputCountPerBatch(void* module, const std::string& name, int& count);
    static int getOutputCountPerBatch(void* module, int& count);
    static int getMaxBatchSize(void* module, uint32_t& max);
    static int getMaxBatchSize(void* module, const modelShape& shapes, uint32_t& max);
    // The graph runtime's name of the model instance replaces realName.
    static int setBatchSize(void* module, uint32_t batch, std::string& realName);
    static int setBatchSize(void* module, uint32_t batch, const modelShape& shapes, std::string& realName);
    static int setInputShapes(void* module, const modelShape& shapes);
    // The getters below append to their lists.
    static int getInputShapes(void* module, const std::string& name, modelShape& shapes);
    static int getInputSizes(void* module, const std::string& name, std::vector<int64_t>& sizes);
    static int getInputDims(void* module, std::vector<int64_t>& dims);
    static int getOutputShape(void* module, const std::string& name, int index, std::vector<int64_t>& shape);
    static int getOutputCoreShapes(void* module, const std::string& name, int index, modelShape& coreShapes);
    static int getAlignOutputSize(void* module, const std::string& name, int index, int64_t& size);
    static int getInputDataType(void* module, const std::string& name, int index, DLDataType& type);
    static int getOutputDataType(void* module, int index, DLDataType& type);
    // Deletes the handle (dropping its reference to the module); 0.
    static int freeTvmModule(void* module);
};

// Parses a graph-runtime data-type text ("int8", "float32x4", "bool", ...).
// The empty text gives (3, 0, 0); a text that matches no type is logged and
// gets type code 3.
DLDataType str_to_dltype(const std::string& dType);

// nyopTensorizationType of a data type: 8-bit unsigned integers give UINT8
// (1), 16-bit floats FP16 (3), anything else NONE (0).
uint16_t mapDLDataType2NyrtTensorizationType(DLDataType type);

}  // namespace nyrt
}  // namespace nyvex
