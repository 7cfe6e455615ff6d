/* The C side of binding_calls.sh: the calls the language extensions make,
 * made directly through the shared library, timed over a loop.
 *   binding_calls FETCH-FILE UPDATE-FILE FIRST-TIME CALLS
 * prints "fetch <calls/s>" and "update <calls/s>"; not part of the product. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zyl.h"

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    const long first = atol(argv[3]);
    const long calls = atol(argv[4]);

    double began = now();
    for (long i = 0; i < calls; ++i) {
        char *args[] = {"fetch", argv[1], "AVERAGE", "-s", "-1d", NULL};
        time_t start, end;
        unsigned long step, ds_count;
        char **names = NULL;
        zyl_value_t *data = NULL;
        zyl_clear_error();
        if (zyl_fetch(5, args, &start, &end, &step, &ds_count, &names, &data) == -1) {
            fprintf(stderr, "fetch: %s\n", zyl_get_error());
            return 1;
        }
        for (unsigned long j = 0; j < ds_count; ++j) zyl_freemem(names[j]);
        zyl_freemem(names);
        zyl_freemem(data);
    }
    printf("fetch %.0f\n", (double)calls / (now() - began));

    began = now();
    for (long i = 1; i <= calls; ++i) {
        char reading[64];
        snprintf(reading, sizeof reading, "%ld:1:2:3:4", first + 300 * i);
        char *args[] = {"update", argv[2], reading, NULL};
        zyl_clear_error();
        zyl_update(3, args);
        if (zyl_test_error()) {
            fprintf(stderr, "update: %s\n", zyl_get_error());
            return 1;
        }
    }
    printf("update %.0f\n", (double)calls / (now() - began));
    return 0;
}
