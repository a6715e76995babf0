// Decoded video through a model: an H.264 file decoded on the card into NV12
// device frames, each frame fed as it comes through a fused op (NV12 to the
// model's RGB tensor) into the sample model, on a stream run with
// nyrtRunStreamAsync. The report callback matches each report to its frame by
// the input dataset and gives the frame back to the decoder; the last batch is
// padded with filler inputs.
//
//   nys_pipeline [video.264 [model folder]]
//
// The video is an H.264 Annex-B elementary stream (a .264 file, not MP4);
// every frame has the first frame's size and line pitch, which the fused op
// is set from. It is read as given, also from a pipe or FIFO (/dev/stdin,
// <(...), mkfifo), whose writer it waits for as long as it takes. Without a
// video it first encodes a short one on the card's encoder, in the folder of
// the first of TMPDIR, TMP, TEMP and TEMPDIR set (else /tmp), removed again
// on the way out (a video it cannot write in full, on a full disk, stops it
// with a line saying why); the model folder defaults to "model" next to the
// program. The exit status is 1 unless every frame's report came. Whatever
// the way out (a failure, Ctrl-C, SIGTERM, SIGHUP, the reader of its output
// gone), what was made is released first: nys_samples.h.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nybase.h"
#include "nymedia.h"
#include "nyop_api.h"
#include "nyrt_api.h"
#include "nys_samples.h"

namespace {

using namespace sample;  // check, fail, say, Defer, waitFor, kTimeout: nys_samples.h

constexpr uint32_t kChannel = 0;             // the decoder (and encoder) channel
constexpr uint32_t kBatch = 4;               // inputs per run of the model
constexpr uint32_t kInFlight = 2 * kBatch;   // inputs on the card while the next batch gathers

// The folder of temporary files: that of the first of TMPDIR, TMP, TEMP and
// TEMPDIR set and not empty (the order of C++'s temp_directory_path), else
// /tmp; `from` names where it came from.
std::string temporaryFolder(std::string& from) {
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* folder = std::getenv(variable);
        if (folder != nullptr && *folder != '\0') {
            from = variable;
            return folder;
        }
    }
    from = "TMPDIR, TMP, TEMP and TEMPDIR unset";
    return "/tmp";
}

// One input on its way: the frame it reads, or a filler over the last frame.
struct Input {
    nymediaFrame frame;
    bool filler;
    nybaseDataset dataset;
    nybaseDataset output;
};

struct Pipeline {
    nyrtStream* stream = nullptr;
    std::mutex mutex;
    std::unordered_map<nybaseDataset, Input> pending;  // by the input dataset submitted
    uint32_t matched = 0;
};

// An input whose report came: its datasets, its output memory and, but for a
// filler, its frame, which goes back to the decoder.
void release(const Input& in) {
    nybaseDestroyDatasetAll(in.dataset);  // the dataset and its buffer; the memory is the frame's
    uint32_t count = 0;
    nybaseGetDatasetBufferCount(in.output, &count);
    for (uint32_t i = 0; i < count; ++i) {
        nybaseDataBuffer buffer = nullptr;
        nybaseDataHandle memory = nullptr;
        nybaseGetDatasetBuffer(in.output, static_cast<int32_t>(i), &buffer);
        nybaseGetDataBufferAddr(buffer, &memory);
        nybaseFree(memory);
    }
    nybaseDestroyDatasetAll(in.output);
    if (!in.filler) nymediaDecReleaseFrame(kChannel, &in.frame, kTimeout);
}

// On the card's thread: the model ran on one input.
void onReport(nyopOp*, nybaseDataset input, nybaseDataset output, nyrtCallbackStatus* status, void* user) {
    auto* p = static_cast<Pipeline*>(user);
    nybaseDestroyDataset(output);  // the run-model op is the leaf: the report lists our own output buffers
    Input in{};
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        auto it = p->pending.find(input);
        if (it == p->pending.end()) return;
        in = it->second;
        p->pending.erase(it);
        if (!in.filler && status->errorCode == 0) ++p->matched;
    }
    release(in);
}

// One input: one buffer over the whole NV12 frame (Y plane, then the UV plane
// at pitch x height), with an output dataset of its own.
unsigned submit(Pipeline& p, const nymediaFrame& frame, bool filler) {
    Input in{frame, filler, nullptr, nullptr};
    auto memory = reinterpret_cast<nybaseDataHandle>(static_cast<uintptr_t>(frame.busAddress[0]));
    nybaseDataBuffer buffer = nullptr;
    check(nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, memory, frame.dataSize, &buffer),
          "nybaseCreateDataBuffer");
    check(nybaseCreateDataset(nybaseDM_BUFFER, &in.dataset), "nybaseCreateDataset");
    check(nybaseAddDatasetBuffer(in.dataset, buffer), "nybaseAddDatasetBuffer");
    check(nyrtRequestOutputDataset(p.stream, &in.output), "nyrtRequestOutputDataset");
    {
        std::lock_guard<std::mutex> lock(p.mutex);  // recorded first: the report may come before the run returns
        p.pending.emplace(in.dataset, in);
    }
    const unsigned status = nyrtRunStreamAsync(p.stream, in.dataset, in.output);
    if (status != nyrtER_WAIT_MORE_INPUT) check(status, "nyrtRunStreamAsync");
    return status;
}

// The video as the feeding thread reads it.
struct Feed {
    int fd = -1;                     // from openToRead: a file, or a pipe or FIFO
    std::atomic<bool> stop{false};   // main is ending: the feeder returns within a slice
    std::atomic<bool> feeding{true};  // the feeder still reads or sends
    std::atomic<uint64_t> bytes{0};  // read so far
    std::atomic<int> error{0};       // the errno of a read that failed
};

// Sends the video to the decoder as it reads it, in pieces of up to 1 MiB
// (any cut works), then the end of the stream. On a thread of its own: the
// decoder takes more only as its frames are received and given back, and a
// pipe's writer may come late or pause.
void feed(Feed& f) {
    Defer done([&] { f.feeding = false; });
    std::vector<uint8_t> piece(1 << 20);
    for (;;) {
        const ssize_t n = readSome(f.fd, piece.data(), piece.size(), f.stop);
        if (n < 0 && errno == ECANCELED) return;  // main is ending
        if (n < 0) f.error = errno;
        if (n <= 0) break;
        f.bytes += static_cast<uint64_t>(n);
        nymediaStream stream{};
        stream.data = piece.data();  // the send copies the bytes
        stream.size = static_cast<uint32_t>(n);
        if (const unsigned status = nymediaSendStreamToDecoder(kChannel, &stream, kTimeout); status != 0) {
            // (402004: main stopped the decoder, the program is ending)
            if (status != nymediaER_RSLT_ERR_WRONG_STATE) ok(status, "nymediaSendStreamToDecoder");
            return;
        }
    }
    nymediaSendStreamToDecoder(kChannel, nullptr, kTimeout);
}

// The fused op turns the decoded NV12 picture (its size, line pitch and
// height) into a 32x24 RGB image, (x / 255 - mean) / std per channel, as the
// model's uint8 tensor: 32 x 24 x 4 bytes, the size of its 1x3x32x32 input.
void setNv12Attributes(nyopOp* op, const nymediaFrame& frame) {
    const struct {
        const char* name;
        int value;
    } ints[] = {{"iimage_width", static_cast<int>(frame.width)},
                {"iimage_height", static_cast<int>(frame.height)},
                {"iimage_width_pitch", static_cast<int>(frame.stride[0])},
                {"iimage_height_pitch", static_cast<int>(frame.height)},
                {"oimage_width", 32},
                {"oimage_height", 24},
                {"resize_type", nyopRESIZE_BILINEAR},
                {"color_cvt_code", nyopCOLOR_YUV2RGB_NV12},
                {"color_space", nyopCOLOR_SPACE_BT709},
                {"norma_type", nyopNORM_DIV255_MINUSMEAN_DIVSTD},
                {"tensor_type0", nyopTENSORIZATION_UINT8}};
    const struct {
        const char* name;
        double value;
    } floats[] = {{"mean0", 0.485}, {"mean1", 0.456}, {"mean2", 0.406},
                  {"std0", 0.229},  {"std1", 0.224},  {"std2", 0.225}};
    for (const auto& a : ints) check(nyopSetOpAttr(op, a.name, nyopDT_INT, nyopPARAM_ELEMENT, a.value), a.name);
    for (const auto& a : floats) check(nyopSetOpAttr(op, a.name, nyopDT_FLOAT, nyopPARAM_ELEMENT, a.value), a.name);
}

// Writes `size` bytes to the video `path` open as `fd`; a write that fails
// (a full disk, a file-size limit) stops the program with a line saying why.
void writeVideo(int fd, const std::string& path, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) fail("writing %s failed: %s", path.c_str(), std::strerror(errno));
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// A short H.264 video of a moving gradient, encoded on the card's encoder,
// written to the video `path` open as `fd`.
void makeVideo(int fd, const std::string& path, uint32_t width, uint32_t height, uint32_t pictures) {
    nymediaEncChannelParameters params{};
    params.codecType = NYMEDIA_CODEC_ENC_H264;
    nymediaEncVideoConfiguration& v = params.videoConfig;
    v.width = width, v.height = height, v.crf = 23, v.gopSize = 3, v.frameRate = nymediaRational{25, 1};
    check(nymediaCreateEncoderChannel(&params, kChannel), "nymediaCreateEncoderChannel");
    Defer encoder([] { ok(nymediaDestroyEncoderChannel(kChannel), "nymediaDestroyEncoderChannel"); });
    check(nymediaStartEncoder(kChannel), "nymediaStartEncoder");
    std::vector<uint8_t> picture(size_t{width} * height * 3 / 2, 128);  // NV12: Y plane, then UV plane
    for (uint32_t n = 0; n <= pictures; ++n) {
        stopIfSignalled();
        nymediaFrame frame{};  // dataSize 0: the end of the stream
        if (n < pictures) {
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x) picture[size_t{y} * width + x] = uint8_t(x + y + 3 * n);
            }
            frame.data[0] = picture.data();
            frame.data[1] = picture.data() + size_t{width} * height;
            frame.stride[0] = frame.stride[1] = width;
            frame.dataSize = static_cast<uint32_t>(picture.size());
            frame.width = width, frame.height = height;
            frame.memoryType = NYMEDIA_MEM_HOST;
            frame.pixelFormat = NYMEDIA_PIX_FMT_NV12;
        }
        check(nymediaSendFrameToEncoder(kChannel, &frame, nullptr, kTimeout), "nymediaSendFrameToEncoder");
        // What is coded so far; after the end, everything up to the end of the stream.
        nymediaStream coded{};
        while (nymediaReceiveStreamFromEncoder(kChannel, &coded, n < pictures ? 0 : kTimeout) == 0) {
            Defer release([&] { nymediaEncReleaseStream(kChannel, &coded, 0); });
            writeVideo(fd, path, coded.data, coded.size);
        }
    }
}

// The program; each thing made is followed by the Defer step that releases it.
int run(int argc, char** argv) {
    if (argc > 3 || (argc > 1 && argv[1][0] == '-')) return usage("[video.264 [model folder]]");
    std::string video = argc > 1 ? argv[1] : "", made;  // made: a video of our own, removed at the end
    Feed fed;
    if (argc > 1) fed.fd = openToRead(video);  // read as given: a FIFO's writer may still be to come
    Defer closeVideo([&] {
        if (fed.fd >= 0) close(fed.fd);
    });
    const std::string folder = argc > 2 ? argv[2] : defaultModelFolder();
    const ModelFiles files = modelFiles(folder);
    check(nybaseInitialize(nullptr), "nybaseInitialize");
    Defer base([] { nybaseUninitialize(); });
    check(nybaseSetDevice(0), "nybaseSetDevice");  // the decoder's frames go to the current device
    check(nymediaSystemInitialize(), "nymediaSystemInitialize");
    Defer media([] { nymediaSystemUninitialize(); });
    Defer removeMade([&] {
        std::error_code ignored;
        if (!made.empty()) std::filesystem::remove(made, ignored);
    });
    if (argc == 1) {
        std::string from;
        const std::string temporary = temporaryFolder(from);
        video = temporary + "/nys_pipeline.XXXXXX.264";
        int fd = mkstemps(video.data(), 4);  // a new file of our own
        if (fd < 0) {
            fail("cannot make a file in %s (%s): %s", temporary.c_str(), from.c_str(), std::strerror(errno));
        }
        made = video;
        Defer closeWritten([&] {
            if (fd >= 0) close(fd);
        });
        makeVideo(fd, video, 176, 144, 90);
        const int closed = close(fd);  // (some file systems report a failed write only here)
        fd = -1;
        if (closed != 0) fail("writing %s failed: %s", video.c_str(), std::strerror(errno));
        fed.fd = openToRead(video);
    }
    nyrtModel* model = nullptr;
    check(nyrtCreateModel(files.library.c_str(), files.graph.c_str(), files.params.c_str(), nullptr, &model),
          "loading the model in " + folder);
    Defer destroyModel([&] { ok(nyrtDestroyModel(model), "nyrtDestroyModel"); });
    uint32_t batch = kBatch;
    check(nyrtSetModelBatchSize(model, &batch), "nyrtSetModelBatchSize");  // writes back the size set

    // A decoder channel hands out at most 8 + extraBufferNumber frames, and a
    // frame stays out until its report came: room for the inputs in flight
    // and the batch being gathered. For this graph (input op, fused op,
    // run-model op of a one-input model) a batch is the model's batch size.
    nymediaDecChannelParameters params{};
    params.codecType = NYMEDIA_CODEC_DEC_H264;
    params.pixelFormat = NYMEDIA_PIX_FMT_NV12;
    const uint32_t framesOut = kInFlight + batch;
    params.extraBufferNumber = framesOut > NYMEDIA_DEC_BASE_FRAME_NUM ? framesOut - NYMEDIA_DEC_BASE_FRAME_NUM : 0;
    check(nymediaCreateDecoderChannel(&params, kChannel), "nymediaCreateDecoderChannel");
    Defer decoder([] { ok(nymediaDestroyDecoderChannel(kChannel), "nymediaDestroyDecoderChannel"); });
    check(nymediaStartDecoder(kChannel), "nymediaStartDecoder");
    std::thread feeder(feed, std::ref(fed));
    Defer joinFeeder([&] {
        fed.stop = true;               // a wait for the video's writer returns
        nymediaStopDecoder(kChannel);  // a send waiting for room returns
        feeder.join();
    });
    const auto start = std::chrono::steady_clock::now();
    nymediaFrame frame{};
    // The next frame: waited for as long as the feeder still reads the video
    // (a pipe's writer may come late or pause), else up to kTimeout.
    const auto receive = [&] {
        unsigned status = 0;
        do {
            status = waitFor(nymediaER_RSLT_WARN_MORE_DATA, [&](uint32_t slice) {
                return nymediaReceiveFrameFromDecoder(kChannel, &frame, nullptr, slice);
            });
        } while (status == nymediaER_RSLT_WARN_MORE_DATA && fed.feeding);
        if (status == nymediaER_RSLT_WARN_EOS && fed.error != 0) {
            fail("reading %s failed: %s", video.c_str(), std::strerror(fed.error));
        }
        return status;
    };
    const unsigned first = receive();
    if (first == nymediaER_RSLT_WARN_EOS) {
        fail("no H.264 picture decoded from %s%s; the sample reads an H.264 Annex-B elementary stream",
             video.c_str(), fed.bytes == 0 ? " (empty file)" : "");
    }
    check(first, "receiving the first frame");
    bool holding = true;  // `frame` is out and not in an input: we give it back
    Defer giveBack([&] {
        if (holding) ok(nymediaDecReleaseFrame(kChannel, &frame, kTimeout), "nymediaDecReleaseFrame");
    });

    // The graph, now that the first frame gave the picture's line pitch.
    nyrtOpGraph* graph = nullptr;
    nyopOp *input = nullptr, *fused = nullptr, *runModel = nullptr;
    check(nyrtCreateOpGraph(&graph), "nyrtCreateOpGraph");
    Defer destroyGraph([&] {
        ok(nyrtDestroyOpGraph(graph), "nyrtDestroyOpGraph");
        for (nyopOp* op : {input, fused, runModel}) {
            if (op != nullptr) nyopDestroyOp(op);
        }
    });
    check(nyrtCreateGraphInputOp(graph, 1, &input), "nyrtCreateGraphInputOp");
    check(nyopCreateOp(nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR, &fused), "nyopCreateOp");
    setNv12Attributes(fused, frame);
    check(nyrtCreateRunModelOp(model, &runModel), "nyrtCreateRunModelOp");
    check(nyrtConnectOps(input, fused), "nyrtConnectOps (fused op)");
    check(nyrtConnectOps(fused, runModel), "nyrtConnectOps (run-model op)");
    Pipeline p;
    check(nyrtCreateOpStream(graph, nyrtBM_ONCE, &p.stream), "nyrtCreateOpStream");
    Defer destroyStream([&] {
        ok(nyrtDestroyOpStream(p.stream), "nyrtDestroyOpStream");
        if (!p.pending.empty() && nyrtSynchronizeDevice(0, kTimeout) == 0) {
            // After a failure only: unreported inputs are the card's until the device is idle.
            for (const auto& [dataset, in] : p.pending) release(in);
        }
    });
    check(nyrtSubscribeStreamReport(p.stream, onReport, &p), "nyrtSubscribeStreamReport");
    check(nyrtBuildStream(p.stream), "nyrtBuildStream");
    uint32_t cache = 0;  // the inputs of one batch, as the decoder's room was reckoned
    check(nyrtGetStreamCacheNumber(p.stream, &cache), "nyrtGetStreamCacheNumber");
    if (cache != batch) fail("%u inputs per batch, not the model's batch size %u", cache, batch);

    const nymediaFrame firstFrame = frame;
    uint32_t frames = 0;
    unsigned submitted = 0, received = 0;
    nymediaFrame last{};
    while (received == 0) {
        if (frame.width != firstFrame.width || frame.height != firstFrame.height ||
            frame.stride[0] != firstFrame.stride[0]) {
            fail("frame %u is %ux%u (pitch %u), the first was %ux%u (pitch %u): the fused op was set for the "
                 "first frame",
                 frames + 1, frame.width, frame.height, frame.stride[0], firstFrame.width, firstFrame.height,
                 firstFrame.stride[0]);
        }
        holding = false;  // from here the input's report gives it back
        submitted = submit(p, frame, false);
        if (++frames % 25 == 0) {
            std::lock_guard<std::mutex> lock(p.mutex);
            say("nys_pipeline: %u frames decoded, %u reported\n", frames, p.matched);
        }
        last = frame;
        received = receive();
        holding = received == 0;
    }
    if (received != nymediaER_RSLT_WARN_EOS) check(received, "nymediaReceiveFrameFromDecoder");
    // A batch runs only once complete: fill the last one with inputs over the
    // last frame's memory (in the same batch, so the frame is still out),
    // whose reports are ignored.
    uint32_t fillers = 0;
    for (; submitted == nyrtER_WAIT_MORE_INPUT; ++fillers) submitted = submit(p, last, true);
    const unsigned synced =
        waitFor(nyrtER_STREAM_SYNC_TIMEOUT, [&](uint32_t slice) { return nyrtSynchronizeStream(p.stream, slice); });
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    uint32_t matched = 0;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        matched = p.matched;
    }
    say("nys_pipeline: %u frames, %u reports matched, %u filler inputs, %.0f frames per second\n", frames, matched,
        fillers, frames / seconds.count());
    return synced == 0 && matched == frames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return sample::main(argc, argv, "nys_pipeline", run); }
