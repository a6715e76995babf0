// nymedia_records.h - what the three media binding groups share: the Python
// wrappers of the media library's records, the frame conversions, the
// buffer slot of frames and streams, and the small argument helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conventions.h"
#include "nymedia.h"

namespace nystream {

// nymedia.frame: the library's frame record plus the planes as lists;
// `keep` holds the reader whose buffer the planes point into.
struct nymediaFramePy : nymediaFrame {
    nymediaFramePy() : nymediaFrame{} {}
    std::vector<void*> dataList;
    std::vector<uint64_t> busList;
    std::vector<uint32_t> strideList;
    py::object keep;
};

// nymedia.stream: the library's stream record; `keep` holds what its data
// points into: the array of setStreamData or the reader that filled it.
struct nymediaStreamPy : nymediaStream {
    nymediaStreamPy() : nymediaStream{} {}
    py::object keep;
};

struct nymediaJpegDecCapabilityPy : nymediaJpegDecCapability {
    nymediaJpegDecCapabilityPy() : nymediaJpegDecCapability{} {}
    std::vector<nymediaJpegCodingMode> codingModeList;
    std::vector<nymediaPixelFormat> pixelFormatsList;
};

struct nymediaVideoDecCapabilityPy : nymediaVideoDecCapability {
    nymediaVideoDecCapabilityPy() : nymediaVideoDecCapability{} {}
    std::vector<nymediaPixelFormat> pixelFormatsList;
};

struct nymediaEncExtendedParamsPy : nymediaEncExtendedParams {
    nymediaEncExtendedParamsPy() : nymediaEncExtendedParams{} {}
    std::vector<nymediaEncPictureROI> roiList;
};

struct nymediaEncJPEGConfigurationPy : nymediaEncJPEGConfiguration {
    nymediaEncJPEGConfigurationPy() : nymediaEncJPEGConfiguration{} {}
    std::string userDataText;
};

struct nymediaEncChannelParametersPy : nymediaEncChannelParameters {
    nymediaEncChannelParametersPy() : nymediaEncChannelParameters{} {}
    nymediaEncJPEGConfigurationPy jpeg;
    nymediaEncVideoConfiguration video{};
};

// Library frame record -> frame object (three entries per list).
void frameToFramePy(const nymediaFrame& src, nymediaFramePy* dst);
// Gives each list of the frame room for every plane, so that a later
// frameToFramePy allocates nothing (it runs without the interpreter lock).
void reserveFrameLists(nymediaFramePy* frame);
// Frame object -> a zero-started library frame record.
nymediaFrame framePyToFrame(const nymediaFramePy& src);

// Makes buffer requests on the class copy the frame's or the stream's bytes
// into a new numpy array and export that (failures raise RuntimeError).
void enableFrameBuffer(py::handle frameClass);
void enableStreamBuffer(py::handle streamClass);

// A required record argument: None raises TypeError.
template <class T>
T& required(T* p, const char* what) {
    if (p == nullptr) throw py::type_error(std::string(what) + " must not be None");
    return *p;
}

// Getter of a list property: a new list of copies of the entries.
template <class C, class V>
auto listOf(std::vector<V> C::*member) {
    return [member](const C& record) { return record.*member; };
}

// Pointer fields shown as their first byte: the getter gives an int or
// None; the setter takes a capsule or None.
py::object firstByte(const void* p);
void* pointerFrom(const py::object& value);

}  // namespace nystream
