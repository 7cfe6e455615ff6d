/* The least a one-shot update process must do, written directly with
 * system calls: open, status, shared mapping, lock, write the live head,
 * the first data source's last reading and one row of the first archive,
 * asynchronous write-back, unmapping, close.  Compared against zylupdate
 * by zylupdate_process.sh; not part of the product. */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0) return 1;
    char *map = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return 1;
    struct flock lock = {0};
    lock.l_type = F_WRLCK;
    if (fcntl(fd, F_SETLK, &lock) != 0) return 1;
    uint64_t d, r, rows0;
    memcpy(&d, map + 24, 8);
    memcpy(&r, map + 32, 8);
    memcpy(&rows0, map + 128 + 120 * d + 24, 8);
    size_t live = 128 + 120 * d + 120 * r;
    size_t pdp = live + 16;
    size_t ptr = pdp + 112 * d + 80 * r * d;
    size_t data = ptr + 8 * r;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    int64_t now = tv.tv_sec, usec = tv.tv_usec;
    memcpy(map + live, &now, 8);
    memcpy(map + live + 8, &usec, 8);
    memcpy(map + pdp, "42", 3);
    uint64_t cur;
    memcpy(&cur, map + ptr, 8);
    cur = (cur + 1) % rows0;
    memcpy(map + ptr, &cur, 8);
    double v = 42;
    memcpy(map + data + cur * d * 8, &v, 8);
    msync(map, (size_t)st.st_size, MS_ASYNC);
    munmap(map, (size_t)st.st_size);
    return close(fd) == 0 ? 0 : 1;
}
