// nymedia_readers.cpp - H264Reader, JpegReader and YUVReader of the media
// submodule. Each class adapts a plain reader: it passes the file path in and
// copies what the reader delivers into a `stream` or `frame` record. The
// records point into the reader's buffers, which live until the next read or
// release; a record a reader filled holds a reference to the reader, so the
// buffer outlives every other reference to the reader. std::bad_alloc raises
// MemoryError and std::runtime_error (a JPEG file that does not open or
// read) RuntimeError.
#include "nymedia_readers.h"

#include <memory>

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
        .def(py::init([](const FilePath& path) { return std::make_unique<H264Reader>(path.text); }),
             positional("path"))
        .def("init", &H264Reader::init)
        .def("getStream",
             [](H264Reader& reader, nymediaStreamPy* stream) {
                 nymediaStreamPy& target = required(stream, "stream");
                 nyvex::readers::H264Unit unit;
                 if (!reader.getStream(unit)) return 0;
                 fillStream(target, unit, reader);
                 return 1;
             },
             positional("stream"))
        .def("release", &H264Reader::release);

    py::class_<JpegReader>(m, "JpegReader")
        .def(py::init([](const FilePath& path) { return std::make_unique<JpegReader>(path.text); }),
             positional("path"))
        .def("init", &JpegReader::init)
        .def("getStream",
             [](JpegReader& reader, nymediaStreamPy* stream) {
                 nymediaStreamPy& target = required(stream, "stream");
                 nyvex::readers::JpegStream file;
                 const bool found = reader.getStream(file);
                 if (file.data) fillStream(target, file, reader);  // filled also when no EOI was found
                 return found ? 1 : 0;
             },
             positional("stream"))
        .def("release", &JpegReader::release);
}

void defineYUVReader(py::module_& m) {
    py::class_<YUVReader>(m, "YUVReader")
        .def(py::init([](const FilePath& path, nymediaPixelFormat format, int32_t width, int32_t height,
                         int32_t stride) {
            return std::make_unique<YUVReader>(path.text, static_cast<int32_t>(format), width, height, stride);
        }),
             positional("path", "pixelFormat", "width", "height", "stride"))
        .def("init", &YUVReader::init)
        .def("getFrame",
             [](YUVReader& reader, nymediaFramePy* frame) {
                 nymediaFramePy& target = required(frame, "frame");
                 nyvex::readers::YuvPicture picture;
                 if (!reader.getFrame(picture)) return 0;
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
        .def("seek_to_start", &YUVReader::seekToStart)
        .def("release", &YUVReader::release);
}

}  // namespace nystream
