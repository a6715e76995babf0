// nyrt_api_model.cpp - C API of the runtime library: models and their files.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "md5.h"
#include "model_mgr.h"
#include "nyrt_api.h"
#include "nyrt_api_checks.h"
#include "nyrt_api_impl.h"
#include "nyrt_log.h"
#include "nys_json.h"
#include "utils/utils.h"

using nyvex::nyrt::IModel;
using nyvex::nyrt::ModelMgr;
using nyvex::nyrt::nyrtShape;
using nyvex::nyrt::TvmModelRuntimeCreator;

namespace {

// One model file read whole; empty (size 0) when missing or empty.
struct FileBytes {
    // Owns the file's buffer only when the read returned a size above zero; a missing or empty
    // file leaves it null.
    std::unique_ptr<char[]> data;
    size_t size = 0;
    int error = 0;  // the errno of the open or read that failed, if one did

    // Missing, empty and unreadable files all look the same here; reason() tells them apart in the
    // log through error.
    bool missing() const { return size == 0; }
    const char* get() const { return data.get(); }
};

// Texts (graph, hardware configuration, suite) get a terminating NUL that is
// not part of their size.
FileBytes readFile(const std::string& path, bool isText) {
    char* buffer = nullptr;
    FileBytes file;
    // The reader's errno lands in file.error, so a failed open can still be reported after the
    // size came back 0.
    file.size = nyvex::nyrt::nyrtUtilsReadFileChar(path.c_str(), &buffer, isText, &file.error);
    if (file.size != 0) file.data.reset(buffer);
    return file;
}

// Why a model file is missing, to follow its path in the log: ": " and the
// system's reason when an open or read failed (a file that is there may
// still not open: no descriptor free, no permission), else nothing.
std::string reason(const FileBytes& file) {
    return file.error == 0 ? std::string() : ": " + nyvex::nyrt::nyrtFileErrorText(file.error);
}

// The MD5 counts lengths in 32 bits: a file of 4 GiB or more contributes its
// size modulo 2^32 bytes.
void hash(md5::MD5& digest, const FileBytes& file) {
    digest.update(file.get(), static_cast<md5::MD5::size_type>(file.size));
}

// Finalises the digest, so each MD5 object is read once, after every file meant for it has been
// hashed.
std::string hexDigest(md5::MD5& digest) { return digest.finalize().hexdigest(); }

// The calling thread's current device; otherwise the code to return.
nyrtErr currentDevice(uint32_t* device) {
    *device = 0xFFFFFFFFu;
    // The device number is preset to 0xFFFFFFFF. Success is judged by whether nybaseGetDevice
    // overwrote it, not by its return code. A written device counts even when the call also
    // returned an error.
    const nybaseErr ret = nybaseGetDevice(device);
    // When no device was written, the base runtime's own code is passed through. A success code is
    // turned into 301007 so the caller never sees 0 without a model.
    if (*device != 0xFFFFFFFFu) return nyrtER_SUCCESS;
    // A success without a device must not look like a created model.
    return ret != nybaseER_SUCCESS ? ret : static_cast<nyrtErr>(nyrtER_CREATE_MODEL);
}

// Hands a created model to the caller, or reports the graph runtime's refusal.
nyrtErr handOut(std::unique_ptr<nyrtModel> handle, bool created, nyrtModel** model) {
    // On refusal the box is freed with the unique_ptr and *model keeps its null value.
    if (!created) return nyrtER_CREATE_MODEL;
    // The box is registered while the unique_ptr still owns it; *model is written only after the
    // registration went through.
    nyvex::nyrt::Handles::instance().issue(handle.get(), nyvex::nyrt::HandleKind::model);
    *model = handle.release();
    return nyrtER_SUCCESS;
}

// Copies count shapes; callers reject a null array with a nonzero count before getting here.
std::vector<nyrtShape> toShapes(const nybaseShape* shapes, uint32_t count) {
    return std::vector<nyrtShape>(shapes, shapes + count);
}

nyrtErr modelResult(bool ok) { return ok ? nyrtER_SUCCESS : nyrtER_MODEL_OPERATION; }

// A destroyed handle stays allocated, emptied, for the life of the process:
// a later call with it (a second destroy included) reads an empty box and is
// refused, and no new handle can take its address.
void keepEmptied(nyrtModel* handle) {
    // Both statics are made with new and never destroyed. They stay usable during static
    // destruction at process exit, and the kept boxes are never freed.
    static std::mutex* mutex = new std::mutex();
    static std::vector<nyrtModel*>* kept = new std::vector<nyrtModel*>();
    std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(handle);
}

}  // namespace

nyrtErr nyrtCreateModel(const char* modLib, const char* modGraph, const char* modParam, const char* hwConfig,
                        nyrtModel** model) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NULL != modLib && NULL != modGraph && NULL != modParam && NULL != model,
                    "NULL != modLib && NULL != modGraph && NULL != modParam && NULL != model");
    // A non-null *model is refused, so an existing handle is never overwritten.
    NYRT_CHECK_ARGS(NULL == (*model), "NULL == (*model)");
    uint32_t device = 0;
    const nyrtErr deviceRet = currentDevice(&device);
    if (deviceRet != nyrtER_SUCCESS) return deviceRet;

    // Files are read in the order graph, params, lib, hardware configuration; the first missing
    // one ends the call with 301006.
    const FileBytes graph = readFile(modGraph, true);
    if (graph.missing()) {
        NYRT_LOG_ERROR("Can't find input model's graph file: %s%s\n", modGraph, reason(graph).c_str());
        return nyrtER_MODEL_FILE;
    }
    const FileBytes params = readFile(modParam, false);
    if (params.missing()) {
        NYRT_LOG_ERROR("Can't find input model's params file: %s%s\n", modParam, reason(params).c_str());
        return nyrtER_MODEL_FILE;
    }
    FileBytes lib = readFile(modLib, false);
    if (lib.missing()) {
        NYRT_LOG_ERROR("Can't find input model's lib file: %s%s\n", modLib, reason(lib).c_str());
        return nyrtER_MODEL_FILE;
    }
    FileBytes hw;
    // A null path means no hardware configuration. An empty string is read like any path, finds no
    // file and gives 301006.
    if (hwConfig != nullptr) {
        hw = readFile(hwConfig, true);
        if (hw.missing()) {
            NYRT_LOG_ERROR("Can't find hw config file: %s%s\n", hwConfig, reason(hw).c_str());
            return nyrtER_MODEL_FILE;
        }
    }

    md5::MD5 digest;
    // The model's identity is the MD5 of lib, graph, params and hardware file in that order. An
    // absent hardware file is hashed with size 0.
    for (const FileBytes* file : std::initializer_list<const FileBytes*>{&lib, &graph, &params, &hw}) hash(digest, *file);
    const std::string identity = hexDigest(digest);
    // The library bytes are needed only for the identity; createModel takes the library by path,
    // so its buffer is released before creation.
    lib = FileBytes();

    // The box starts empty; createModel fills its ptr_ through the pointer passed to it.
    std::unique_ptr<nyrtModel> handle(new nyrtModel{nullptr});
    // The graph text is passed with its size, which excludes the NUL readFile added. The hardware
    // pointer is null when none was given.
    const bool created = ModelMgr::createModel(&handle->ptr_, modLib, std::string(graph.get(), graph.size),
                                               params.get(), params.size, hw.get(), identity, device);
    return handOut(std::move(handle), created, model);
    // An exception leaving the body makes the call answer the code given here.
    NYRT_API_END(nyrtER_CREATE_MODEL);
}

nyrtErr nyrtCreateDynamicModel(const char* modSuitesConfig, const char* hwConfig, nyrtModel** model) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NULL != modSuitesConfig && NULL != model, "NULL != modSuitesConfig && NULL != model");
    NYRT_CHECK_ARGS(NULL == (*model), "NULL == (*model)");
    uint32_t device = 0;
    const nyrtErr deviceRet = currentDevice(&device);
    if (deviceRet != nyrtER_SUCCESS) return deviceRet;

    const FileBytes suite = readFile(modSuitesConfig, true);
    if (suite.missing()) {
        NYRT_LOG_ERROR("Can't find model suite config json file: %s%s\n", modSuitesConfig, reason(suite).c_str());
        return nyrtER_MODEL_FILE;
    }
    FileBytes hw;
    if (hwConfig != nullptr) {
        hw = readFile(hwConfig, true);
        if (hw.missing()) {
            NYRT_LOG_ERROR("Can't find input model's json file: %s%s\n", hwConfig, reason(hw).c_str());
            return nyrtER_MODEL_FILE;
        }
    }

    // Module files resolve against the suite file's folder.
    const std::string path(modSuitesConfig);
    const size_t slash = path.rfind('/');
    // Keeps the slash, so entries are appended directly. "models/suite.json" gives "models/", and
    // entry "a.so" becomes "models/a.so". A path without a slash gives "", so entries resolve
    // against the working directory.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    // The text up to its first NUL. Memory that cannot be had for the parse
    // throws: this call's boundary answers 301007.
    nys_json::Document config;
    nys_json::parse(config, suite.get(), std::strlen(suite.get()));
    if (config.HasParseError() || !config.IsObject()) {
        NYRT_LOG_ERROR("Failed to create Model: model suite config is not a JSON object.\n");
        return nyrtER_MODEL_FILE;
    }
    if (!config.HasMember("module_name") || !config["module_name"].IsString()) {
        NYRT_LOG_ERROR("Failed to create Model: config module_name should exist and must be string.\n");
        return nyrtER_MODEL_FILE;
    }
    if (!config.HasMember("module_num") || !config["module_num"].IsInt()) {
        NYRT_LOG_ERROR("Failed to create Model: config module_num should exist and must be int.\n");
        return nyrtER_MODEL_FILE;
    }
    if (!config.HasMember("shape_ranges") || !config["shape_ranges"].IsString()) {
        NYRT_LOG_ERROR("Failed to create Model: config shape_ranges should exist and must be string.\n");
        return nyrtER_MODEL_FILE;
    }
    if (!config.HasMember("shared_params") || !config["shared_params"].IsString()) {
        NYRT_LOG_ERROR("Failed to create Model: config shared_params should exist and must be string.\n");
        return nyrtER_MODEL_FILE;
    }
    // Module keys are this prefix plus a decimal index: prefix "mod_" with module_num 2 asks for
    // "mod_0" and "mod_1".
    const std::string prefix = config["module_name"].GetString();
    const int moduleNum = config["module_num"].GetInt();

    struct ModuleFiles {
        FileBytes graph, params;
    };
    std::vector<ModuleFiles> modules;
    TvmModelRuntimeCreator::ModelFileSuiteCollection suites;
    std::string digests;
    // A module_num of 0 or below runs no iteration and passes an empty suite collection on.
    for (int i = 0; i < moduleNum; ++i) {
        const std::string key = prefix + std::to_string(i);
        const auto entry = config.FindMember(key.c_str());
        if (entry == config.MemberEnd() || !entry->value.IsArray() || entry->value.Size() != 3 ||
            !entry->value[0].IsString() || !entry->value[1].IsString() || !entry->value[2].IsString()) {
            NYRT_LOG_ERROR("Failed to create Model: config %s should exist and must be an array of three strings.\n",
                           key.c_str());
            return nyrtER_MODEL_FILE;
        }
        // Each entry array is read as [library, params, graph] by position.
        const std::string libPath = folder + entry->value[0].GetString();
        const std::string paramsPath = folder + entry->value[1].GetString();
        const std::string graphPath = folder + entry->value[2].GetString();
        ModuleFiles files;
        files.graph = readFile(graphPath, true);
        if (files.graph.missing()) {
            NYRT_LOG_ERROR("Can't find input model's graph file: %s%s\n", graphPath.c_str(),
                           reason(files.graph).c_str());
            return nyrtER_MODEL_FILE;
        }
        files.params = readFile(paramsPath, false);
        if (files.params.missing()) {
            NYRT_LOG_ERROR("Can't find input model's params file: %s%s\n", paramsPath.c_str(),
                           reason(files.params).c_str());
            return nyrtER_MODEL_FILE;
        }
        // The library is only hashed; this local buffer is freed at the end of the iteration, and
        // the suite keeps its path.
        const FileBytes lib = readFile(libPath, false);
        if (lib.missing()) {
            NYRT_LOG_ERROR("Can't find input model's lib file: %s%s\n", libPath.c_str(), reason(lib).c_str());
            return nyrtER_MODEL_FILE;
        }
        md5::MD5 digest;
        for (const FileBytes* file : std::initializer_list<const FileBytes*>{&lib, &files.graph, &files.params}) {
            hash(digest, *file);
        }
        // Each module adds its 32-character hex digest in index order, so reordering modules
        // changes the identity.
        digests += hexDigest(digest);
        suites.emplace_back(libPath, files.graph.get(), files.params.get(), files.params.size);
        // Moving ModuleFiles moves only the unique_ptrs. Vector growth leaves the heap buffers in
        // place, keeping the suite's raw pointers valid until the call returns.
        modules.push_back(std::move(files));  // the buffers stay where the suite points
    }
    // The hardware file's digest is appended after all module digests, then the whole string is
    // hashed once more.
    if (!hw.missing()) digests += md5::digestString(hw.get(), static_cast<unsigned int>(hw.size));
    const std::string identity = md5::digestString(digests);

    std::unique_ptr<nyrtModel> handle(new nyrtModel{nullptr});
    const bool created =
        ModelMgr::createDynamicModel(&handle->ptr_, config["shape_ranges"].GetString(),
                                     config["shared_params"].GetString(), suites, hw.get(), identity, device);
    return handOut(std::move(handle), created, model);
    NYRT_API_END(nyrtER_CREATE_MODEL);
}

nyrtErr nyrtSetDynamicModelInputShape(nyrtModel* model, nybaseShape* shapes, uint32_t count) {
    NYRT_API_BEGIN();
    // A null shapes pointer or a zero count is refused with 301002 before the model is asked.
    NYRT_CHECK_ARGS(NYRT_MODEL_OK(model) && 0 != count && NULL != shapes,
                    "NULL != model && NULL != model->ptr_ && 0 != count && NULL != shapes");
    return modelResult(model->ptr_->setInputShape(toShapes(shapes, count)));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtDestroyModel(nyrtModel* model) {
    NYRT_API_BEGIN();
    // The box is emptied first: of two destroyers, only the one that took
    // the model out releases it; the other finds the box empty.
    IModel* object = (model != nullptr && NYRT_ISSUED(model, model)) ? nyvex::nyrt::takeBox(model->ptr_) : nullptr;
    NYRT_CHECK_ARGS(object != nullptr, "NULL != model && NULL != model->ptr_");
    ModelMgr::releaseModel(object);
    // The emptied box is kept, never deleted, so no new handle can take its address.
    keepEmptied(model);
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtSetModelBatchSize(nyrtModel* model, uint32_t* batchSize) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(batchSize);
    // *batchSize is handed to the model as both request and result.
    return modelResult(model->ptr_->setBatchSize(*batchSize));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelBatchSize(nyrtModel* model, uint32_t* batchSize) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(batchSize);
    return modelResult(model->ptr_->getBatchSize(*batchSize));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelMaxBatchSize(nyrtModel* model, uint32_t* batchSize) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(batchSize);
    return modelResult(model->ptr_->getMaxBatchSize(*batchSize));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetDynamicModelMaxBatchSize(nyrtModel* model, nybaseShape* shapes, uint32_t count, uint32_t* batchSize) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(batchSize);
    // A nonzero count with null shapes is not refused: like count 0, it falls back to the shapes
    // already set.
    if (count > 0 && shapes != nullptr) {
        return modelResult(model->ptr_->getMaxBatchSize(toShapes(shapes, count), *batchSize));
    }
    return modelResult(model->ptr_->getMaxBatchSize(*batchSize));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelInputCount(nyrtModel* model, uint32_t* inCount) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(inCount);
    return modelResult(model->ptr_->getInputCount(*inCount));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelOutputCount(nyrtModel* model, uint32_t* outCount) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(outCount);
    return modelResult(model->ptr_->getOutputCount(*outCount));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelInputShapeByIndex(nyrtModel* model, int32_t index, nybaseShape* shape) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(shape);
    return modelResult(model->ptr_->getInputShapeByIndex(index, *shape));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelOutputShapeByIndex(nyrtModel* model, int32_t index, nybaseShape* shape) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(shape);
    return modelResult(model->ptr_->getOutputShapeByIndex(index, *shape));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelOutputDataTypeByIndex(nyrtModel* model, int32_t index, nybaseDType* dType) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(dType);
    DLDataType type{};
    // A refusal here is left to the model to log; only a failed conversion is logged by this
    // function.
    if (!model->ptr_->getOutPutDtype(index, type)) return nyrtER_MODEL_OPERATION;
    nybaseDType converted = nybaseDT_ANY;
    // *dType is written only once the conversion succeeded; on any failure the caller's value is
    // untouched.
    if (nybaseDLDataTypeToDataType(type, &converted) != nybaseER_SUCCESS) {
        NYRT_LOG_ERROR("Failed to convert output data type of index %d.\n", index);
        return nyrtER_MODEL_OPERATION;
    }
    *dType = converted;
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelOutputSizeByIndex(nyrtModel* model, int32_t index, uint64_t* size) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(size);
    int64_t bytes = 0;
    const bool ok = model->ptr_->getOutPutSizeByIndex(index, bytes);
    *size = static_cast<uint64_t>(bytes);  // 0 when refused
    return modelResult(ok);
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}

nyrtErr nyrtGetModelAddress(nyrtModel* model, uint64_t* address) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(address);
    return modelResult(model->ptr_->getModelAddress(*address));
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}
