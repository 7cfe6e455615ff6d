/* The least a one-shot fetch of the last day must do, written directly
 * with system calls: open, one pread of the header, the pread of the rows
 * of the first archive (one or two runs of the ring), close, and the rows
 * printed as `zyltool fetch FILE AVERAGE -s -1d` prints them.  Compared
 * against that command by zylupdate_process.sh; not part of the product. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { HEAD = 128, DEF = 120, LIVE = 16, PDP = 112, CDP = 80, MAX_DS = 16, ROWS = 288 };

static uint64_t u64(const char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    static char head[4096];
    ssize_t got = pread(fd, head, sizeof head, 0);
    if (got < HEAD || memcmp(head, "ZYL", 4) != 0) return 1;
    uint64_t d = u64(head + 24), r = u64(head + 32), step = u64(head + 40);
    size_t live = HEAD + DEF * d + DEF * r;
    size_t ptr = live + LIVE + PDP * d + CDP * r * d;
    size_t data = ptr + 8 * r;
    if (d == 0 || d > MAX_DS || r == 0 || step == 0 || (ssize_t)(ptr + 8) > got) return 1;
    uint64_t rows0 = u64(head + HEAD + DEF * d + 24);
    uint64_t cur = u64(head + ptr);
    int64_t last_up = (int64_t)u64(head + live);
    if (rows0 < ROWS || cur >= rows0) return 1;

    /* The newest row holds the step that ends at or before the last update;
     * the day is the ROWS rows up to it, oldest first. */
    static double rows[ROWS * MAX_DS];
    size_t row_bytes = 8 * d;
    uint64_t first = (cur + rows0 - (ROWS - 1)) % rows0;
    uint64_t run1 = rows0 - first < ROWS ? rows0 - first : ROWS;
    if (pread(fd, rows, run1 * row_bytes, (off_t)(data + first * row_bytes)) < 0) return 1;
    if (run1 < ROWS &&
        pread(fd, (char *)rows + run1 * row_bytes, (ROWS - run1) * row_bytes, (off_t)data) < 0)
        return 1;
    if (close(fd) != 0) return 1;

    int64_t end = last_up / (int64_t)step * (int64_t)step;
    for (uint64_t i = 0; i < d; i++) printf("%20.19s", head + HEAD + DEF * i);
    fputs("\n\n", stdout);
    for (uint64_t j = 0; j < ROWS; j++) {
        printf("%lld:", (long long)(end - (int64_t)((ROWS - 1 - j) * step)));
        for (uint64_t i = 0; i < d; i++) printf(" %0.10e", rows[j * d + i]);
        putchar('\n');
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
