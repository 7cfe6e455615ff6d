// The private scratch directory of a fuzz target that works on files:
// PREFIX-PID-XXXXXX in $ZYL_FUZZ_TMPDIR, else in /dev/shm (restore syncs
// its output, a file system in memory makes that cheap), else in /tmp;
// removed at exit.  A process that ends without its exit handlers (a
// time-out, a signal) leaves its directory behind, so each start removes
// the directories of this prefix whose process is gone.
#ifndef ZYL_FUZZ_SCRATCH_DIR_H
#define ZYL_FUZZ_SCRATCH_DIR_H

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zyl::fuzz {

inline std::string &scratch_path() {
    static std::string path;
    return path;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

inline void remove_tree(const std::string &path) {
    if (!path.empty()) nftw(path.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

inline void remove_scratch() { remove_tree(scratch_path()); }

// Makes the directory and returns its canonical path; empty on failure.
inline std::string make_scratch_dir(const char *prefix) {
    const char *tmp = std::getenv("ZYL_FUZZ_TMPDIR");
    struct stat st;
    if (tmp == nullptr) {
        tmp = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    }
    const std::string lead = std::string(prefix) + "-";
    if (DIR *dir = opendir(tmp)) {
        while (struct dirent *e = readdir(dir)) {
            if (std::strncmp(e->d_name, lead.c_str(), lead.size()) != 0) continue;
            char *end;
            const long pid = std::strtol(e->d_name + lead.size(), &end, 10);
            if (end == e->d_name + lead.size() || *end != '-' || pid <= 0) continue;
            if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                remove_tree(std::string(tmp) + "/" + e->d_name);
            }
        }
        closedir(dir);
    }
    std::string tmpl = std::string(tmp) + "/" + lead + std::to_string(getpid()) + "-XXXXXX";
    char real[PATH_MAX];
    if (mkdtemp(tmpl.data()) == nullptr || realpath(tmpl.c_str(), real) == nullptr) return {};
    scratch_path() = real;
    std::atexit(remove_scratch);
    return real;
}

// The whole of a file the target or the code under test wrote; false when
// it cannot be opened.
inline bool read_whole_file(const std::string &name, std::string *out) {
    out->clear();
    FILE *f = std::fopen(name.c_str(), "rbe");
    if (f == nullptr) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    std::fclose(f);
    return true;
}

}  // namespace zyl::fuzz

#endif
