// nymedia_types.cpp - the media submodule's shared enumerations, frames and
// streams, small records, result constants and system calls.
#include "defines.h"
#include "nymedia_records.h"

namespace nystream {

// Registers the types that the decoder, encoder and reader bindings take and return. Each enum is
// given as pairs of a Python name and a library value, the names matching the C constants
// unchanged.
void defineNymediaTypes(py::module_& m) {
    // Lists three decode and three encode codecs, each of JPEG, H.264 and HEVC.
    defineEnum<nymediaCodecType>(m, "codecType",
                                 {{"NYMEDIA_CODEC_DEC_JPEG", NYMEDIA_CODEC_DEC_JPEG},
                                  {"NYMEDIA_CODEC_DEC_H264", NYMEDIA_CODEC_DEC_H264},
                                  {"NYMEDIA_CODEC_DEC_HEVC", NYMEDIA_CODEC_DEC_HEVC},
                                  {"NYMEDIA_CODEC_ENC_JPEG", NYMEDIA_CODEC_ENC_JPEG},
                                  {"NYMEDIA_CODEC_ENC_H264", NYMEDIA_CODEC_ENC_H264},
                                  {"NYMEDIA_CODEC_ENC_HEVC", NYMEDIA_CODEC_ENC_HEVC}});
    // Only one source mode is named on the Python side.
    defineEnum<nymediaSourceMode>(m, "sourceMode", {{"NYMEDIA_SRC_FRAME", NYMEDIA_SRC_FRAME}});
    // frameGetBuffer exports only frames whose memoryType is NYMEDIA_MEM_HOST, which is the value
    // YUVReader.getFrame sets.
    defineEnum<nymediaMemoryType>(m, "memoryType",
                                  {{"NYMEDIA_MEM_DEVICE", NYMEDIA_MEM_DEVICE},
                                   {"NYMEDIA_MEM_HOST", NYMEDIA_MEM_HOST},
                                   {"NYMEDIA_MEM_FLUSH", NYMEDIA_MEM_FLUSH}});
    // YUVReader's constructor takes this enum and passes it to the reader as int32_t. getFrame
    // casts the reader's value back to this enum, so the pixel format round-trips through an
    // integer.
    defineEnum<nymediaPixelFormat>(
        m, "pixelFormat",
        {{"NYMEDIA_PIX_FMT_NONE", NYMEDIA_PIX_FMT_NONE},
         {"NYMEDIA_PIX_FMT_YUV420P", NYMEDIA_PIX_FMT_YUV420P},
         {"NYMEDIA_PIX_FMT_YUV444P", NYMEDIA_PIX_FMT_YUV444P},
         {"NYMEDIA_PIX_FMT_YUV422P", NYMEDIA_PIX_FMT_YUV422P},
         {"NYMEDIA_PIX_FMT_YUV420P9", NYMEDIA_PIX_FMT_YUV420P9},
         {"NYMEDIA_PIX_FMT_YUV422P9", NYMEDIA_PIX_FMT_YUV422P9},
         {"NYMEDIA_PIX_FMT_YUV444P9", NYMEDIA_PIX_FMT_YUV444P9},
         {"NYMEDIA_PIX_FMT_YUV420P10", NYMEDIA_PIX_FMT_YUV420P10},
         {"NYMEDIA_PIX_FMT_YUV422P10", NYMEDIA_PIX_FMT_YUV422P10},
         {"NYMEDIA_PIX_FMT_YUV444P10", NYMEDIA_PIX_FMT_YUV444P10},
         {"NYMEDIA_PIX_FMT_YUV420P12", NYMEDIA_PIX_FMT_YUV420P12},
         {"NYMEDIA_PIX_FMT_YUV422P12", NYMEDIA_PIX_FMT_YUV422P12},
         {"NYMEDIA_PIX_FMT_YUV444P12", NYMEDIA_PIX_FMT_YUV444P12},
         {"NYMEDIA_PIX_FMT_NV12", NYMEDIA_PIX_FMT_NV12},
         {"NYMEDIA_PIX_FMT_NV21", NYMEDIA_PIX_FMT_NV21},
         {"NYMEDIA_PIX_FMT_GRAY8", NYMEDIA_PIX_FMT_GRAY8},
         {"NYMEDIA_PIX_FMT_GRAY9", NYMEDIA_PIX_FMT_GRAY9},
         {"NYMEDIA_PIX_FMT_GRAY10", NYMEDIA_PIX_FMT_GRAY10},
         {"NYMEDIA_PIX_FMT_GRAY12", NYMEDIA_PIX_FMT_GRAY12},
         {"NYMEDIA_PIX_FMT_RGB24", NYMEDIA_PIX_FMT_RGB24},
         {"NYMEDIA_PIX_FMT_BGR24", NYMEDIA_PIX_FMT_BGR24},
         {"NYMEDIA_PIX_FMT_ARGB", NYMEDIA_PIX_FMT_ARGB},
         {"NYMEDIA_PIX_FMT_RGBA", NYMEDIA_PIX_FMT_RGBA},
         {"NYMEDIA_PIX_FMT_ABGR", NYMEDIA_PIX_FMT_ABGR},
         {"NYMEDIA_PIX_FMT_BGRA", NYMEDIA_PIX_FMT_BGRA},
         {"NYMEDIA_PIX_FMT_YUV420_PLANAR_10BIT_I010", NYMEDIA_PIX_FMT_YUV420_PLANAR_10BIT_I010},
         {"NYMEDIA_PIX_FMT_YUV420_PLANAR_10BIT_P010", NYMEDIA_PIX_FMT_YUV420_PLANAR_10BIT_P010}});
    // States are only named here; no binding in this file reads or writes a state.
    defineEnum<nymediaState>(m, "state",
                             {{"NYMEDIA_ST_NONE", NYMEDIA_ST_NONE},
                              {"NYMEDIA_ST_READY", NYMEDIA_ST_READY},
                              {"NYMEDIA_ST_RUNNING", NYMEDIA_ST_RUNNING},
                              {"NYMEDIA_ST_ERROR", NYMEDIA_ST_ERROR},
                              {"NYMEDIA_ST_STOPPING", NYMEDIA_ST_STOPPING},
                              {"NYMEDIA_ST_STOPPED", NYMEDIA_ST_STOPPED}});
    // Only one member; frame.field shows the frame's value through this type.
    defineEnum<nymediaVideoField>(m, "videoField", {{"NYMEDIA_FLD_FRAME", NYMEDIA_FLD_FRAME}});
    // frame.frameType is read-only, so these values only come back from the library.
    defineEnum<nymediaFrameType>(m, "frameType",
                                 {{"NYMEDIA_FRM_I", NYMEDIA_FRM_I},
                                  {"NYMEDIA_FRM_P", NYMEDIA_FRM_P},
                                  {"NYMEDIA_FRM_B", NYMEDIA_FRM_B}});
    defineEnum<nymediaChromaFormat>(m, "chromaFormat",
                                    {{"NYMEDIA_CHROMA_FMT_NONE", NYMEDIA_CHROMA_FMT_NONE},
                                     {"NYMEDIA_CHROMA_FMT_400", NYMEDIA_CHROMA_FMT_400},
                                     {"NYMEDIA_CHROMA_FMT_411", NYMEDIA_CHROMA_FMT_411},
                                     {"NYMEDIA_CHROMA_FMT_420", NYMEDIA_CHROMA_FMT_420},
                                     {"NYMEDIA_CHROMA_FMT_422", NYMEDIA_CHROMA_FMT_422},
                                     {"NYMEDIA_CHROMA_FMT_440", NYMEDIA_CHROMA_FMT_440},
                                     {"NYMEDIA_CHROMA_FMT_444", NYMEDIA_CHROMA_FMT_444}});
    // Elements of codingModeList in the JPEG decode capability wrapper.
    defineEnum<nymediaJpegCodingMode>(m, "jpegCodingMode",
                                      {{"NYMEDIA_JPEG_NONE", NYMEDIA_JPEG_NONE},
                                       {"NYMEDIA_JPEG_BASELINE", NYMEDIA_JPEG_BASELINE},
                                       {"NYMEDIA_JPEG_PROGRESSIVE", NYMEDIA_JPEG_PROGRESSIVE},
                                       {"NYMEDIA_JPEG_NONINTERLEAVED", NYMEDIA_JPEG_NONINTERLEAVED}});
    // Profiles of three codec families, HEVC, H.264 and AV1, in one enum.
    defineEnum<nymediaVideoProfile>(
        m, "videoProfile",
        {{"NYMEDIA_VIDEO_PRFL_HEVC_MAIN_STILL_PICTURE", NYMEDIA_VIDEO_PRFL_HEVC_MAIN_STILL_PICTURE},
         {"NYMEDIA_VIDEO_PRFL_HEVC_MAIN", NYMEDIA_VIDEO_PRFL_HEVC_MAIN},
         {"NYMEDIA_VIDEO_PRFL_HEVC_MAIN_10", NYMEDIA_VIDEO_PRFL_HEVC_MAIN_10},
         {"NYMEDIA_VIDEO_PRFL_HEVC_MAIN_REXT", NYMEDIA_VIDEO_PRFL_HEVC_MAIN_REXT},
         {"NYMEDIA_VIDEO_PRFL_H264_BASELINE", NYMEDIA_VIDEO_PRFL_H264_BASELINE},
         {"NYMEDIA_VIDEO_PRFL_H264_MAIN", NYMEDIA_VIDEO_PRFL_H264_MAIN},
         {"NYMEDIA_VIDEO_PRFL_H264_HIGH", NYMEDIA_VIDEO_PRFL_H264_HIGH},
         {"NYMEDIA_VIDEO_PRFL_H264_HIGH_10", NYMEDIA_VIDEO_PRFL_H264_HIGH_10},
         {"NYMEDIA_VIDEO_PRFL_AV1_MAIN", NYMEDIA_VIDEO_PRFL_AV1_MAIN},
         {"NYMEDIA_VIDEO_PRFL_AV1_HIGH", NYMEDIA_VIDEO_PRFL_AV1_HIGH},
         {"NYMEDIA_VIDEO_PRFL_AV1_PROFESSIONAL", NYMEDIA_VIDEO_PRFL_AV1_PROFESSIONAL}});
    // HEVC and H.264 levels share one enum, each named with its family prefix.
    defineEnum<nymediaVideoLevel>(m, "videoLevel",
                                  {{"NYMEDIA_VIDEO_LVL_HEVC_1", NYMEDIA_VIDEO_LVL_HEVC_1},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_2", NYMEDIA_VIDEO_LVL_HEVC_2},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_2_1", NYMEDIA_VIDEO_LVL_HEVC_2_1},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_3", NYMEDIA_VIDEO_LVL_HEVC_3},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_3_1", NYMEDIA_VIDEO_LVL_HEVC_3_1},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_4", NYMEDIA_VIDEO_LVL_HEVC_4},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_4_1", NYMEDIA_VIDEO_LVL_HEVC_4_1},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_5", NYMEDIA_VIDEO_LVL_HEVC_5},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_5_1", NYMEDIA_VIDEO_LVL_HEVC_5_1},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_5_2", NYMEDIA_VIDEO_LVL_HEVC_5_2},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_6", NYMEDIA_VIDEO_LVL_HEVC_6},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_6_1", NYMEDIA_VIDEO_LVL_HEVC_6_1},
                                   {"NYMEDIA_VIDEO_LVL_HEVC_6_2", NYMEDIA_VIDEO_LVL_HEVC_6_2},
                                   {"NYMEDIA_VIDEO_LVL_H264_1", NYMEDIA_VIDEO_LVL_H264_1},
                                   {"NYMEDIA_VIDEO_LVL_H264_1_b", NYMEDIA_VIDEO_LVL_H264_1_b},
                                   {"NYMEDIA_VIDEO_LVL_H264_1_1", NYMEDIA_VIDEO_LVL_H264_1_1},
                                   {"NYMEDIA_VIDEO_LVL_H264_1_2", NYMEDIA_VIDEO_LVL_H264_1_2},
                                   {"NYMEDIA_VIDEO_LVL_H264_1_3", NYMEDIA_VIDEO_LVL_H264_1_3},
                                   {"NYMEDIA_VIDEO_LVL_H264_2", NYMEDIA_VIDEO_LVL_H264_2},
                                   {"NYMEDIA_VIDEO_LVL_H264_2_1", NYMEDIA_VIDEO_LVL_H264_2_1},
                                   {"NYMEDIA_VIDEO_LVL_H264_2_2", NYMEDIA_VIDEO_LVL_H264_2_2},
                                   {"NYMEDIA_VIDEO_LVL_H264_3", NYMEDIA_VIDEO_LVL_H264_3},
                                   {"NYMEDIA_VIDEO_LVL_H264_3_1", NYMEDIA_VIDEO_LVL_H264_3_1},
                                   {"NYMEDIA_VIDEO_LVL_H264_3_2", NYMEDIA_VIDEO_LVL_H264_3_2},
                                   {"NYMEDIA_VIDEO_LVL_H264_4", NYMEDIA_VIDEO_LVL_H264_4},
                                   {"NYMEDIA_VIDEO_LVL_H264_4_1", NYMEDIA_VIDEO_LVL_H264_4_1},
                                   {"NYMEDIA_VIDEO_LVL_H264_4_2", NYMEDIA_VIDEO_LVL_H264_4_2},
                                   {"NYMEDIA_VIDEO_LVL_H264_5", NYMEDIA_VIDEO_LVL_H264_5},
                                   {"NYMEDIA_VIDEO_LVL_H264_5_1", NYMEDIA_VIDEO_LVL_H264_5_1},
                                   {"NYMEDIA_VIDEO_LVL_H264_5_2", NYMEDIA_VIDEO_LVL_H264_5_2},
                                   {"NYMEDIA_VIDEO_LVL_H264_6", NYMEDIA_VIDEO_LVL_H264_6},
                                   {"NYMEDIA_VIDEO_LVL_H264_6_1", NYMEDIA_VIDEO_LVL_H264_6_1},
                                   {"NYMEDIA_VIDEO_LVL_H264_6_2", NYMEDIA_VIDEO_LVL_H264_6_2}});

    // py::buffer_protocol() gives the type a buffer struct; enableStreamBuffer then puts its own
    // getter in it.
    py::class_<nymediaStreamPy> stream(m, "stream", py::buffer_protocol());
    // The "stream" property turns the raw data pointer into a capsule, or None when it is null.
    // The size is not exposed; the bytes are reached through the buffer protocol. pts is the only
    // writable field, and `keep` is not exposed.
    stream.def(py::init<>())
        .def_property_readonly("stream", [](const nymediaStreamPy& s) { return static_cast<void*>(s.data); })
        .def_readwrite("pts", &nymediaStreamPy::pts)
        .def_readonly("inputBusAddress", &nymediaStreamPy::inputBusAddress);
    // Must run after the class exists. From then on, memoryview(stream) or bytes(stream) copies
    // `size` bytes from `data`.
    enableStreamBuffer(stream);

    py::class_<nymediaFramePy> frame(m, "frame", py::buffer_protocol());
    // Each list property builds a new list on every read, so changing the returned list never
    // changes the frame. The plane pointers come back as capsules or None. pts is the only field
    // Python may set.
    frame.def(py::init<>())
        .def_property_readonly("data", listOf(&nymediaFramePy::dataList))
        .def_property_readonly("busAddress", listOf(&nymediaFramePy::busList))
        .def_property_readonly("stride", listOf(&nymediaFramePy::strideList))
        .def_readonly("dataSize", &nymediaFramePy::dataSize)
        .def_readonly("width", &nymediaFramePy::width)
        .def_readonly("height", &nymediaFramePy::height)
        .def_readwrite("pts", &nymediaFramePy::pts)
        .def_readonly("memoryType", &nymediaFramePy::memoryType)
        .def_readonly("field", &nymediaFramePy::field)
        .def_readonly("pixelFormat", &nymediaFramePy::pixelFormat)
        .def_readonly("frameType", &nymediaFramePy::frameType)
        .def_readonly("cropInfo", &nymediaFramePy::cropInfo)
        .def_property_readonly("privateData", [](const nymediaFramePy& f) { return f.privateData; });
    // The buffer protocol exports a copy of plane 0 for host frames only; other frames raise
    // RuntimeError.
    enableFrameBuffer(frame);

    using Crop = nymediaFrame::CropInfo;
    // cropInfo, version and hardwareID construct zeroed records with read-only fields, so in
    // Python they only carry values the library filled.
    py::class_<Crop>(m, "cropInfo")
        .def(py::init([] { return Crop{}; }))
        .def_readonly("flag", &Crop::flag)
        .def_readonly("width", &Crop::width)
        .def_readonly("height", &Crop::height)
        .def_readonly("xOffset", &Crop::xOffset)
        .def_readonly("yOffset", &Crop::yOffset);
    py::class_<nymediaVersion>(m, "version")
        .def(py::init([] { return nymediaVersion{}; }))
        .def_readonly("major", &nymediaVersion::major)
        .def_readonly("minor", &nymediaVersion::minor)
        .def_readonly("build", &nymediaVersion::build);
    py::class_<nymediaHardwareID>(m, "hardwareID")
        .def(py::init([] { return nymediaHardwareID{}; }))
        .def_readonly("dieID", &nymediaHardwareID::dieID)
        .def_readonly("coreID", &nymediaHardwareID::coreID);
    // The only small record here that Python can fill, through its read-write numerator and
    // denominator.
    py::class_<nymediaRational>(m, "rational")
        .def(py::init([] { return nymediaRational{}; }))
        .def_readwrite("numerator", &nymediaRational::numerator)
        .def_readwrite("denominator", &nymediaRational::denominator);

    // The constants are copied into module attributes once, at registration.
    m.attr("nymediaER_SUCCESS") = nymediaER_SUCCESS;
    m.attr("nymediaER_RSLT_OK") = nymediaER_RSLT_OK;
    m.attr("nymediaER_RSLT_ERR_START") = nymediaER_RSLT_ERR_START;
    // The number of entries in each frame list (data, busAddress, stride).
    m.attr("NYMEDIA_MAX_VIDEO_PLANE") = NYMEDIA_MAX_VIDEO_PLANE;
    m.attr("nymediaER_RSLT_WARN_MORE_DATA") = nymediaER_RSLT_WARN_MORE_DATA;
    m.attr("nymediaER_RSLT_WARN_EOS") = nymediaER_RSLT_WARN_EOS;

    // Bound directly, so whatever the library call returns reaches Python unchecked, unlike
    // getVersion.
    m.def("systemInitialize", &nymediaSystemInitialize, "Initialize the nymedia system.");
    m.def("systemUninitialize", &nymediaSystemUninitialize, "Uninitialize the nymedia system.");
    m.def(
        "getVersion",
        []() -> py::object {
            // Zeroed outputs, so a call that writes no text leaves a null pointer, which becomes
            // None below.
            const char* text = nullptr;
            uint32_t major = 0, minor = 0, patch = 0, build = 0;
            // A failure status raises through check with this message format. The four numbers are
            // fetched, but only the text is returned.
            check(nymediaGetVersion(&text, &major, &minor, &patch, &build), "get version error, ret: %d.");
            if (text == nullptr) return py::none();
            // py::str copies the text, so the returned string does not depend on the library's
            // memory.
            return py::str(text);
        },
        "Get the NYMEDIA API version information.");
}

}  // namespace nystream
