// zylcached: the caching daemon.  It accepts update values over UNIX and
// TCP stream sockets, keeps them in memory, writes them in batches from
// writer threads, and journals them so that a crash loses nothing that was
// acknowledged.  This file holds main, the options, the pid file, start-up,
// signals and shutdown; the other units of daemon/ hold the rest: cache.cpp
// (entries, write queue, writer and flush threads), commands.cpp (requests),
// journal.cpp, net.cpp (sockets, connections, replies) and writer.cpp (the
// write processes).
//
// Threads, locks and queues:
//
//   signal thread (sigwait; INT TERM USR1 USR2 are blocked everywhere else)
//     | state = STOPPING, wakes flush_cond + queue_cond, makes stop_fd readable
//     v
//   main thread: options, pid file, sockets, [fork], journal replay, then
//   the listener ---- poll(listen fds + stop_fd, 1 s) ---- accept
//     |  one detached thread per connection (counted under
//     |  connection_threads_lock; the listener waits for the count to reach 0)
//     v
//   connection thread: poll(fd + stop_fd, 0.5 s) -> read -> next_cmd ->
//     handle_request -> handlers        [cache_lock] tree, entries, queue
//        UPDATE appends values -------> entry->values --(due)--> write queue
//          (the UPDATE lines of one read share one hold of cache_lock)
//        UPDATE/FORGET journal_write -> [journal_lock] journal buffer
//        FLUSH queues at the head, waits on flushed_cond [cache_lock]
//     -> flush_output: journal_sync (write(2) of the buffer; with
//        --journal-sync also fdatasync, one thread syncing for all that
//        wait, outside journal_lock), then send replies
//
//   write queue (head written first) --queue_cond--> writer threads (-t, 4):
//     take the head entry, move its values out, mark it in_write, unlock,
//     hand them to the thread's write process (no lock held), lock when it
//     answers, journal "written", broadcast flushed_cond; an entry in_write is
//     never handed to a second writer: queueing it is deferred to the end
//     of its write.
//
//   write processes (one per writer thread, spawned as the thread starts,
//     after the journal replay; daemon/writer.cpp): zyl_update_r for each
//     job in the order received (with --journal-sync each file fdatasync'ed
//     before its answer), status and message back; a separate address space
//     each, so that the writes' file mappings do not serialise.
//
//   flush thread: every -f seconds queue the entries due (-w) and drop the
//     idle ones [cache_lock], then journal_rotate [journal_lock]; at
//     shutdown the final pass, then state = SHUTDOWN, which ends the writers.
//
//   Lock order: cache_lock -> journal_lock -> stats_lock (checked in debug
//   builds by ranked_mutex, daemon/daemon.h).  connection_threads_lock is
//   never held together with them.
#include "daemon/daemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "core/numbers.h"
#include "zyl.h"

namespace zyl::daemon {

int config_write_interval = 300;
int config_write_jitter = 0;
int config_flush_interval = 3600;
int config_queue_threads = 4;
std::atomic<int> config_flush_at_shutdown{0};
std::string config_pid_file = ZYL_DAEMON_PID_FILE;  // <runstatedir>/zylcached.pid (CMake)
bool config_pid_file_given = false;                 // -p: its missing directories are made
std::string config_base_dir;
bool config_write_base_only = false;
std::string journal_dir;
bool stay_foreground = false;
uid_t daemon_uid = 0;
std::atomic<int> state{STATE_RUNNING};

namespace {

std::atomic<bool> log_opened{false};
sigset_t handled_signals;
std::thread signal_thread;
std::atomic<bool> signal_thread_stop{false};

void print_usage() {
    std::printf(
        "ZYLCacheD %s\n"
        "\n"
        "Usage: zylcached [options]\n"
        "\n"
        "Valid options are:\n"
        "  -l <address>  Socket address to listen to.\n"
        "  -P <perms>    Sets the permissions to assign to all following sockets\n"
        "  -w <seconds>  Interval in which to write data.\n"
        "  -z <delay>    Delay writes up to <delay> seconds to spread load\n"
        "  -t <threads>  Number of write threads.\n"
        "  -f <seconds>  Interval in which to flush dead data.\n"
        "  -p <file>     Location of the PID-file.\n"
        "  -b <dir>      Base directory to change to.\n"
        "  -B            Restrict file access to paths within -b <dir>\n"
        "  -g            Do not fork and run in the foreground.\n"
        "  -j <dir>      Directory in which to create the journal files.\n"
        "  -F            Always flush all updates at shutdown\n"
        "  -s <id|name>  Group owner of all following UNIX sockets\n"
        "                (the socket will also have read/write permissions for that group)\n"
        "  -m <mode>     File permissions (octal) of all following UNIX sockets\n"
        "  --write-timeout <seconds>\n"
        "                Kill a write process silent for longer than <seconds>.\n"
        "  --journal-sync  Sync the journal before acknowledging values, and each\n"
        "                file before its journal entries go: a crash of the machine\n"
        "                then loses nothing acknowledged (without it, a crash of the\n"
        "                daemon loses nothing, one of the machine the last seconds).\n"
        "  -V, --version Print the version and exit.\n"
        "  -h, --help    Print this help and exit.\n"
        "\n"
        "For more information and a detailed description of all options please refer\n"
        "to the zylcached(1) manual page.\n",
        daemon_version);
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// -b: the base directory, created if missing; it must be given as its
// canonical absolute path.
int option_base_dir(const char *arg) {
    std::string given = arg;
    if (zyl_mkdir_p(arg, 0777) != 0) {
        std::fprintf(stderr, "Failed to create base directory '%s': %s\n", arg,
                     zyl_strerror(errno));
        return 3;
    }
    char real[PATH_MAX];
    if (realpath(arg, real) == nullptr) {
        std::fprintf(stderr, "Failed to canonicalize the base directory '%s': %s\n", arg,
                     zyl_strerror(errno));
        return 5;
    }
    given = strip_trailing_slashes(given);
    if (given.empty()) {
        std::fprintf(stderr, "Invalid base directory: %s\n", arg);
        return 4;
    }
    std::string canonical = strip_trailing_slashes(real);
    if (given.compare(0, 1024, canonical, 0, 1024) != 0) {
        std::fprintf(stderr,
                     "Base directory (-b) resolved via file system links!\n"
                     "Please consult zylcached '-b' documentation!\n"
                     "Consider specifying the real directory (%s)\n",
                     canonical.c_str());
        return 5;
    }
    config_base_dir = canonical;
    return 0;
}

// -j: the journal directory, created first so that it can be canonicalised.
int option_journal_dir(const char *arg) {
    if (zyl_mkdir_p(arg, 0777) != 0) {
        std::fprintf(stderr, "Failed to create journal directory '%s': %s\n", arg,
                     zyl_strerror(errno));
        return 6;
    }
    char real[PATH_MAX];
    if (realpath(arg, real) == nullptr) {
        std::fprintf(stderr, "Failed to canonicalize the journal directory '%s': %s\n", arg,
                     zyl_strerror(errno));
        return 6;
    }
    if (access(real, R_OK | W_OK | X_OK) != 0) {
        std::fprintf(stderr, "Must specify a writable directory with -j! (%s)\n",
                     errno != 0 ? zyl_strerror(errno) : "");
        return 6;
    }
    journal_dir = real;
    return 0;
}

std::vector<std::string> split_permissions(const char *arg) {
    std::vector<std::string> words;
    std::string word;
    for (const char *p = arg;; ++p) {
        if (*p == '\0' || *p == ',' || *p == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return words;
}

// The option scanner's letters; a letter followed by ':' takes an argument.
constexpr const char option_letters[] = "gl:s:m:P:f:w:z:t:Bb:p:Fj:h?";

// A span of time an option takes: whole seconds or a duration ("5m", "1h"),
// from 1 to max; 0 for anything else (trailing text, a sign, a fraction, an
// overflow), which each option refuses with its own message.
long option_seconds(const char *arg, long max) {
    const std::optional<uint64_t> v = zyl::parse_span(arg);
    if (!v || *v < 1 || *v > static_cast<uint64_t>(max)) return 0;
    return static_cast<long>(*v);
}

// Stand-ins the scanner reads in place of a whole word (see below).
char help_letter[] = "-h";
char invalid_letter[] = "-?";

// Options spelt as whole words, taken out of argv before the option
// scanner sees it (which would read them letter by letter):
// --write-timeout SECONDS (or =SECONDS), how long a write process may stay
// silent before it is killed; --help, which acts as -h where it stands;
// --version and -V, which print the version and end with status 0; and
// any other word starting with "--", which is named on standard error and
// then acts as -? (usage, result 1).  The arguments of the scanner's own
// options are passed through as they are, whatever they look like.
int take_long_options(int *argc, char **argv) {
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            while (i < *argc) argv[out++] = argv[i++];
            break;
        }
        if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
            std::printf("ZYLCacheD %s\n", daemon_version);
            return -1;
        }
        if (arg[0] == '-' && arg[1] != '-' && arg[1] != '\0') {
            // Letters; one that takes an argument ends the word, and takes
            // the next word too when it is the last letter.
            argv[out++] = argv[i];
            for (const char *p = arg + 1; *p != '\0'; ++p) {
                const char *spec = *p != ':' ? std::strchr(option_letters, *p) : nullptr;
                if (spec == nullptr || spec[1] != ':') continue;
                if (p[1] == '\0' && i + 1 < *argc) argv[out++] = argv[++i];
                break;
            }
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) {
            argv[out++] = help_letter;
            continue;
        }
        if (std::strcmp(arg, "--journal-sync") == 0) {
            config_journal_sync = true;
            continue;
        }
        const char *value = nullptr;
        if (std::strcmp(arg, "--write-timeout") == 0) {
            if (i + 1 >= *argc) {
                std::fprintf(stderr, "Missing seconds after --write-timeout\n");
                return 1;
            }
            value = argv[++i];
        } else if (std::strncmp(arg, "--write-timeout=", 16) == 0) {
            value = arg + 16;
        } else if (std::strncmp(arg, "--", 2) == 0) {
            std::fprintf(stderr, "zylcached: unknown option '%s'\n", arg);
            argv[out++] = invalid_letter;
            continue;
        } else {
            argv[out++] = argv[i];
            continue;
        }
        const long v = option_seconds(value, 86400);
        if (v == 0) {
            std::fprintf(stderr, "Invalid write timeout: --write-timeout %s\n", value);
            return 1;
        }
        config_write_timeout = static_cast<int>(v);
    }
    argv[out] = nullptr;
    *argc = out;
    return 0;
}

int read_options(int argc, char **argv) {
    int result = 0;
    bool have_permissions = false;
    std::vector<std::string> permissions;
    gid_t socket_group = static_cast<gid_t>(-1);
    mode_t socket_mode = static_cast<mode_t>(-1);
    // Printed once, however many options ask for it.
    bool usage_printed = false;
    const auto usage_once = [&usage_printed] {
        if (!usage_printed) print_usage();
        usage_printed = true;
    };
    int option;
    while ((option = getopt(argc, argv, option_letters)) != -1) {
        switch (option) {
            case 'g':
                stay_foreground = true;
                break;
            case 'l': {
                listen_socket ls;
                try {
                    ls.addr = std::string(optarg).substr(0, max_address_len);
                } catch (const std::bad_alloc &) {
                    std::fprintf(stderr, "read_options: malloc failed.\n");
                    return 2;
                }
                if (have_permissions) {
                    for (const auto &w : permissions) {
                        if (socket_permission_add(ls, w.c_str()) != 0) {
                            std::fprintf(stderr,
                                         "read_options: Adding permission \"%s\" to socket "
                                         "failed. Most likely, this permission doesn't exist. "
                                         "Check your command line.\n",
                                         w.c_str());
                            result = 4;
                        }
                    }
                } else {
                    ls.permissions = (1u << command_count()) - 1;
                }
                ls.socket_group = socket_group;
                ls.socket_mode = socket_mode;
                try {
                    config_listen_address_list.push_back(std::move(ls));
                } catch (const std::bad_alloc &) {
                    std::fprintf(stderr, "read_options: zyl_add_ptr failed.\n");
                    return 2;
                }
                break;
            }
            case 's': {
                char *end;
                long id = std::strtol(optarg, &end, 10);
                struct group *grp =
                    (end != optarg && id > 0) ? getgrgid(static_cast<gid_t>(id)) : getgrnam(optarg);
                if (grp == nullptr) {
                    std::fprintf(stderr, "read_options: couldn't map \"%s\" to a group, Sorry\n",
                                 optarg);
                    return 5;
                }
                socket_group = grp->gr_gid;
                break;
            }
            case 'm': {
                char *end;
                errno = 0;
                long mode = std::strtol(optarg, &end, 8);
                if (end == optarg || *end != '\0' || errno != 0 || mode < 0 || mode > 07777) {
                    std::fprintf(stderr, "read_options: Invalid file mode \"%s\".\n", optarg);
                    return 5;
                }
                socket_mode = static_cast<mode_t>(mode);
                break;
            }
            case 'P':
                permissions = split_permissions(optarg);
                have_permissions = true;
                break;
            case 'f': {
                const long v = option_seconds(optarg, INT_MAX);
                if (v == 0) {
                    std::fprintf(stderr, "Invalid flush interval: %s\n", optarg);
                    result = 3;
                } else {
                    config_flush_interval = static_cast<int>(v);
                }
                break;
            }
            case 'w': {
                const long v = option_seconds(optarg, INT_MAX);
                if (v == 0) {
                    std::fprintf(stderr, "Invalid write interval: %s\n", optarg);
                    result = 2;
                } else {
                    config_write_interval = static_cast<int>(v);
                }
                break;
            }
            case 'z': {
                const long v = option_seconds(optarg, INT_MAX / 4);
                if (v == 0) {
                    std::fprintf(stderr, "Invalid write jitter: -z %s\n", optarg);
                    result = 2;
                } else {
                    config_write_jitter = static_cast<int>(v);
                }
                break;
            }
            case 't': {
                long v = std::strtol(optarg, nullptr, 10);
                if (v < 1 || v > 4096) {
                    std::fprintf(stderr, "Invalid thread count: -t %s\n", optarg);
                    return 1;
                }
                config_queue_threads = static_cast<int>(v);
                break;
            }
            case 'p':
                try {
                    config_pid_file = optarg;
                    config_pid_file_given = true;
                } catch (const std::bad_alloc &) {
                    std::fprintf(stderr, "read_options: strdup failed.\n");
                    return 3;
                }
                break;
            case 'b': {
                int status = option_base_dir(optarg);
                if (status != 0) return status;
                break;
            }
            case 'B':
                config_write_base_only = true;
                break;
            case 'j': {
                int status = option_journal_dir(optarg);
                if (status != 0) return status;
                break;
            }
            case 'F':
                config_flush_at_shutdown.store(1);
                break;
            case 'h':
                usage_once();
                result = -1;
                break;
            default:  // the scanner has named the letter on standard error
                usage_once();
                result = 1;
                break;
        }
    }
    if (config_flush_interval < 2 * config_write_interval) {
        std::fprintf(stderr,
                     "WARNING: flush interval (-f) should be at least 2x write interval (-w) !\n");
    }
    if (config_write_jitter > config_write_interval) {
        std::fprintf(stderr,
                     "WARNING: write delay (-z) should NOT be larger than write interval (-w) !\n");
    }
    if (config_write_base_only && config_base_dir.empty()) {
        std::fprintf(stderr,
                     "WARNING: -B does not make sense without -b!\n"
                     "  Consult the zylcached documentation\n");
    }
    if (config_journal_sync && journal_dir.empty()) {
        std::fprintf(stderr,
                     "WARNING: --journal-sync without -j syncs the files only: values not yet "
                     "written are lost in any crash!\n");
    }
    if (journal_dir.empty()) config_flush_at_shutdown.store(1);
    return result;
}

// ---------------------------------------------------------------------------
// Pid file.

int open_pidfile(const char *action, int oflag) {
    std::string dir = config_pid_file;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    // The default path's directory belongs to the system: a daemon started
    // without -p creates nothing there.
    if (config_pid_file_given && zyl_mkdir_p(dir.c_str(), 0777) != 0) {
        std::fprintf(stderr, "Failed to create pidfile directory '%s': %s\n", dir.c_str(),
                     zyl_strerror(errno));
        return -1;
    }
    int fd = ::open(config_pid_file.c_str(), oflag | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "zylcached: can't %s pid file '%s' (%s)\n", action,
                     config_pid_file.c_str(), zyl_strerror(errno));
    }
    return fd;
}

// An existing pid file: reused when its daemon is gone, else start-up fails.
int check_pidfile() {
    int fd = open_pidfile("open", O_RDWR);
    if (fd < 0) return -1;
    char buf[17] = {0};
    ssize_t n;
    do {
        n = ::read(fd, buf, 16);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        ::close(fd);
        return -1;
    }
    long pid = std::strtol(buf, nullptr, 10);
    if (pid <= 0 || pid > INT_MAX) {
        ::close(fd);
        return -1;
    }
    // Only a process that is gone makes the file stale; one we may not
    // signal (EPERM) still exists.
    if (pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
        if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) {
            std::fprintf(stderr, "FATAL: Faild to truncate stale PID file. (pid %d)\n",
                         static_cast<int>(pid));
            ::close(fd);
            return -1;
        }
        std::fprintf(stderr,
                     "zylcached: removed stale PID file (no zylcached on pid %d)\n"
                     "zylcached: starting normally.\n",
                     static_cast<int>(pid));
        return fd;
    }
    std::fprintf(stderr, "FATAL: Another zylcached daemon is running?? (pid %d)\n",
                 static_cast<int>(pid));
    ::close(fd);
    return -1;
}

int write_pidfile(int fd) {
    FILE *fh = fdopen(fd, "w");
    if (fh == nullptr) {
        log_msg(LOG_ERR, "write_pidfile: fdopen() failed.");
        ::close(fd);
        return -1;
    }
    std::fprintf(fh, "%i\n", static_cast<int>(getpid()));
    if (std::fclose(fh) != 0) {
        log_msg(LOG_ERR, "write_pidfile: cannot write %s: %s", config_pid_file.c_str(),
                zyl_strerror(errno));
        return -1;
    }
    return 0;
}

void remove_pidfile() {
    if (::unlink(config_pid_file.c_str()) != 0 && errno != ENOENT) {
        log_msg(LOG_ERR, "cannot remove pid file %s: %s", config_pid_file.c_str(),
                zyl_strerror(errno));
    }
}

// ---------------------------------------------------------------------------
// Signals: handled by one thread with sigwait, so logging and waking run
// as ordinary code; every other thread has them blocked.

void signal_thread_main() {
    for (;;) {
        int sig = 0;
        if (sigwait(&handled_signals, &sig) != 0) continue;
        if (signal_thread_stop.load()) return;
        const char *name = "INT";
        switch (sig) {
            case SIGTERM:
                name = "TERM";
                break;
            case SIGUSR1:
                name = "USR1";
                config_flush_at_shutdown.store(1);
                break;
            case SIGUSR2:
                name = "USR2";
                config_flush_at_shutdown.store(0);
                break;
            default:
                break;
        }
        log_msg(LOG_NOTICE, "caught SIG%s", name);
        int running = STATE_RUNNING;
        state.compare_exchange_strong(running, STATE_STOPPING);
        wake_all_threads();
        wake_pollers();
    }
}

bool install_signal_handling() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    sigemptyset(&handled_signals);
    sigaddset(&handled_signals, SIGINT);
    sigaddset(&handled_signals, SIGTERM);
    sigaddset(&handled_signals, SIGUSR1);
    sigaddset(&handled_signals, SIGUSR2);
    // Blocked before any thread exists, so every thread inherits the mask.
    if (pthread_sigmask(SIG_BLOCK, &handled_signals, nullptr) != 0) return false;
    if (!stop_pipe_init()) return false;
    try {
        signal_thread = std::thread(signal_thread_main);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

void stop_signal_thread() {
    if (!signal_thread.joinable()) return;
    signal_thread_stop.store(true);
    pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
}

// ---------------------------------------------------------------------------

int daemonize() {
    daemon_uid = geteuid();
    int pid_fd = open_pidfile("create", O_CREAT | O_EXCL | O_WRONLY);
    if (pid_fd < 0) pid_fd = check_pidfile();
    if (pid_fd < 0) return -1;
    // Before any socket is touched, so that a refused daemon leaves the
    // running one's sockets alone.
    if (!lock_journal_dir()) {
        ::close(pid_fd);
        remove_pidfile();
        return -1;
    }

    // Sockets passed by a service manager stand in for the default one.
    const size_t activated = adopt_activated_sockets();
    if (config_listen_address_list.empty() && activated == 0) {
        listen_socket ls;
        ls.addr = default_listen_address;
        ls.permissions = (1u << command_count()) - 1;
        config_listen_address_list.push_back(std::move(ls));
    }
    bool in_use = false;
    for (const auto &ls : config_listen_address_list) {
        if (open_listen_socket(ls) == LISTEN_IN_USE) {
            in_use = true;
            break;
        }
    }
    config_listen_address_list.clear();
    if (in_use) {
        ::close(pid_fd);
        close_listen_sockets();
        remove_pidfile();
        return -1;
    }
    if (listen_socket_count() == 0) {
        std::fprintf(stderr, "zylcached: FATAL: cannot open any listen sockets\n");
        ::close(pid_fd);
        remove_pidfile();
        return -1;
    }

    if (!stay_foreground) {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child < 0) {
            std::fprintf(stderr, "daemonize: fork(2) failed.\n");
            ::close(pid_fd);
            close_listen_sockets();
            remove_pidfile();
            return -1;
        }
        if (child > 0) _exit(0);
        setsid();
        ::close(0);
        ::close(1);
        ::close(2);
        int fd = ::open("/dev/null", O_RDWR);
        if (fd != 0 || dup(0) != 1 || dup(0) != 2) log_msg(LOG_ERR, "faild to run dup.\n");
    }

    const char *dir = config_base_dir.empty() ? "/tmp" : config_base_dir.c_str();
    if (chdir(dir) != 0) {
        std::fprintf(stderr, "daemonize: chdir (%s) failed.\n", dir);
        ::close(pid_fd);
        close_listen_sockets();
        remove_pidfile();
        return -1;
    }

    if (!install_signal_handling()) {
        std::fprintf(stderr, "daemonize: cannot install the signal handling.\n");
        ::close(pid_fd);
        close_listen_sockets();
        remove_pidfile();
        return -1;
    }
    openlog("zylcached", LOG_PID, LOG_DAEMON);
    log_opened.store(true);
    log_msg(LOG_INFO, "starting up");
    warn_unrestricted_tcp_listeners();

    if (!cache_init()) {
        log_msg(LOG_ERR, "daemonize: g_tree_new failed.");
        ::close(pid_fd);
        close_listen_sockets();
        remove_pidfile();
        return -1;
    }
    if (write_pidfile(pid_fd) != 0) {
        close_listen_sockets();
        remove_pidfile();
        return -1;
    }
    return 0;
}

}  // namespace

// The journal directory's lock is an flock on a file that journal replay
// never takes (its name does not begin with "zyl.journal").  Its descriptor
// is never closed: flock locks belong to the open file description, so the
// lock survives the fork into the background (the parent's exit closes only
// its copy) and write processes closing their inherited copies, and ends
// only with the daemon.  The file stays; a daemon that is gone holds nothing.
bool lock_journal_dir() {
    if (journal_dir.empty()) return true;
    char path[PATH_MAX + 32];
    int len = std::snprintf(path, sizeof path, "%s/zylcached.lock", journal_dir.c_str());
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        std::fprintf(stderr, "zylcached: journal directory name too long: %s\n",
                     journal_dir.c_str());
        return false;
    }
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "zylcached: cannot open %s: %s\n", path, zyl_strerror(errno));
        return false;
    }
    // A daemon killed a moment ago may leave the lock to a child caught
    // between its spawn and its exec for a little while: the lock is tried
    // for two seconds before another daemon is taken to hold it.
    int status;
    const int64_t give_up = monotonic_ms() + 2000;
    for (;;) {
        status = flock(fd, LOCK_EX | LOCK_NB);
        if (status == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || monotonic_ms() >= give_up) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    if (status != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            std::fprintf(stderr, "zylcached: another daemon uses the journal directory %s\n",
                         journal_dir.c_str());
        } else {
            std::fprintf(stderr, "zylcached: cannot lock %s: %s\n", path, zyl_strerror(err));
        }
        return false;
    }
    return true;  // fd stays open for the daemon's life
}

namespace {

void shutdown_daemon() {
    stop_flush_thread();
    stop_writer_threads();
    bool all_written = cache_final_flush();
    if (all_written) log_msg(LOG_INFO, "clean shutdown; all ZYLs flushed");
    cache_destroy();
    journal_done(all_written);
    log_msg(LOG_INFO, "goodbye");
    stop_signal_thread();
    log_opened.store(false);
    closelog();
    remove_pidfile();
}

}  // namespace

void log_msg(int priority, const char *fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = std::strlen(buf);
    while (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';
    if (log_opened.load()) syslog(priority, "%s", buf);
    if (stay_foreground) std::fprintf(stderr, "%s\n", buf);
}

}  // namespace zyl::daemon

int main(int argc, char **argv) {
    using namespace zyl::daemon;
    if (is_write_process_mode(argc, argv)) return run_write_process(argc, argv);
    int result = take_long_options(&argc, argv);
    if (result == 0) result = read_options(argc, argv);
    if (result != 0) return result < 0 ? 0 : result;
    if (daemonize() != 0) {
        std::fprintf(stderr, "zylcached: daemonize failed, exiting.\n");
        return 1;
    }
    journal_init();

    int status = 0;
    if (!start_writer_threads() || !start_flush_thread()) {
        status = 1;
        close_listen_sockets();
    } else {
        listen_thread_main();
    }
    // The listener also ends on its own failures: stop as after a signal.
    int running = STATE_RUNNING;
    if (state.compare_exchange_strong(running, STATE_STOPPING)) {
        wake_all_threads();
        wake_pollers();
    }
    shutdown_daemon();
    return status;
}
