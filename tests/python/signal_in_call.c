/* Preloaded into a C++ sample by the samples' table of endings: a signal that
 * comes inside a call of the kit that succeeds, in the call NYS_SIGNAL_IN
 * names, the first time it succeeds:
 * - "nyrtCreateOpStream": SIGINT once the stream is made, before the call
 *   returns; it and nyrtDestroyOpStream append a line to the file
 *   NYS_CALL_NOTES names ("made", "released"), so that the test sees the
 *   stream released whatever the sample says;
 * - "nymediaSendFrameToEncoder": SIGTERM once the encoder took the picture,
 *   as a loop of such calls makes a video; each send notes "sent", and
 *   nymediaDestroyEncoderChannel "released", so that the test sees the loop
 *   stop at its next picture and the channel released.
 * Without NYS_SIGNAL_IN, or for a call it does not name, the calls pass
 * through and note nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nymedia.h"
#include "nyrt_api.h"

static void note(const char* line) {
    const char* path = getenv("NYS_CALL_NOTES");
    if (path == NULL) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, line, strlen(line)) < 0) { /* the test sees the line missing */ }
    close(fd);
}

/* The library's own `name`, which this one stands in front of. */
static void* next(const char* name) {
    void* function = dlsym(RTLD_NEXT, name);
    if (function == NULL) abort();
    return function;
}

/* `call` is the one NYS_SIGNAL_IN names. */
static int chosen(const char* call) {
    const char* name = getenv("NYS_SIGNAL_IN");
    return name != NULL && strcmp(name, call) == 0;
}

/* Notes `line` where `call` is the chosen one. */
static void note_of(const char* call, const char* line) {
    if (chosen(call)) note(line);
}

/* Sends `signal` where `call` is the chosen one, the first time. */
static void signal_in(const char* call, int signal, int* sent) {
    if (*sent || !chosen(call)) return;
    *sent = 1;
    raise(signal);
}

nyrtErr nyrtCreateOpStream(nyrtOpGraph* graph, nyrtBalanceMode mode, nyrtStream** stream) {
    static int signalled;
    nyrtErr (*made)(nyrtOpGraph*, nyrtBalanceMode, nyrtStream**) = NULL;
    *(void**)&made = next("nyrtCreateOpStream");
    const nyrtErr status = made(graph, mode, stream);
    if (status == 0) {
        note_of("nyrtCreateOpStream", "made\n");
        signal_in("nyrtCreateOpStream", SIGINT, &signalled);
    }
    return status;
}

nyrtErr nyrtDestroyOpStream(nyrtStream* stream) {
    nyrtErr (*destroy)(nyrtStream*) = NULL;
    *(void**)&destroy = next("nyrtDestroyOpStream");
    note_of("nyrtCreateOpStream", "released\n");
    return destroy(stream);
}

nymediaErr nymediaSendFrameToEncoder(uint32_t channel, const nymediaFrame* frame,
                                     const nymediaEncExtendedParams* params, uint32_t timeout) {
    static int signalled;
    nymediaErr (*send)(uint32_t, const nymediaFrame*, const nymediaEncExtendedParams*, uint32_t) = NULL;
    *(void**)&send = next("nymediaSendFrameToEncoder");
    const nymediaErr status = send(channel, frame, params, timeout);
    note_of("nymediaSendFrameToEncoder", "sent\n");
    if (status == 0) signal_in("nymediaSendFrameToEncoder", SIGTERM, &signalled);
    return status;
}

nymediaErr nymediaDestroyEncoderChannel(uint32_t channel) {
    nymediaErr (*destroy)(uint32_t) = NULL;
    *(void**)&destroy = next("nymediaDestroyEncoderChannel");
    note_of("nymediaSendFrameToEncoder", "released\n");
    return destroy(channel);
}
