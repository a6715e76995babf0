/* Preloaded into a C++ sample by the samples' table of endings: a signal that
 * comes inside a call of the kit that succeeds. nyrtCreateOpStream sends the
 * process SIGINT once the stream is made, before the call returns, and each
 * of the two calls appends a line to the file NYS_CALL_NOTES names ("made",
 * "released"), so that the test sees the stream released whatever the
 * sample says. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nyrt_api.h"

static void note(const char* line) {
    const char* path = getenv("NYS_CALL_NOTES");
    if (path == NULL) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, line, strlen(line)) < 0) { /* the test sees the line missing */ }
    close(fd);
}

nyrtErr nyrtCreateOpStream(nyrtOpGraph* graph, nyrtBalanceMode mode, nyrtStream** stream) {
    nyrtErr (*made)(nyrtOpGraph*, nyrtBalanceMode, nyrtStream**) = NULL;
    *(void**)&made = dlsym(RTLD_NEXT, "nyrtCreateOpStream");
    if (made == NULL) abort();
    const nyrtErr status = made(graph, mode, stream);
    if (status == 0) {
        note("made\n");
        raise(SIGINT);
    }
    return status;
}

nyrtErr nyrtDestroyOpStream(nyrtStream* stream) {
    nyrtErr (*destroy)(nyrtStream*) = NULL;
    *(void**)&destroy = dlsym(RTLD_NEXT, "nyrtDestroyOpStream");
    if (destroy == NULL) abort();
    note("released\n");
    return destroy(stream);
}
