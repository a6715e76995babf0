/* The runtime's public headers must stay usable from C. */
#include "nyrt_api.h"

/* Ignores every argument. Returning it as the report type checks that the callback signature
   compiles as C. */
static void report(nyopOp* op, nybaseDataset input, nybaseDataset output, nyrtCallbackStatus* status, void* user) {
    (void)op;
    (void)input;
    (void)output;
    (void)status;
    (void)user;
}

nyrtStreamReportCallback nyrt_c_check_callback(void) { return report; }

nyrtErr nyrt_c_check_version(void) {
    const char* ver = 0;
    nyrtBalanceMode mode = nyrtBM_RUN;
    (void)mode;
    return nyrtGetVersion(&ver, 0, 0, 0, 0);
}
