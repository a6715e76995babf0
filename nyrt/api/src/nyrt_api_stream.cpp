// nyrt_api_stream.cpp - C API of the runtime library: streams.
#include <cstdint>
#include <memory>

#include "nydevrt.h"
#include "nyrt_api.h"
#include "nyrt_api_checks.h"
#include "nyrt_api_impl.h"
#include "nyrt_log.h"
#include "op_stream_controller.h"
#include "stream/op_stream.h"
#include "stream/op_stream_interface.h"
#include "stream_callback_manager.h"
#include "utils/singleton.h"
#include "utils/utils.h"

using nyvex::nyrt::IOpStream;
using nyvex::nyrt::OpStream;
using nyvex::nyrt::OpStreamController;
using nyvex::nyrt::Singleton;
using nyvex::nyrt::StreamCallbackManager;

namespace {

// The calling thread's current device is the stream's; logged otherwise.
bool onStreamDevice(IOpStream* stream) {
    uint32_t current = 0;
    if (nybaseGetDevice(&current) != nybaseER_SUCCESS || current != stream->deviceId()) {
        NYRT_LOG_ERROR("Failed to run stream because current context mismatch with stream's device id. \n");
        return false;
    }
    return true;
}

// Registers the output callback for the device and creates the device
// stream of a new stream; 301030 (logged) when the stream cannot be used.
nyrtErr setUpStream(IOpStream* opStream, uint32_t deviceId, nyrtBalanceMode mode) {
    const uint32_t id = opStream->id();
    StreamCallbackManager* manager = Singleton<StreamCallbackManager>::getInstance();
    int ret = manager->registerRuntimeCallback(id, deviceId);
    if (ret != 0 && !manager->hasRuntimeCallback(deviceId)) {
        // No report of this device could ever reach the runtime.
        NYRT_LOG_ERROR("Failed to create stream for a new Stream [%d]. Error code is [%d].\n", id, ret);
        return nyrtER_CREATE_STREAM;
    }
    create_stream_t para{};
    para.stream_id = id;
    para.vdsp_balance_mode = static_cast<uint32_t>(mode);
    ret = nydevrt_create_stream(deviceId, &para);
    if (ret != 0) {
        NYRT_LOG_ERROR("Failed to create stream for a new Stream [%d]. Error code is [%d].\n", id, ret);
        return nyrtER_CREATE_STREAM;
    }
    return nyrtER_SUCCESS;
}

// The stream of a handle, held from the call's start to its end, for the
// calls that stay sound while another thread destroys the stream: null once
// the destroy emptied the box (the call answers as for a destroyed handle).
// A destroy meanwhile waits for the hold's end, or, on a device thread,
// leaves the stream's deletion to it. The stream is found by the box's id
// under one delivery shard, not the registry lock: a pipeline asks for an
// output dataset per input.
class HeldStream {
public:
    explicit HeldStream(nyrtStream* handle)
        : stream_(handle != nullptr && NYRT_ISSUED(handle, stream) ? OpStreamController::holdBoxed(*handle)
                                                                    : nullptr) {}
    ~HeldStream() {
        if (stream_ != nullptr) OpStreamController::letGo(stream_);
    }
    HeldStream(const HeldStream&) = delete;
    HeldStream& operator=(const HeldStream&) = delete;
    IOpStream* operator->() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }

private:
    IOpStream* const stream_;
};

}  // namespace

nyrtErr nyrtCreateOpStream(nyrtOpGraph* graph, nyrtBalanceMode mode, nyrtStream** stream) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NYRT_GRAPH_OK(graph) && stream != nullptr,
                    "(NULL != graph) && (NULL != stream) && (graph->ptr_ != NULL)");
    uint32_t deviceId = 0;
    const nybaseErr deviceRet = nybaseGetDevice(&deviceId);
    if (deviceRet != nybaseER_SUCCESS) {
        NYRT_LOG_ERROR("Failed to create stream because current device is unknown. Error code is [%u].\n", deviceRet);
        return nyrtER_CREATE_STREAM;
    }
    IOpStream* opStream = OpStreamController::createStream(deviceId, mode, graph->ptr_);
    const uint32_t id = opStream->id();
    try {
        const nyrtErr ret = setUpStream(opStream, deviceId, mode);
        if (ret != nyrtER_SUCCESS) {
            OpStreamController::destroyStream(id);
            return ret;
        }
        std::unique_ptr<nyrtStream> box(new nyrtStream{opStream, id});
        nyvex::nyrt::Handles::instance().issue(box.get(), nyvex::nyrt::HandleKind::stream);
        *stream = box.release();
    } catch (...) {
        OpStreamController::destroyStream(id);
        throw;
    }
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_CREATE_STREAM);
}

nyrtErr nyrtDestroyOpStream(nyrtStream* stream) {
    NYRT_API_BEGIN();
    if (stream != nullptr && !NYRT_ISSUED(stream, stream)) return nyrtER_DESTROY_STREAM;
    IOpStream* object = stream == nullptr ? nullptr : nyvex::nyrt::loadBox(stream->ptr_);
    NYRT_CHECK_ARGS(object != nullptr, "NULL != stream");
    // Known by its address alone: a stream this thread delivers is held by
    // the delivery (alive), and any other may be deleted by another destroyer.
    // (A child that a callback forked delivers nothing of the stream.)
    if (OpStream::deliveredHere(object) && !object->inherited()) {
        // Closing waits for the end of the delivery that is calling us; the
        // box stays as it is.
        NYRT_LOG_ERROR("Failed to destroy stream %d from its own report callback.\n", object->id());
        return nyrtER_DESTROY_STREAM;
    }
    // Of two destroyers the one that empties the box destroys the stream;
    // the other answers as for an emptied box.
    NYRT_CHECK_ARGS(nyvex::nyrt::claimBox(stream->ptr_, object), "NULL != stream");
    // In a forked child, a stream the parent made is forgotten: waiting for
    // its holds, taking its locks or freeing its batches would wait for the
    // parent's threads, or take what is the parent's.
    if (object->inherited()) {
        object->forget();
        return nyrtER_SUCCESS;
    }
    if (!OpStreamController::destroyStream(object->id())) return nyrtER_DESTROY_STREAM;
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_DESTROY_STREAM);
}

nyrtErr nyrtSubscribeStreamReport(nyrtStream* stream, nyrtStreamReportCallback callback, void* userCtx) {
    NYRT_API_BEGIN();
    // Held: the subscription is made before the stream's lists go with it.
    const HeldStream held(stream);
    NYRT_CHECK_ARGS(held && NULL != callback, "NULL != stream && NULL != callback");
    Singleton<StreamCallbackManager>::getInstance()->registerSdkCallback(held->id(), callback, userCtx);
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_INVALID_PARAM);
}

nyrtErr nyrtBuildStream(nyrtStream* stream) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NYRT_STREAM_OK(stream), "NULL != stream");
    if (!stream->ptr_->build()) {
        NYRT_LOG_ERROR("Failed to build stream. \n");
        return nyrtER_BUILD_STREAM;
    }
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_BUILD_STREAM);
}

nyrtErr nyrtRegisterGetOutput(nyrtStream* stream, nyopOp* op) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NYRT_STREAM_OK(stream) && NULL != op, "NULL != stream && NULL != op");
    return stream->ptr_->registerOpGetOutput(op);
    NYRT_API_END(nyrtER_INVALID_PARAM);
}

nyrtErr nyrtRegisterGetOutputs(nyrtStream* stream, nyopOp** ops, uint32_t opCount) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NYRT_STREAM_OK(stream) && NULL != ops && NULL != *ops, "NULL != stream && NULL != ops && NULL != *ops");
    for (uint32_t i = 0; i < opCount; ++i) {
        NYRT_CHECK_ARGS(NULL != ops[i], "NULL != stream && NULL != ops && NULL != *ops");
        const nyrtErr ret = stream->ptr_->registerOpGetOutput(ops[i]);
        if (ret != nyrtER_SUCCESS) return ret;
    }
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_INVALID_PARAM);
}

nyrtErr nyrtRequestOutputDataset(nyrtStream* stream, nybaseDataset* output) {
    NYRT_API_BEGIN();
    if (stream != nullptr && !NYRT_ISSUED(stream, stream)) return nyrtER_INVALID_STREAM;
    const HeldStream held(stream);
    // Not held: a destroyed handle, or a box whose stream the registry does
    // not list (301025).
    const bool boxed = held || (stream != nullptr && nyvex::nyrt::loadBox(stream->ptr_) != nullptr);
    NYRT_CHECK_ARGS(boxed && NULL != output, "NULL != stream && NULL != output");
    if (!held) return nyrtER_INVALID_STREAM;
    return held->requestOutputDataset(output);
    NYRT_API_END(nyrtER_INVALID_PARAM);
}

nyrtErr nyrtRunStream(nyrtStream* stream, nybaseDataset input, nybaseDataset output, uint32_t timeout) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NYRT_STREAM_OK(stream), "NULL != stream");
    // The stream checks the output dataset's memory as it reads it.
    if (!onStreamDevice(stream->ptr_)) return nyrtER_RUN_STREAM;
    return stream->ptr_->run(input, output, timeout);
    NYRT_API_END(nyrtER_RUN_STREAM);
}

nyrtErr nyrtRunStreamAsync(nyrtStream* stream, nybaseDataset input, nybaseDataset output) {
    NYRT_API_BEGIN();
    NYRT_CHECK_ARGS(NYRT_STREAM_OK(stream), "NULL != stream");
    // The stream checks the output dataset's memory as it reads it.
    if (!onStreamDevice(stream->ptr_)) return nyrtER_RUN_STREAM;
    return stream->ptr_->runAsync(input, output);
    NYRT_API_END(nyrtER_RUN_STREAM);
}

nyrtErr nyrtSynchronizeStream(nyrtStream* stream, uint32_t timeout) {
    NYRT_API_BEGIN();
    // Held while it waits: the stream's close ends the wait, and its
    // deletion waits for this call to return.
    const HeldStream held(stream);
    NYRT_CHECK_ARGS(held, "NULL != stream");
    return held->synchronize(timeout);
    NYRT_API_END(nyrtER_STREAM_SYNC_TIMEOUT);
}

nyrtErr nyrtSynchronizeDevice(uint32_t devId, uint32_t timeout) {
    NYRT_API_BEGIN();
    return OpStreamController::synchronizeDevice(devId, timeout);
    NYRT_API_END(nyrtER_DEVICE_SYNC_TIMEOUT);
}

nyrtErr nyrtGetStreamCacheNumber(nyrtStream* stream, uint32_t* num) {
    NYRT_API_BEGIN();
    const HeldStream held(stream);
    NYRT_CHECK_ARGS(held && NULL != num, "NULL != stream and NULL != num");
    if (!held->isBuilt()) {
        *num = 0;
        return nyrtER_STREAM_NOT_BUILT;
    }
    held->getCacheNumber(*num);
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_INVALID_PARAM);
}
