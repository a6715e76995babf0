// nymedia_encoder.cpp - the media submodule's encoder half: encoder
// enumerations, records and limits and the encoder channel functions.
#include "defines.h"
#include "nymedia_readers.h"
#include "nymedia_records.h"

namespace nystream {
namespace {

// The extended record passed for an encExtendedParams object: its base
// record, then the first NYMEDIA_ENC_MAX_ROI_NUM entries of its roi list.
nymediaEncExtendedParams extendedRecord(const nymediaEncExtendedParamsPy& p) {
    // Copying the derived object into its base record slices off roiList; any roi slots past the
    // copied ones keep the values they had in the base record.
    nymediaEncExtendedParams record = p;
    // A list longer than NYMEDIA_ENC_MAX_ROI_NUM loses its extra entries without error; a shorter
    // list fills only its own number of slots.
    const size_t n = std::min<size_t>(p.roiList.size(), NYMEDIA_ENC_MAX_ROI_NUM);
    for (size_t i = 0; i < n; ++i) record.roi[i] = p.roiList[i];
    return record;
}

// Registers the encoder enumerations, records and limit constants under the Python names below,
// which callers rely on as they stand.
void defineEncoderRecords(py::module_& m) {
    defineEnum<nymediaEncQualityMode>(m, "encQualityMode",
                                      {{"NYMEDIA_GOLD_QUALITY", NYMEDIA_GOLD_QUALITY},
                                       {"NYMEDIA_SILVER_QUALITY", NYMEDIA_SILVER_QUALITY},
                                       {"NYMEDIA_SILVER2_QUALITY", NYMEDIA_SILVER2_QUALITY},
                                       {"NYMEDIA_BRONZE_QUALITY", NYMEDIA_BRONZE_QUALITY}});
    defineEnum<nymediaEncTuneType>(m, "encTuneType",
                                   {{"NYMEDIA_ENC_TUNE_PSNR", NYMEDIA_ENC_TUNE_PSNR},
                                    {"NYMEDIA_ENC_TUNE_SSIM", NYMEDIA_ENC_TUNE_SSIM},
                                    {"NYMEDIA_ENC_TUNE_VISUAL", NYMEDIA_ENC_TUNE_VISUAL},
                                    {"NYMEDIA_ENC_TUNE_SHARP_VISUAL", NYMEDIA_ENC_TUNE_SHARP_VISUAL}});
    defineEnum<nymediaEncQPType>(m, "encQPType",
                                 {{"NYMEDIA_ENC_QP", NYMEDIA_ENC_QP}, {"NYMEDIA_ENC_QP_DELTA", NYMEDIA_ENC_QP_DELTA}});
    defineEnum<nymediaEncSEINalType>(m, "encSEINalType",
                                     {{"NYMEDIA_ENC_SEI_PREFIX", NYMEDIA_ENC_SEI_PREFIX},
                                      {"NYMEDIA_ENC_SEI_SUFFIX", NYMEDIA_ENC_SEI_SUFFIX}});
    defineEnum<nymediaSEIPayloadType>(m, "encSEIPayloadType",
                                      {{"NYMEDIA_SEI_BUFFERING_PERIOD", NYMEDIA_SEI_BUFFERING_PERIOD},
                                       {"NYMEDIA_SEI_USER_DATA_UNREGISTERED", NYMEDIA_SEI_USER_DATA_UNREGISTERED}});

    using SEI = nymediaEncExternalSEI;
    // The payloadData setter stores only the address that pointerFrom yields; nothing here keeps a
    // reference to v, so the Python side must keep that buffer alive, and set payloadDataSize, for
    // as long as the record is used.
    py::class_<SEI>(m, "encExternalSEI")
        .def(py::init([] { return SEI{}; }))
        .def_readwrite("nalType", &SEI::nalType)
        .def_readwrite("payloadType", &SEI::payloadType)
        .def_readwrite("payloadDataSize", &SEI::payloadDataSize)
        .def_property(
            "payloadData", [](const SEI& s) { return firstByte(s.payloadData); },
            [](SEI& s, const py::object& v) { s.payloadData = static_cast<uint8_t*>(pointerFrom(v)); });
    using Area = nymediaEncPictureArea;
    // A plain read-write rectangle with an enable flag; it is used by value as the area of
    // encPictureROI.
    py::class_<Area>(m, "encPictureArea")
        .def(py::init([] { return Area{}; }))
        .def_readwrite("enable", &Area::enable)
        .def_readwrite("top", &Area::top)
        .def_readwrite("left", &Area::left)
        .def_readwrite("bottom", &Area::bottom)
        .def_readwrite("right", &Area::right);
    using ROI = nymediaEncPictureROI;
    // Assigning area copies a whole encPictureArea into the record.
    py::class_<ROI>(m, "encPictureROI")
        .def(py::init([] { return ROI{}; }))
        .def_readwrite("area", &ROI::area)
        .def_readwrite("qpType", &ROI::qpType)
        .def_readwrite("qpValue", &ROI::qpValue);
    using Map = nymediaEncROIMap;
    // Like payloadData, roiMapDeltaQp keeps only a raw address, so the array behind it must
    // outlive every use of the map, and roiMapDeltaQpSize is set separately.
    py::class_<Map>(m, "encROIMap")
        .def(py::init([] { return Map{}; }))
        .def_property(
            "roiMapDeltaQp", [](const Map& r) { return firstByte(r.roiMapDeltaQp); },
            [](Map& r, const py::object& v) { r.roiMapDeltaQp = static_cast<int8_t*>(pointerFrom(v)); })
        .def_readwrite("roiMapDeltaQpSize", &Map::roiMapDeltaQpSize);
    using Ext = nymediaEncExtendedParamsPy;
    // roi changes only when a whole list is assigned, which the setter moves into roiList;
    // roiMap's getter returns a reference with reference_internal, so ext.roiMap fields are edited
    // in place and the object keeps ext alive.
    py::class_<Ext>(m, "encExtendedParams")
        .def(py::init<>())
        .def_readwrite("forceIDR", &Ext::forceIDR)
        .def_property("roi", listOf(&Ext::roiList), [](Ext& e, std::vector<ROI> list) { e.roiList = std::move(list); })
        .def_property(
            "roiMap", [](Ext& e) -> Map& { return e.roiMap; }, [](Ext& e, const Map& v) { e.roiMap = v; },
            py::return_value_policy::reference_internal)
        .def_readwrite("updateBitRate", &Ext::updateBitRate)
        .def_readwrite("resetStream", &Ext::resetStream);

    using V = nymediaEncVideoConfiguration;
    // Every field is read-write; createEncoderChannel copies the whole record when the codec is
    // not JPEG.
    py::class_<V>(m, "encVideoConfiguration")
        .def(py::init([] { return V{}; }))
        .def_readwrite("profile", &V::profile)
        .def_readwrite("level", &V::level)
        .def_readwrite("width", &V::width)
        .def_readwrite("height", &V::height)
        .def_readwrite("frameRate", &V::frameRate)
        .def_readwrite("bitDepthLuma", &V::bitDepthLuma)
        .def_readwrite("bitDepthChroma", &V::bitDepthChroma)
        .def_readwrite("gopSize", &V::gopSize)
        .def_readwrite("gdrDuration", &V::gdrDuration)
        .def_readwrite("lookaheadDepth", &V::lookaheadDepth)
        .def_readwrite("qualityMode", &V::qualityMode)
        .def_readwrite("tune", &V::tune)
        .def_readwrite("keyInt", &V::keyInt)
        .def_readwrite("crf", &V::crf)
        .def_readwrite("cqp", &V::cqp)
        .def_readwrite("llRc", &V::llRc)
        .def_readwrite("bitRate", &V::bitRate)
        .def_readwrite("initQp", &V::initQp)
        .def_readwrite("vbvBufSize", &V::vbvBufSize)
        .def_readwrite("vbvMaxRate", &V::vbvMaxRate)
        .def_readwrite("intraQpDelta", &V::intraQpDelta)
        .def_readwrite("qpMinI", &V::qpMinI)
        .def_readwrite("qpMaxI", &V::qpMaxI)
        .def_readwrite("qpMinPB", &V::qpMinPB)
        .def_readwrite("qpMaxPB", &V::qpMaxPB)
        .def_readwrite("vbr", &V::vbr)
        .def_readwrite("aqStrength", &V::aqStrength)
        .def_readwrite("enableROI", &V::enableROI)
        .def_readwrite("P2B", &V::P2B)
        .def_readwrite("bBPyramid", &V::bBPyramid)
        .def_readwrite("maxFrameSizeMultiple", &V::maxFrameSizeMultiple);
    using J = nymediaEncJPEGConfigurationPy;
    // userData is held as a std::string here and turned into a pointer and a length only when the
    // channel is created.
    py::class_<J>(m, "encJPEGConfiguration")
        .def(py::init<>())
        .def_readwrite("codingWidth", &J::codingWidth)
        .def_readwrite("codingHeight", &J::codingHeight)
        .def_readwrite("frameType", &J::frameType)
        .def_readwrite("userData", &J::userDataText)
        .def_readwrite("losslessEn", &J::losslessEn);
    using C = nymediaEncChannelParametersPy;
    // Holds both a JPEG and a video configuration; createEncoderChannel passes only the one that
    // codecType selects.
    py::class_<C>(m, "encChannelParamters")
        .def(py::init<>())
        .def_readwrite("codecType", &C::codecType)
        .def_readwrite("outbufNum", &C::outbufNum)
        .def_readwrite("enProfiling", &C::enProfiling)
        .def_readwrite("jpegConfig", &C::jpeg)
        .def_readwrite("videoConfig", &C::video);
    // Only a read-only reserved field is exposed; Python has nothing to set.
    py::class_<nymediaEncOutputOptions>(m, "encOutputOptions")
        .def(py::init([] { return nymediaEncOutputOptions{}; }))
        .def_readonly("reserved", &nymediaEncOutputOptions::reserved);

    // Exported so Python can check sizes and counts against the library's limits, such as how many
    // roi entries extendedRecord keeps.
    m.attr("NYMEDIA_ENC_MAX_STRM_BUF_NUM") = NYMEDIA_ENC_MAX_STRM_BUF_NUM;
    m.attr("NYMEDIA_ENC_MAX_REF_FRAMES") = NYMEDIA_ENC_MAX_REF_FRAMES;
    m.attr("NYMEDIA_ENC_MAX_GOP_SIZE") = NYMEDIA_ENC_MAX_GOP_SIZE;
    m.attr("NYMEDIA_ENC_MAX_LTR_FRAMES") = NYMEDIA_ENC_MAX_LTR_FRAMES;
    m.attr("NYMEDIA_ENC_MAX_ROI_NUM") = NYMEDIA_ENC_MAX_ROI_NUM;
    m.attr("NYMEDIA_ENC_DEFAULT_PAR") = NYMEDIA_ENC_DEFAULT_PAR;
    m.attr("NYMEDIA_ENC_VIDEO_MAX_HEIGHT") = NYMEDIA_ENC_VIDEO_MAX_HEIGHT;
    m.attr("NYMEDIA_ENC_VIDEO_MAX_WIDTH") = NYMEDIA_ENC_VIDEO_MAX_WIDTH;
    m.attr("NYMEDIA_ENC_VIDEO_MIN_HEIGHT") = NYMEDIA_ENC_VIDEO_MIN_HEIGHT;
    m.attr("NYMEDIA_ENC_VIDEO_MIN_WIDTH") = NYMEDIA_ENC_VIDEO_MIN_WIDTH;
    m.attr("NYMEDIA_ENC_JPEG_MAX_HEIGHT") = NYMEDIA_ENC_JPEG_MAX_HEIGHT;
    m.attr("NYMEDIA_ENC_JPEG_MAX_WIDTH") = NYMEDIA_ENC_JPEG_MAX_WIDTH;
    m.attr("NYMEDIA_ENC_JPEG_MIN_HEIGHT") = NYMEDIA_ENC_JPEG_MIN_HEIGHT;
    m.attr("NYMEDIA_ENC_JPEG_MIN_WIDTH") = NYMEDIA_ENC_JPEG_MIN_WIDTH;
    m.attr("NYMEDIA_ENC_MAX_OUTBUF_NUM") = NYMEDIA_ENC_MAX_OUTBUF_NUM;
}

// The lambdas turn the Python-side records into C records before each library call and return the
// library's error code unchanged, except getEncoderAvailableChannels, which returns a count.
void defineEncoderFunctions(py::module_& m) {
    m.def(
        "createEncoderChannel",
        [](const nymediaEncChannelParametersPy* params, uint32_t channel) {
            const nymediaEncChannelParametersPy& p = required(params, "params");
            // Zero-initialised, so the configuration that the branch below does not fill is passed
            // as zeros.
            nymediaEncChannelParameters record{};
            record.codecType = p.codecType;
            record.outbufNum = p.outbufNum;
            record.enProfiling = p.enProfiling;
            // Only NYMEDIA_CODEC_ENC_JPEG takes the JPEG branch; every other codec type gets the
            // video configuration.
            if (p.codecType == NYMEDIA_CODEC_ENC_JPEG) {
                record.jpegConfig.codingWidth = p.jpeg.codingWidth;
                record.jpegConfig.codingHeight = p.jpeg.codingHeight;
                record.jpegConfig.frameType = p.jpeg.frameType;
                record.jpegConfig.losslessEn = p.jpeg.losslessEn;
                // The text stays in the parameter object; its terminating zero counts.
                record.jpegConfig.userData =
                    reinterpret_cast<uint8_t*>(const_cast<char*>(p.jpeg.userDataText.c_str()));
                // For example userData "abc" passes a length of 4; the pointer stays valid only
                // while params lives and its text is unchanged.
                record.jpegConfig.userDataLen = static_cast<uint32_t>(p.jpeg.userDataText.size() + 1);
            } else {
                // The video configuration is copied whole, every field from Python included.
                record.videoConfig = p.video;
            }
            // The interpreter lock is held during channel creation, so the userData pointer cannot
            // be freed by another Python thread meanwhile.
            return nymediaCreateEncoderChannel(&record, channel);
        },
        "Create an decoder channel.", positional("params", "channel"));
    m.def("destroyEncoderChannel", &nymediaDestroyEncoderChannel, "Destroy an encoder channel.",
          positional("channel"));
    m.def("startEncoder", &nymediaStartEncoder, "Start the encoder.", positional("channel"));
    m.def("resetEncoder", &nymediaResetEncoder, "Restart the encoder.", positional("channel"));
    m.def("stopEncoder", &nymediaStopEncoder, "Stop the encoder.", positional("channel"));
    m.def(
        "sendFrameToEncoder",
        [](uint32_t channel, const nymediaFramePy* frame, const nymediaEncExtendedParamsPy* params, uint32_t timeout) {
            const nymediaFrame record = framePyToFrame(required(frame, "frame"));
            // Both conversions happen before the lock is released, since they read Python-side
            // objects; a None params reaches the library as a null pointer, not as a zeroed
            // record.
            const nymediaEncExtendedParams ext = params != nullptr ? extendedRecord(*params) : nymediaEncExtendedParams{};
            const nymediaEncExtendedParams* extPtr = params != nullptr ? &ext : nullptr;
            // From here on only the C records are used, so other Python threads can run while the
            // send waits up to timeout.
            GilRelease unlocked;
            return nymediaSendFrameToEncoder(channel, &record, extPtr, timeout);
        },
        "Send a frame to Encoder to encode.", positional("channel", "frame", "params", "timeout"));
    m.def(
        "receiveStreamFromEncoder",
        [](uint32_t channel, nymediaStreamPy* stream, uint32_t timeout) {
            nymediaStream* record = stream;  // the C record only: filled without the interpreter lock
            nymediaErr rc = 0;
            {
                // The lock is down only inside this block; it is back before keep is reset, which
                // releases a Python reference.
                GilRelease unlocked;
                rc = nymediaReceiveStreamFromEncoder(channel, record, timeout);
            }
            if (rc == 0) stream->keep = py::object();  // now points into the library
            return rc;
        },
        "Receive a stream from Encoder.", positional("channel", "stream", "timeout"));
    m.def(
        "jpegSyncEncoder",
        [](uint32_t channel, const nymediaFramePy* frame, nymediaStreamPy* stream,
           const nymediaEncExtendedParamsPy* params, uint32_t timeout) {
            // Unlike the asynchronous pair, this call keeps the interpreter lock for the whole
            // encode.
            const nymediaFrame record = framePyToFrame(required(frame, "frame"));
            const nymediaEncExtendedParams ext = params != nullptr ? extendedRecord(*params) : nymediaEncExtendedParams{};
            const nymediaErr rc =
                nymediaJpegSyncEncoder(channel, &record, stream, params != nullptr ? &ext : nullptr, timeout);
            // On success the stream points into library memory, so any array that setStreamData
            // stored is released.
            if (rc == 0) stream->keep = py::object();
            return rc;
        },
        "Jpeg Encode Sync api.", positional("channel", "frame", "stream", "params", "timeout"));
    m.def(
        "encReleaseStream",
        [](uint32_t channel, const nymediaStreamPy* stream, uint32_t timeout) {
            // The stream should carry what receiveStreamFromEncoder or jpegSyncEncoder filled; it
            // is passed as its C base record.
            return nymediaEncReleaseStream(channel, stream, timeout);
        },
        "Release the nymedia stream whose content filled by nymediaReceiveStreamFromEncoder.",
        positional("channel", "stream", "timeout"));
    m.def(
        "getEncoderAvailableChannels",
        [] {
            // The count comes back through the pointer that value<uint32_t> supplies; the %d in
            // the text takes the library's return value on failure.
            return value<uint32_t>("get encoder available channels, ret: %d.",
                                   [](uint32_t* count) { return nymediaGetEncoderAvailableChannels(count); });
        },
        "Get the Encoder available channels.");
}

}  // namespace

// Records come before functions so the signatures can name them; the YUV reader is added last.
void defineNymediaEncoder(py::module_& nymedia) {
    defineEncoderRecords(nymedia);
    defineEncoderFunctions(nymedia);
    defineYUVReader(nymedia);
}

}  // namespace nystream
