// nymedia_decoder.cpp - the media submodule's decoder half: decode mode,
// decoder records and limits, the decoder channel functions, setStreamData.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "defines.h"
#include "nymedia_readers.h"
#include "nymedia_records.h"
#include "readers/jpeg_reader.h"

namespace nystream {
namespace {

// Releases with std::free because loadJpeg gets the buffer from std::malloc; the default deleter
// of unique_ptr would call delete on memory that new never allocated.
struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// The whole JPEG file at `path` in a buffer of kJpegBufferSize bytes, as a
// stream record of the image's length. A file that does not open raises
// RuntimeError after the reader's message on standard error.
std::unique_ptr<uint8_t, FreeDeleter> loadJpeg(const FilePath& path, nymediaStream* stream) {
    // The buffer is always kJpegBufferSize bytes, whatever the file's size, so the reader can fill
    // it without a size query first.
    std::unique_ptr<uint8_t, FreeDeleter> buffer(
        static_cast<uint8_t*>(std::malloc(nyvex::readers::kJpegBufferSize)));
    // std::malloc reports failure with a null pointer rather than an exception, so it is turned
    // into std::bad_alloc here, which pybind11 raises in Python as MemoryError.
    if (!buffer) throw std::bad_alloc();
    // The reader sets length through its reference parameter; starting at 0 keeps the value
    // defined before that call.
    uint32_t length = 0;
    nyvex::readers::readJpegFile(path.text, buffer.get(), length);
    *stream = nymediaStream{buffer.get(), length, 0, 0};
    // The stream record's data points into this buffer, so callers must hold the returned owner
    // until every library call that reads the stream has returned; both callers below keep it in a
    // local for the rest of their lambda.
    return buffer;
}

// Records the library fills, such as stream info, JPEG info, status, video info and capabilities,
// get read-only fields; records Python fills for the library, such as channel parameters and
// output options, get read-write fields. The Python names given here are what callers use,
// spelling included, so renaming one breaks scripts.
void defineDecoderRecords(py::module_& m) {
    defineEnum<nymediaDecMode>(m, "decodeMode",
                               {{"NYMEDIA_DEC_NORMAL", NYMEDIA_DEC_NORMAL},
                                {"NYMEDIA_DEC_INTRA_ONLY", NYMEDIA_DEC_INTRA_ONLY},
                                {"NYMEDIA_DEC_SKIP_NONREF", NYMEDIA_DEC_SKIP_NONREF}});

    using P = nymediaDecChannelParameters;
    // P{} value-initialises the C record, so an object made from Python starts with zeroed fields
    // instead of indeterminate ones; the same holds for every record built this way below.
    py::class_<P>(m, "decChannelParamters")
        .def(py::init([] { return P{}; }))
        .def_readwrite("codecType", &P::codecType)
        .def_readwrite("sourceMode", &P::sourceMode)
        .def_readwrite("decodeMode", &P::decodeMode)
        .def_readwrite("pixelFormat", &P::pixelFormat)
        .def_readwrite("extraBufferNumber", &P::extraBufferNumber)
        .def_readwrite("enProfiling", &P::enProfiling)
        .def_readwrite("enableMC", &P::enableMC);
    using SI = nymediaDecStreamInfo;
    // Read-only because getStreamInfoFromDecoder writes it; Python passes an empty one in and
    // reads the result.
    py::class_<SI>(m, "decStreamInfo")
        .def(py::init([] { return SI{}; }))
        .def_readonly("width", &SI::width)
        .def_readonly("height", &SI::height)
        .def_readonly("fps", &SI::fps)
        .def_readonly("pixelSize", &SI::pixelSize);
    using JI = nymediaDecJpegInfo;
    // getJpegInfo writes this record from the file's header.
    py::class_<JI>(m, "decJpegInfo")
        .def(py::init([] { return JI{}; }))
        .def_readonly("width", &JI::width)
        .def_readonly("height", &JI::height)
        .def_readonly("x_density", &JI::x_density)
        .def_readonly("y_density", &JI::y_density)
        .def_readonly("outputFormat", &JI::outputFormat)
        .def_readonly("codingMode", &JI::codingMode);
    using ST = nymediaDecStatus;
    // getDecoderStatus writes this record; Python only reads the counters.
    py::class_<ST>(m, "decStatus")
        .def(py::init([] { return ST{}; }))
        .def_readonly("state", &ST::state)
        .def_readonly("hardwareID", &ST::hardwareID)
        .def_readonly("result", &ST::result)
        .def_readonly("runningFrames", &ST::runningFrames)
        .def_readonly("reorderedFrames", &ST::reorderedFrames)
        .def_readonly("bufferedFrames", &ST::bufferedFrames)
        .def_readonly("droppedFrames", &ST::droppedFrames);
    using OO = nymediaDecOutputOptions;
    // Passed as the options argument of receiveFrameFromDecoder, so Python sets these fields
    // before the call.
    py::class_<OO>(m, "decOutputOptions")
        .def(py::init([] { return OO{}; }))
        .def_readwrite("memoryType", &OO::memoryType)
        .def_readwrite("enableCrop", &OO::enableCrop);
    using VI = nymediaDecVideoInfo;
    // getVideoInfo writes this record from a stream and codec.
    py::class_<VI>(m, "decVideoInfo")
        .def(py::init([] { return VI{}; }))
        .def_readonly("width", &VI::width)
        .def_readonly("height", &VI::height)
        .def_readonly("cropFlag", &VI::cropFlag)
        .def_readonly("cropWidth", &VI::cropWidth)
        .def_readonly("cropHeight", &VI::cropHeight)
        .def_readonly("xOffset", &VI::xOffset)
        .def_readonly("yOffset", &VI::yOffset)
        .def_readonly("fps", &VI::fps)
        .def_readonly("pixelFormat", &VI::pixelFormat);
    using JC = nymediaJpegDecCapabilityPy;
    // The Python-side type keeps vector copies of the fixed C arrays, which jpegDecGetCaps fills;
    // the codingMode and pixelFormats properties read those vectors, not the C arrays.
    py::class_<JC>(m, "jpegDecCapability")
        .def(py::init<>())
        .def_readonly("maxWidth", &JC::maxWidth)
        .def_readonly("maxHeight", &JC::maxHeight)
        .def_readonly("minWidth", &JC::minWidth)
        .def_readonly("minHeight", &JC::minHeight)
        .def_property_readonly("codingMode", listOf(&JC::codingModeList))
        .def_property_readonly("pixelFormats", listOf(&JC::pixelFormatsList));
    using VC = nymediaVideoDecCapabilityPy;
    // Same layout as the JPEG capability: pixelFormats comes from the vector that
    // videoDecCapability's getter fills in videoDecGetCaps.
    py::class_<VC>(m, "videoDecCapability")
        .def(py::init<>())
        .def_readonly("bitDepth", &VC::bitDepth)
        .def_readonly("maxWidth", &VC::maxWidth)
        .def_readonly("maxHeight", &VC::maxHeight)
        .def_readonly("minWidth", &VC::minWidth)
        .def_readonly("minHeight", &VC::minHeight)
        .def_readonly("maxProFile", &VC::maxProFile)
        .def_readonly("maxLevel", &VC::maxLevel)
        .def_property_readonly("pixelFormats", listOf(&VC::pixelFormatsList));

    // Exported as plain module integers; jpegDecGetCaps and videoDecGetCaps copy exactly
    // NYMEDIA_DEC_MAX_CODING_MODE_NUM and NYMEDIA_DEC_MAX_PIX_FMT_NUM entries, so these give
    // Python the lengths of those lists.
    m.attr("NYMEDIA_DEC_MAX_PIX_FMT_NUM") = NYMEDIA_DEC_MAX_PIX_FMT_NUM;
    m.attr("NYMEDIA_DEC_MAX_CODING_MODE_NUM") = NYMEDIA_DEC_MAX_CODING_MODE_NUM;
    m.attr("NYMEDIA_DEC_JPEG_MAX_WIDTH") = NYMEDIA_DEC_JPEG_MAX_WIDTH;
    m.attr("NYMEDIA_DEC_JPEG_MAX_HEIGHT") = NYMEDIA_DEC_JPEG_MAX_HEIGHT;
    m.attr("NYMEDIA_DEC_JPEG_MIN_WIDTH") = NYMEDIA_DEC_JPEG_MIN_WIDTH;
    m.attr("NYMEDIA_DEC_JPEG_MIN_HEIGHT") = NYMEDIA_DEC_JPEG_MIN_HEIGHT;
    m.attr("NYMEDIA_DEC_VIDEO_MAX_WIDTH") = NYMEDIA_DEC_VIDEO_MAX_WIDTH;
    m.attr("NYMEDIA_DEC_VIDEO_MAX_HEIGHT") = NYMEDIA_DEC_VIDEO_MAX_HEIGHT;
    m.attr("NYMEDIA_DEC_VIDEO_MIN_WIDTH") = NYMEDIA_DEC_VIDEO_MIN_WIDTH;
    m.attr("NYMEDIA_DEC_VIDEO_MIN_HEIGHT") = NYMEDIA_DEC_VIDEO_MIN_HEIGHT;
    m.attr("NYMEDIA_DEC_MAX_STREAM_BUFFER_SIZE") = NYMEDIA_DEC_MAX_STREAM_BUFFER_SIZE;
}

// Functions that take only C records or integers are bound straight to the library; the lambdas
// adapt the Python-side wrapper types. Most return the library's error code unchanged, and a
// wrapper is refreshed only when that code is 0.
void defineDecoderFunctions(py::module_& m) {
    // Bound directly, so the channel number and params record go to the library as given and its
    // error code comes back unchanged.
    m.def("createDecoderChannel", &nymediaCreateDecoderChannel, "Create an decoder channel.",
          positional("params", "channel"));
    m.def("destroyDecoderChannel", &nymediaDestroyDecoderChannel, "Destroy an decoder channel.",
          positional("channel"));
    m.def("startDecoder", &nymediaStartDecoder, "Start the decoder.", positional("channel"));
    m.def("resetDecoder", &nymediaResetDecoder, "Restart the decoder.", positional("channel"));
    m.def("stopDecoder", &nymediaStopDecoder, "Stop the decoder.", positional("channel"));
    m.def(
        "sendStreamToDecoder",
        [](uint32_t channel, nymediaStreamPy* stream, uint32_t timeout) {
            // The derived-to-base pointer conversion is taken before the lock is released, so no
            // Python object is touched while it is down.
            const nymediaStream* record = stream;
            // Releasing the interpreter lock lets other Python threads run while this call blocks
            // for up to timeout; the stream's data stays valid because its keep field holds the
            // array that setStreamData stored.
            GilRelease unlocked;
            return nymediaSendStreamToDecoder(channel, record, timeout);
        },
        "Send a stream to decoder to decode.", positional("channel", "stream", "timeout"));
    m.def(
        "receiveFrameFromDecoder",
        [](uint32_t channel, nymediaFramePy* frame, const nymediaDecOutputOptions* options, uint32_t timeout) {
            // The pointer parameter lets Python pass None; required turns the pointer into a
            // reference, given the argument name "frame".
            nymediaFramePy& target = required(frame, "frame");
            reserveFrameLists(&target);  // the fill below then allocates nothing
            // Declared outside the inner block so the result outlives GilRelease's scope.
            nymediaErr rc = 0;
            {
                // The inner block ends GilRelease's scope, so the lock is held again before keep
                // is reset below, which drops a Python reference and needs it.
                GilRelease unlocked;
                // A fresh zeroed C frame for each call; the Python frame is only written after the
                // library reports success.
                nymediaFrame record{};
                rc = nymediaReceiveFrameFromDecoder(channel, &record, options, timeout);
                if (rc == 0) frameToFramePy(record, &target);  // C++ containers only
            }
            if (rc == 0) target.keep = py::object();  // now points into the library
            // On a nonzero code the frame is left exactly as it was passed in.
            return rc;
        },
        "Receive a frame from Decoder.", positional("channel", "frame", "options", "timeout"));
    m.def(
        "getHandleFromFrame",
        [](const nymediaFramePy* frame) -> void* {
            const nymediaFramePy& f = required(frame, "frame");
            // None comes back when there is no bus entry or the first one is 0; pybind11 returns a
            // null void* as None.
            if (f.busList.empty() || f.busList[0] == 0) return nullptr;
            // The integer is widened or narrowed to uintptr_t first, so for example busList[0]
            // equal to 0x1000 becomes a handle whose address is 0x1000.
            return reinterpret_cast<void*>(static_cast<uintptr_t>(f.busList[0]));
        },
        "Get Handle from frame.", positional("frame"));
    m.def(
        "jpegSyncDecoder",
        [](uint32_t channel, const FilePath& path, nymediaFramePy* frame, uint32_t timeout) {
            nymediaFramePy& target = required(frame, "frame");
            nymediaStream stream{};
            // The stream points into buffer, which lives until this lambda returns and so covers
            // the synchronous decode below.
            auto buffer = loadJpeg(path, &stream);
            nymediaFrame record{};
            // The interpreter lock stays held here, unlike the asynchronous send and receive, so
            // other Python threads wait out the whole decode.
            const nymediaErr rc = nymediaJpegSyncDecoder(channel, &stream, &record, timeout);
            if (rc == 0) {
                frameToFramePy(record, &target);
                // As after receiveFrameFromDecoder, the frame's pointers now refer to library
                // memory, so any array it held before is let go.
                target.keep = py::object();
            }
            return rc;
        },
        "Send Jepg stream to decoder to decode, a sync api.", positional("channel", "path", "frame", "timeout"));
    m.def(
        "transferFrameFromDecoder",
        [](uint32_t channel, nymediaFramePy* frame, bool flag) {
            nymediaFramePy& target = required(frame, "frame");
            // Emptying dataList first means the record built next carries no data entries from
            // earlier use; frameToFramePy then rewrites the frame from the record the library
            // returns.
            target.dataList.clear();
            nymediaFrame record = framePyToFrame(target);
            const nymediaErr rc = nymediaTransferFrameFromDecoder(channel, &record, flag);
            if (rc == 0) {
                frameToFramePy(record, &target);
                target.keep = py::object();
            }
            return rc;
        },
        "Tranfer frame data from device to host.", positional("channel", "frame", "flag"));
    m.def(
        "decReleaseFrame",
        [](uint32_t channel, const nymediaFramePy* frame, uint32_t timeout) {
            // The frame must carry what receiveFrameFromDecoder or jpegSyncDecoder put in it,
            // since it is converted back into the C record the library handed out.
            const nymediaFrame record = framePyToFrame(required(frame, "frame"));
            return nymediaDecReleaseFrame(channel, &record, timeout);
        },
        "Release the nymedia frame whose content filled by nymediaReceiveFrameFromDecoder.",
        positional("channel", "frame", "timeout"));
    m.def(
        "getJpegInfo",
        [](const FilePath& path, nymediaDecJpegInfo* info) {
            nymediaStream stream{};
            // The file is read into a temporary buffer that is freed when this lambda returns,
            // after getJpegInfo has parsed the header into info.
            auto buffer = loadJpeg(path, &stream);
            return nymediaGetJpegInfo(&stream, info);
        },
        "Get input jpeg information.", positional("path", "info"));
    m.def(
        "getVideoInfo",
        [](const nymediaStreamPy* stream, In<nymediaCodecType> codec, nymediaDecVideoInfo* info) {
            // In<> wraps the codec argument; dereferencing it gives the plain enumeration value
            // for the library.
            return nymediaGetVideoInfo(stream, *codec, info);
        },
        "Get input video information.", positional("stream", "codec", "info"));
    // Bound directly: the library writes the stream info of the given channel into info.
    m.def("getStreamInfoFromDecoder", &nymediaGetStreamInfoFromDecoder, "Get the Stream information by Decoder.",
          positional("channel", "info"));
    m.def("getDecoderStatus", &nymediaGetDecoderStatus, "Get the Decoder status information.",
          positional("channel", "status"));
    m.def(
        "jpegDecGetCaps",
        [](nymediaJpegDecCapabilityPy* caps) {
            // caps is only written after the library call succeeds; on failure it keeps its old
            // contents.
            nymediaJpegDecCapabilityPy& target = required(caps, "caps");
            nymediaJpegDecCapability record{};
            const nymediaErr rc = nymediaJpegDecGetCaps(&record);
            if (rc == 0) {
                // Assigning through the base-class reference copies the C fields into the wrapper
                // without touching its vectors.
                static_cast<nymediaJpegDecCapability&>(target) = record;
                // Every slot of the fixed arrays is copied, including ones the device leaves
                // unused, so each list has exactly the maximum length.
                target.codingModeList.assign(record.codingMode, record.codingMode + NYMEDIA_DEC_MAX_CODING_MODE_NUM);
                target.pixelFormatsList.assign(record.pixelFormats, record.pixelFormats + NYMEDIA_DEC_MAX_PIX_FMT_NUM);
            }
            return rc;
        },
        "Get the ability of the jpeg decoder on the device.", positional("caps"));
    m.def(
        "videoDecGetCaps",
        [](In<nymediaCodecType> codec, nymediaVideoDecCapabilityPy* caps) {
            nymediaVideoDecCapabilityPy& target = required(caps, "caps");
            nymediaVideoDecCapability record{};
            const nymediaErr rc = nymediaVideoDecGetCaps(*codec, &record);
            if (rc == 0) {
                // Same pattern as the JPEG case: the base record is copied first, then the fixed
                // pixel-format array becomes the list.
                static_cast<nymediaVideoDecCapability&>(target) = record;
                target.pixelFormatsList.assign(record.pixelFormats, record.pixelFormats + NYMEDIA_DEC_MAX_PIX_FMT_NUM);
            }
            return rc;
        },
        "Get the ability of the video decoder on the device.", positional("codec", "caps"));
    m.def(
        "getDecoderAvailableChannels",
        [] {
            // Returns the count itself instead of an error code; the library writes it through the
            // pointer that value<uint32_t> gives the inner lambda, and the text, whose %d takes
            // the library's return value, goes to value for the failure case.
            return value<uint32_t>("get decoder avaliable channels error, ret: %d.",
                                   [](uint32_t* count) { return nymediaGetDecoderAvailableChannels(count); });
        },
        "Get the Decoder available channels.");
    m.def("setStreamData", [](nymediaStreamPy* stream, NumpyIn<uint8_t> array) {
        nymediaStreamPy& target = required(stream, "stream");
        // The count of elements equals bytes, since the array holds uint8_t.
        const uint64_t count = elementCount(array);
        // The stream's size field is 32 bits, so for example an array of 5,000,000,000 bytes
        // exceeds 4,294,967,295 and raises OverflowError instead of being silently truncated.
        if (count > UINT32_MAX) {
            throw std::overflow_error(formatErrorText("stream data of %llu bytes does not fit a stream (at most %u)",
                                                      static_cast<unsigned long long>(count), UINT32_MAX));
        }
        // The C record's data field is non-const, so the const is cast away; the library only
        // reads the data when it is sent to the decoder.
        target.data = const_cast<uint8_t*>(array.data());
        target.size = static_cast<uint32_t>(count);
        // Moving the array into keep holds a reference for as long as the stream keeps pointing at
        // it; a later successful receive resets keep once data points into library memory.
        target.keep = std::move(array);  // the stream keeps what it points into
    }, positional("stream", "array"));
}

}  // namespace

// Records are registered before the functions, so pybind11 already knows the types when it builds
// the function signatures; the H.264 and JPEG readers come last.
void defineNymediaDecoder(py::module_& nymedia) {
    defineDecoderRecords(nymedia);
    defineDecoderFunctions(nymedia);
    defineH264JpegReaders(nymedia);
}

}  // namespace nystream
