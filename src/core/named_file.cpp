// Named inputs and outputs: an input is opened without waiting and must be
// a regular file; an output is replaced through a temporary file only when
// it is (or will be) a regular file, and written into directly when it is
// a stream.  Links are followed by hand, one at a time, because the kernel
// gives no name for the file a chain ends in when that file does not exist
// yet, and a temporary file must be made beside the final file, not beside
// the link, for the rename to replace that file.
#include "core/named_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zyl.h"

namespace zyl {

namespace {

// As the kernel's limit on links in one path.
constexpr int max_link_hops = 40;

bool fail_open(const char *name, int err) {
    if (err < 0) {
        zyl_set_error("'%s' leads through a link that another user made in a shared directory",
                      name);
    } else {
        zyl_set_error("opening '%s': %s", name, zyl_strerror(err));
    }
    return false;
}

// Clears O_NONBLOCK, so that reads and writes wait as usual; false with
// the message set.
bool clear_nonblock(int fd, const char *name) {
    const int flags = sys.fcntl_int(fd, F_GETFL, 0);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) && sys.fcntl_int(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        zyl_set_error("fcntl '%s': %s", name, zyl_strerror(errno));
        return false;
    }
    return true;
}

// The descriptor a name such as /dev/fd/1 or /proc/self/fd/1 stands for in
// this process, or -1.  /dev/stdout and friends are links to one.
int descriptor_number(const std::string &path) {
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string &prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), own}) {
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
        long n = 0;
        for (size_t i = prefix.size(); i < path.size(); ++i) {
            if (path[i] < '0' || path[i] > '9' || n > 1000000000) return -1;
            n = n * 10 + (path[i] - '0');
        }
        return static_cast<int>(n);
    }
    return -1;
}

// The text of the link at path; false with errno set.
bool read_link(const std::string &path, std::string *target) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            *target = std::move(buf);
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

// Where the chain of links starting at name ends: the first name in it
// that is not a link (and may not exist), or with stop_at_descriptor the
// first that names one of this process's descriptors.
struct link_end {
    std::string path;
    bool exists = false;  // path names a file
    int descriptor = -1;
};

// Returned by follow_links for a link it does not follow (not an errno).
constexpr int foreign_link = -1;

// A link in a sticky directory that anyone may write to (/tmp) is followed
// only when it is the caller's own or the directory owner's: anyone could
// have put it there to make a privileged writer replace a file of its
// choice.  The kernel can enforce the same (fs.protected_symlinks), but
// it is not always on, and links are followed here by hand.
bool trusted_link(const std::string &link, const struct stat &st) {
    const size_t slash = link.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : link.substr(0, slash);
    struct stat d;
    if (::stat(dir.c_str(), &d) != 0) return false;
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared || st.st_uid == ::geteuid() || st.st_uid == d.st_uid;
}

// 0, foreign_link, or the error number that stopped the walk.
int follow_links(const char *name, bool stop_at_descriptor, link_end *end) {
    std::string p = name;
    for (int hops = 0; hops <= max_link_hops; ++hops) {
        if (stop_at_descriptor && (end->descriptor = descriptor_number(p)) >= 0) {
            end->path = p;
            return 0;
        }
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            end->path = p;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            end->path = p;
            end->exists = true;
            return 0;
        }
        if (!trusted_link(p, st)) return foreign_link;
        std::string target;
        if (!read_link(p, &target)) return errno;
        if (target.empty()) return ENOENT;
        // A relative link is read from the directory that holds it.
        const size_t slash = p.rfind('/');
        if (target[0] == '/' || slash == std::string::npos) {
            p = std::move(target);
        } else {
            p = p.substr(0, slash + 1) + target;
        }
    }
    return ELOOP;
}

// The kernel followed the links first (with its protection of links in
// shared directories); a chain that reads differently afterwards is
// refused rather than followed.
bool changed(const char *name) {
    zyl_set_error("'%s' changed while it was looked at", name);
    return false;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

unique_fd open_regular(const char *name, int flags, mode_t mode, struct stat *st) {
    // O_NONBLOCK: the open of a FIFO returns at once instead of waiting
    // for a writer, and the descriptor can then be looked at.
    unique_fd fd(sys.open(name, flags | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        fail_open(name, errno);
        return fd;
    }
    struct stat own;
    struct stat *s = st != nullptr ? st : &own;
    if (sys.fstat(fd.get(), s) != 0) {
        zyl_set_error("fstat '%s': %s", name, zyl_strerror(errno));
        return unique_fd();
    }
    if (!S_ISREG(s->st_mode)) {
        zyl_set_error("'%s' is not a regular file", name);
        return unique_fd();
    }
    if (!clear_nonblock(fd.get(), name)) return unique_fd();
    return fd;
}

unique_fd open_document(const char *name) {
    // Read in order and never mapped: a pipe serves as well as a file, and
    // its open waits for the writer as a shell's "<" does.
    unique_fd fd(sys.open(name, O_RDONLY | O_CLOEXEC, 0));
    if (!fd) {
        fail_open(name, errno);
        return fd;
    }
    struct stat st;
    if (sys.fstat(fd.get(), &st) != 0) {
        zyl_set_error("fstat '%s': %s", name, zyl_strerror(errno));
        return unique_fd();
    }
    if (S_ISDIR(st.st_mode)) {
        zyl_set_error("'%s' is a directory", name);
        return unique_fd();
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        zyl_set_error("'%s' is not a regular file", name);
        return unique_fd();
    }
    return fd;
}

bool output_target::open(const char *name, output_kind what, const char *temp_kind) {
    name_ = name;
    file_.clear();
    direct_ = false;
    stream_.reset();
    temp_.remove();
    const auto start_file = [&](std::string path) {
        file_ = std::move(path);
        return temp_.create(file_, temp_kind, name);
    };
    struct stat st;
    if (::stat(name, &st) != 0) {
        if (errno != ENOENT) return fail_open(name, errno);
        // Nothing there, or a link that leads nowhere yet: the file the
        // chain ends in is created.
        link_end end;
        if (const int err = follow_links(name, false, &end)) return fail_open(name, err);
        // The kernel found nothing at the end of the chain: a chain that
        // leads to a file now was changed meanwhile, and is not trusted.
        if (end.exists) return changed(name);
        return start_file(end.path);
    }
    if (S_ISDIR(st.st_mode)) {
        zyl_set_error("'%s' is a directory", name);
        return false;
    }
    const bool stream = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (what == output_kind::document && (stream || S_ISREG(st.st_mode))) {
        // /dev/stdout and the like: written at the descriptor's own offset,
        // as the shell's redirection made it (so ">>" appends).
        link_end end;
        const int err = follow_links(name, true, &end);
        if (err == foreign_link) return fail_open(name, err);
        if (err == 0 && end.descriptor >= 0) {
            stream_ = unique_fd(sys.fcntl_int(end.descriptor, F_DUPFD_CLOEXEC, 0));
            if (!stream_) return fail_open(name, errno);
            direct_ = true;
            return true;
        }
    }
    if (S_ISREG(st.st_mode)) {
        link_end end;
        if (const int err = follow_links(name, false, &end)) return fail_open(name, err);
        struct stat last;
        if (::lstat(end.path.c_str(), &last) != 0 || !same_file(last, st)) {
            // Replaced between the looks, or a file that has no name any
            // more (a link in /proc to a deleted file).
            return changed(name);
        }
        return start_file(end.path);
    }
    if (what == output_kind::database || !stream) {
        zyl_set_error("'%s' is not a regular file", name);
        return false;
    }
    return open_stream(st);
}

bool output_target::open_stream(const struct stat &st) {
    const char *name = name_.c_str();
    unique_fd fd;
    if (S_ISSOCK(st.st_mode)) {
        // A socket cannot be opened, only connected to.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (name_.size() >= sizeof addr.sun_path) return fail_open(name, ENAMETOOLONG);
        std::memcpy(addr.sun_path, name, name_.size());
        fd = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int rc = -1;
        if (fd) {
            // Interrupted, the connection goes on: asked again, it is made.
            do {
                rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
            } while (rc != 0 && (errno == EINTR || errno == EALREADY));
            if (rc != 0 && errno == EISCONN) rc = 0;
        }
        if (rc != 0) return fail_open(name, errno);
    } else {
        const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
        // Without waiting first: a device such as a serial line may block
        // its open, and a FIFO answers ENXIO while nobody reads it.
        fd = unique_fd(sys.open(name, flags | O_NONBLOCK, 0));
        if (!fd && errno == ENXIO && S_ISFIFO(st.st_mode)) {
            // A FIFO is written for a reader that is about to come, as a
            // shell's redirection into it waits for one.
            do {
                fd = unique_fd(sys.open(name, flags, 0));
            } while (!fd && errno == EINTR);
        }
        if (!fd) return fail_open(name, errno);
        struct stat now;
        if (sys.fstat(fd.get(), &now) != 0) {
            zyl_set_error("fstat '%s': %s", name, zyl_strerror(errno));
            return false;
        }
        if (!same_file(now, st)) return changed(name);
        if (!clear_nonblock(fd.get(), name)) return false;
    }
    stream_ = std::move(fd);
    direct_ = true;
    return true;
}

bool output_target::commit(bool no_overwrite, bool sync) {
    if (direct_) {
        if (stream_.close() != 0) {
            zyl_set_error("writing '%s': %s", name_.c_str(), zyl_strerror(errno));
            return false;
        }
        return true;
    }
    return temp_.install(file_.c_str(), no_overwrite, sync, name_.c_str());
}

}  // namespace zyl
