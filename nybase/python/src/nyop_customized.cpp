// nyop_customized.cpp - class CustomizedOp: one customized device operator
// of one ELF file.
#include <string>
#include <unordered_set>
#include <vector>

#include "defines.h"
#include "nyop_types.h"

namespace nystream {

namespace {

// The op library keeps the name pointer given to nyopCreateCustomizedOp in
// every op it creates, and such ops may outlive the Python object. Names
// therefore live in a set that is never freed; equal names share one text.
const char* internOpName(const std::string& name) {
    static auto* names = new std::unordered_set<std::string>();
    return names->insert(name).first->c_str();
}

class CustomizedOp {
public:
    CustomizedOp(const std::string& opName, const FilePath& elfFilePath)
        : opName_(internOpName(opName)), elfFilePath_(elfFilePath.text) {}

    // The op description. It stays here: the library takes none of it.
    void setInputCount(uint32_t count) { inputCount_ = count; }
    void setOutputCount(uint32_t count) { outputCount_ = count; }
    void setInputSize(std::vector<uint32_t> sizes) { inputSizes_ = std::move(sizes); }
    void setOutputSize(std::vector<uint32_t> sizes) { outputSizes_ = std::move(sizes); }
    void setInputShape(std::vector<std::vector<int32_t>> shapes) { inputShapes_ = std::move(shapes); }
    void setOutputShape(std::vector<std::vector<int32_t>> shapes) { outputShapes_ = std::move(shapes); }
    void setIsRunModelInput(int32_t flag) { isRunModelInput_ = flag; }
    void setIsDynamicInputShape(int32_t flag) { isDynamicInputShape_ = flag; }

    uint32_t loadCustomizedOp() {
        nyopCustomizedOpInfo* info = nullptr;
        const nyopErr status = nyopLoadCustomizedOps(elfFilePath_.c_str(), &info);
        if (status == nyopER_SUCCESS) info_ = info;
        return status;
    }

    uint32_t unloadCustomizedOps() { return nyopUnloadCustomizedOps(info_); }

    // A released registry is forgotten, so later calls get the library's
    // answers for a null registry instead of touching freed memory.
    uint32_t destroyCustomizedOpInfo() {
        const nyopErr status = nyopDestroyCustomizedOpInfo(info_);
        if (status == nyopER_SUCCESS) info_ = nullptr;
        return status;
    }

    int getCustomizedOpCount() {
        return value<int>("get customized op count error, ret: %d.",
                          [&](int* count) { return nyopGetCustomizedOpCount(info_, count); });
    }

    std::string getCustomizedOpName(int32_t index) {
        char name[OPNAME_MAX_LEN] = {};
        check(nyopGetCustomizedOpName(info_, index, name), "get customized op name error, ret: %d.");
        return boundedText(name, sizeof name);
    }

    void* createCustomizedOp() {
        check(nyopCreateCustomizedOp(info_, opName_, &op_), "create customized op error, ret: %d.");
        return op_;
    }

    // configAddress is a host address; the block must stay valid while the op can run.
    uint32_t setCustomizedOpConfig(uint64_t configAddress, int32_t configSize) {
        return nyopSetCustomizedOpConfig(op_, reinterpret_cast<void*>(static_cast<uintptr_t>(configAddress)),
                                         configSize);
    }

private:
    const char* opName_;
    std::string elfFilePath_;
    nyopCustomizedOpInfo* info_ = nullptr;
    nyopOp* op_ = nullptr;

    uint32_t inputCount_ = 0;
    uint32_t outputCount_ = 0;
    std::vector<uint32_t> inputSizes_;
    std::vector<uint32_t> outputSizes_;
    std::vector<std::vector<int32_t>> inputShapes_;
    std::vector<std::vector<int32_t>> outputShapes_;
    int32_t isRunModelInput_ = 0;
    int32_t isDynamicInputShape_ = 0;
};

}  // namespace

void defineCustomizedOp(py::module_& m) {
    py::class_<CustomizedOp>(m, "CustomizedOp")
        .def(py::init<const std::string&, const FilePath&>(), positional("opName", "elfFilePath"))
        .def("setInputCount", &CustomizedOp::setInputCount, positional("count"))
        .def("setOutputCount", &CustomizedOp::setOutputCount, positional("count"))
        .def("setInputSize", &CustomizedOp::setInputSize, positional("sizes"))
        .def("setOutputSize", &CustomizedOp::setOutputSize, positional("sizes"))
        .def("setInputShape", &CustomizedOp::setInputShape, positional("shapes"))
        .def("setOutputShape", &CustomizedOp::setOutputShape, positional("shapes"))
        .def("setIsRunModelInput", &CustomizedOp::setIsRunModelInput, positional("flag"))
        .def("setIsDynamicInputShape", &CustomizedOp::setIsDynamicInputShape, positional("flag"))
        .def("loadCustomizedOp", &CustomizedOp::loadCustomizedOp)
        .def("unloadCustomizedOps", &CustomizedOp::unloadCustomizedOps)
        .def("destroyCustomizedOpInfo", &CustomizedOp::destroyCustomizedOpInfo)
        .def("getCustomizedOpCount", &CustomizedOp::getCustomizedOpCount)
        .def("getCustomizedOpName", &CustomizedOp::getCustomizedOpName, positional("index"))
        .def("createCustomizedOp", &CustomizedOp::createCustomizedOp)
        .def("setCustomizedOpConfig", &CustomizedOp::setCustomizedOpConfig, positional("configAddress", "configSize"));
}

}  // namespace nystream
