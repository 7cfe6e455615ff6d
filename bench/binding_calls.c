/* The C side of binding_calls.sh: the calls the language extensions make,
 * made directly through the shared library, timed over a loop.
 *   binding_calls FETCH-FILE UPDATE-FILE FIRST-TIME CALLS [ROUNDS]
 * prints "fetch <us per call>" and "update <us per call>", each the best
 * of ROUNDS rounds (default 5) of CALLS / ROUNDS calls; not part of the
 * product. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zyl.h"

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int fetch_day(char *file) {
    char *args[] = {"fetch", file, "AVERAGE", "-s", "-1d", NULL};
    time_t start, end;
    unsigned long step, ds_count;
    char **names = NULL;
    zyl_value_t *data = NULL;
    zyl_clear_error();
    if (zyl_fetch(5, args, &start, &end, &step, &ds_count, &names, &data) == -1) {
        fprintf(stderr, "fetch: %s\n", zyl_get_error());
        return -1;
    }
    for (unsigned long j = 0; j < ds_count; ++j) zyl_freemem(names[j]);
    zyl_freemem(names);
    zyl_freemem(data);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) return 2;
    const long first = atol(argv[3]);
    const long calls = atol(argv[4]);
    const long rounds = argc == 6 ? atol(argv[5]) : 5;
    const long per = calls / rounds > 0 ? calls / rounds : 1;

    double best = 1e30;
    for (long r = 0; r < rounds; ++r) {
        const double began = now();
        for (long i = 0; i < per; ++i)
            if (fetch_day(argv[1]) != 0) return 1;
        const double took = (now() - began) / (double)per;
        if (took < best) best = took;
    }
    printf("fetch %.3f\n", best * 1e6);

    best = 1e30;
    long t = first;
    for (long r = 0; r < rounds; ++r) {
        const double began = now();
        for (long i = 0; i < per; ++i) {
            char reading[64];
            t += 300;
            snprintf(reading, sizeof reading, "%ld:1:2:3:4", t);
            char *args[] = {"update", argv[2], reading, NULL};
            zyl_clear_error();
            zyl_update(3, args);
            if (zyl_test_error()) {
                fprintf(stderr, "update: %s\n", zyl_get_error());
                return 1;
            }
        }
        const double took = (now() - began) / (double)per;
        if (took < best) best = took;
    }
    printf("update %.3f\n", best * 1e6);
    return 0;
}
