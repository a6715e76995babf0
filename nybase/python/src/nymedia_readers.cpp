// nymedia_readers.cpp - H264Reader, JpegReader and YUVReader of the media
// submodule. Each class adapts a plain reader: it passes the file path in and
// copies what the reader delivers into a `stream` or `frame` record. The
// records point into the reader's buffers, which live until the next read or
// release; a record a reader filled holds a reference to the reader, so the
// buffer outlives every other reference to the reader. std::bad_alloc raises
// MemoryError and std::runtime_error (a JPEG file that does not open or
// read) RuntimeError.
//
// The readers read and open with the interpreter lock held and run Python's
// signal handlers when a signal interrupts a read or open (pythonSignals):
// a handler that raises ends the call with its exception, the reader keeping
// what it read for the next call. A handler is Python code that may use the
// same reader while its call waits: such a nested call is refused.
#include "nymedia_readers.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "conventions.h"
#include "nymedia_records.h"
#include "readers/h264_reader.h"
#include "readers/jpeg_reader.h"
#include "readers/yuv_reader.h"

namespace nystream {

using nyvex::readers::H264Reader;
using nyvex::readers::JpegReader;
using nyvex::readers::YUVReader;

namespace {

// A call of a reader's method, made once no other call of the same reader is
// under way: a signal handler that runs while a read waits may call the
// reader (to release it, say), which would change it under the call that
// waits. The nested call raises RuntimeError "reentrant call inside
// <class>". (The set is only used with the interpreter lock held.)
class ReaderCall {
public:
    ReaderCall(const void* reader, const char* className) : reader_(reader) {
        if (!busy().insert(reader).second) raiseRuntime("reentrant call inside %s", className);
    }
    ~ReaderCall() { busy().erase(reader_); }
    ReaderCall(const ReaderCall&) = delete;
    ReaderCall& operator=(const ReaderCall&) = delete;

private:
    static std::unordered_set<const void*>& busy() {
        static auto* readers = new std::unordered_set<const void*>;  // never destroyed: used until the end
        return *readers;
    }
    const void* reader_;
};

// A reader made for Python: its reads and opens run the handlers.
template <class Reader, class... Args>
std::unique_ptr<Reader> makeReader(Args&&... args) {
    auto reader = std::make_unique<Reader>(std::forward<Args>(args)...);
    reader->onInterrupt(pythonSignals());
    return reader;
}

// init(), release() and seek_to_start() as bindings; init raises what a
// handler raised while it opened the file.
template <class Reader>
auto initCall(const char* className) {
    return [className](Reader& reader) {
        ReaderCall call(&reader, className);
        reader.init();
        if (reader.stopped()) raisePending();
    };
}

template <class Reader, void (Reader::*method)()>
auto plainCall(const char* className) {
    return [className](Reader& reader) {
        ReaderCall call(&reader, className);
        (reader.*method)();
    };
}

// The Python object of a reader bound here.
template <class Reader>
py::object readerObject(Reader& reader) {
    return py::cast(&reader, py::return_value_policy::reference);
}

// Points `stream` at a delivered unit or file of `reader`; inputBusAddress
// stays.
template <class Reader>
void fillStream(nymediaStreamPy& stream, const nyvex::readers::StreamData& d, Reader& reader) {
    stream.keep = readerObject(reader);
    stream.data = const_cast<uint8_t*>(d.data);
    stream.size = d.size;
    stream.pts = d.pts;
}

}  // namespace

void defineH264JpegReaders(py::module_& m) {
    py::class_<H264Reader>(m, "H264Reader")
        .def(py::init([](const FilePath& path) { return makeReader<H264Reader>(path.text); }), positional("path"))
        .def("init", initCall<H264Reader>("H264Reader"))
        .def("getStream",
             [](H264Reader& reader, nymediaStreamPy* stream) {
                 nymediaStreamPy& target = required(stream, "stream");
                 ReaderCall call(&reader, "H264Reader");
                 nyvex::readers::H264Unit unit;
                 if (!reader.getStream(unit)) {
                     if (reader.stopped()) raisePending();
                     return 0;
                 }
                 fillStream(target, unit, reader);
                 return 1;
             },
             positional("stream"))
        .def("release", plainCall<H264Reader, &H264Reader::release>("H264Reader"));

    py::class_<JpegReader>(m, "JpegReader")
        .def(py::init([](const FilePath& path) { return makeReader<JpegReader>(path.text); }), positional("path"))
        .def("init", plainCall<JpegReader, &JpegReader::init>("JpegReader"))
        .def("getStream",
             [](JpegReader& reader, nymediaStreamPy* stream) {
                 nymediaStreamPy& target = required(stream, "stream");
                 ReaderCall call(&reader, "JpegReader");
                 nyvex::readers::JpegStream file;
                 const bool found = reader.getStream(file);
                 if (reader.stopped()) raisePending();
                 if (file.data) fillStream(target, file, reader);  // filled also when no EOI was found
                 return found ? 1 : 0;
             },
             positional("stream"))
        .def("release", plainCall<JpegReader, &JpegReader::release>("JpegReader"));
}

void defineYUVReader(py::module_& m) {
    py::class_<YUVReader>(m, "YUVReader")
        .def(py::init([](const FilePath& path, nymediaPixelFormat format, int32_t width, int32_t height,
                         int32_t stride) {
            return makeReader<YUVReader>(path.text, static_cast<int32_t>(format), width, height, stride);
        }),
             positional("path", "pixelFormat", "width", "height", "stride"))
        .def("init", initCall<YUVReader>("YUVReader"))
        .def("getFrame",
             [](YUVReader& reader, nymediaFramePy* frame) {
                 nymediaFramePy& target = required(frame, "frame");
                 ReaderCall call(&reader, "YUVReader");
                 nyvex::readers::YuvPicture picture;
                 if (!reader.getFrame(picture)) {
                     if (reader.stopped()) raisePending();
                     return 0;
                 }
                 nymediaFrame record{};
                 for (int p = 0; p < 3; ++p) {
                     record.data[p] = picture.planes[p];
                     record.stride[p] = picture.strides[p];
                 }
                 record.dataSize = picture.dataSize;
                 record.width = picture.width;
                 record.height = picture.height;
                 record.pts = picture.pts;
                 record.memoryType = NYMEDIA_MEM_HOST;
                 record.pixelFormat = static_cast<nymediaPixelFormat>(picture.pixelFormat);
                 frameToFramePy(record, &target);
                 target.keep = readerObject(reader);
                 return 1;
             },
             positional("frame"))
        .def("seek_to_start", plainCall<YUVReader, &YUVReader::seekToStart>("YUVReader"))
        .def("release", plainCall<YUVReader, &YUVReader::release>("YUVReader"));
}

}  // namespace nystream
