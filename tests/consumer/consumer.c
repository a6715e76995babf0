/* The kit from a C program: the sample model behind a fused pre-processing
 * op, run as a stream of four 32x24 RGB images.  usage: consumer <model folder> */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "nyop_api.h"
#include "nyrt_api.h"

#define CHECK(call) do { unsigned rc_ = (call); if (rc_ != 0 && rc_ != nyrtER_WAIT_MORE_INPUT) { \
    fprintf(stderr, "%s failed: %u\n", #call, rc_); return 1; } } while (0)
enum { INPUTS = 4, BYTES = 32 * 24 * 3 };
static atomic_int reports;

/* On the card's thread: a report of the run-model op, the graph's leaf. */
static void onReport(nyopOp* op, nybaseDataset in, nybaseDataset out, nyrtCallbackStatus* status, void* user) {
    (void)op, (void)in, (void)user;
    if (status->errorCode == 0) atomic_fetch_add(&reports, 1);
    if (out) nybaseDestroyDataset(out); /* it lists the caller's own output buffers */
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    char lib[512], json[512], params[512];
    snprintf(lib, sizeof lib, "%s/model.so", dir);
    snprintf(json, sizeof json, "%s/model.json", dir);
    snprintf(params, sizeof params, "%s/model.params", dir);
    nyrtModel* model = NULL; nyrtOpGraph* graph = NULL; nyrtStream* stream = NULL;
    nyopOp *input = NULL, *fused = NULL, *runModel = NULL;
    CHECK(nybaseInitialize(NULL));
    CHECK(nyrtCreateModel(lib, json, params, NULL, &model));
    uint32_t batch = 2; /* inputs per run of the model */
    CHECK(nyrtSetModelBatchSize(model, &batch));
    /* input op -> fused op (RGB image to the model's uint8 tensor) -> run-model op.
     * Tensor type 1 rounds width and height up to 8 and writes 4 bytes a pixel:
     * 32 x 24 x 4 = 3072 bytes, the model's 1x3x32x32 uint8 input. */
    CHECK(nyrtCreateOpGraph(&graph));
    CHECK(nyrtCreateGraphInputOp(graph, 1, &input));
    CHECK(nyopCreateOp(nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR, &fused));
    const char* ints[] = {"iimage_width", "iimage_height", "iimage_width_pitch", "iimage_height_pitch",
                          "color_cvt_code", "color_space", "norma_type", "tensor_type0"};
    const int intValues[] = {32, 24, 32, 24, nyopCOLOR_BGR2RGB, nyopCOLOR_SPACE_BT709,
                             nyopNORM_MINUSMEAN_DIVSTD /* (x - mean) / std */, nyopTENSORIZATION_UINT8};
    for (int i = 0; i < 8; ++i) CHECK(nyopSetOpAttr(fused, ints[i], nyopDT_INT, nyopPARAM_ELEMENT, intValues[i]));
    const char* floats[] = {"mean0", "mean1", "mean2", "std0", "std1", "std2"};
    const double floatValues[] = {123.675, 116.28, 103.53, 58.395, 57.12, 57.375};
    for (int i = 0; i < 6; ++i) CHECK(nyopSetOpAttr(fused, floats[i], nyopDT_FLOAT, nyopPARAM_ELEMENT, floatValues[i]));
    CHECK(nyrtCreateRunModelOp(model, &runModel));
    CHECK(nyrtConnectOps(input, fused));
    CHECK(nyrtConnectOps(fused, runModel));
    CHECK(nyrtCreateOpStream(graph, nyrtBM_ONCE, &stream));
    CHECK(nyrtSubscribeStreamReport(stream, onReport, NULL));
    CHECK(nyrtBuildStream(stream));
    nybaseDataset ins[INPUTS] = {0}, outs[INPUTS] = {0};
    for (int n = 0; n < INPUTS; ++n) {
        unsigned char image[BYTES];
        nybaseDataHandle mem = NULL;
        nybaseDataBuffer buffer = NULL;
        nybaseDeviceInfo card = {nybaseDE_NYDEV, 0};
        memset(image, 40 * n, BYTES);
        CHECK(nybaseMalloc(BYTES, &mem));
        CHECK(nybaseMemcpy(image, mem, BYTES, nybaseCT_COPY_TO_DEVICE));
        CHECK(nybaseCreateDataBuffer(card, mem, BYTES, &buffer));
        CHECK(nybaseCreateDataset(nybaseDM_BUFFER, &ins[n]));
        CHECK(nybaseAddDatasetBuffer(ins[n], buffer));
        CHECK(nyrtRequestOutputDataset(stream, &outs[n]));
        CHECK(nyrtRunStreamAsync(stream, ins[n], outs[n]));
    }
    CHECK(nyrtSynchronizeStream(stream, 60000)); /* only a card that never reports takes a minute */
    printf("consumer: %d of %d inputs ran through the model\n", atomic_load(&reports), INPUTS);
    CHECK(nyrtDestroyOpStream(stream));
    CHECK(nyrtDestroyOpGraph(graph));
    nyopDestroyOp(input), nyopDestroyOp(fused), nyopDestroyOp(runModel);
    CHECK(nyrtDestroyModel(model));
    for (int n = 0; n < INPUTS; ++n) {
        nybaseDataset sets[2] = {ins[n], outs[n]};
        for (int s = 0; s < 2; ++s) { /* free the device memory, then the dataset with its buffers */
            uint32_t count = 0;
            nybaseGetDatasetBufferCount(sets[s], &count);
            for (uint32_t i = 0; i < count; ++i) {
                nybaseDataBuffer buffer = NULL;
                nybaseDataHandle mem = NULL;
                nybaseGetDatasetBuffer(sets[s], (int32_t)i, &buffer);
                nybaseGetDataBufferAddr(buffer, &mem);
                nybaseFree(mem);
            }
            nybaseDestroyDatasetAll(sets[s]);
        }
    }
    nybaseUninitialize();
    return atomic_load(&reports) == INPUTS ? 0 : 1;
}
