/* The media library from a C program built with pkg-config (nymedia.pc):
 * starts the library and prints its version. */
#include <stdio.h>

#include "nymedia.h"

int main(void) {
    const char* text = NULL;
    uint32_t major = 0, minor = 0, patch = 0, build = 0;
    if (nymediaSystemInitialize() != 0 || nymediaGetVersion(&text, &major, &minor, &patch, &build) != 0) return 1;
    printf("media library: %s\n", text);
    return nymediaSystemUninitialize() != 0;
}
