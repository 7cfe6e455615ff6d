// libFuzzer target for restore, the reader of the XML form.  Each input is
// written as a document into a private scratch directory and restored
// twice, plainly and with --range-check.  Besides the sanitizers it checks
// what restore promises: a refusal has its message and leaves no file
// behind, --range-check succeeds wherever the plain restore does, and a
// restored file dumps to a document that restores to the same file and
// dumps to the same document again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_dir.h"
#include "zyl.h"

namespace {

std::string scratch;  // the private directory

void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "zyl_restore_fuzz: %s\n", what);
    zyl::fuzz::remove_scratch();  // a trap skips the exit handlers
    __builtin_trap();
}

std::string path(const char *name) { return scratch + "/" + name; }

bool write_file(const std::string &name, const uint8_t *data, size_t size) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

std::string read_file(const std::string &name) {
    std::string out;
    check(zyl::fuzz::read_whole_file(name, &out), "cannot read back a file restore or dump wrote");
    return out;
}

bool exists(const std::string &name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// The names in the scratch directory.
std::set<std::string> listing() {
    std::set<std::string> names;
    DIR *d = opendir(scratch.c_str());
    check(d != nullptr, "cannot list the scratch directory");
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

// Runs zyltool's restore with the given arguments; 0 or -1.
int restore(std::vector<std::string> args) {
    args.insert(args.begin(), "restore");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    zyl_clear_error();
    const int rc = zyl_restore(static_cast<int>(args.size()), argv.data());
    check(rc == 0 || rc == -1, "restore returned neither 0 nor -1");
    if (rc == 0) {
        check(!zyl_test_error(), "restore succeeded with a message set");
    } else {
        check(zyl_test_error() && zyl_get_error()[0] != '\0', "restore failed without a message");
    }
    return rc;
}

void dump(const std::string &file, const std::string &xml) {
    std::string a0 = "dump", a1 = file, a2 = xml;
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    zyl_clear_error();
    const int rc = zyl_dump(3, argv);
    if (rc != 0) std::fprintf(stderr, "zyl_restore_fuzz: dump: %s\n", zyl_get_error());
    check(rc == 0, "a restored file cannot be dumped");
}

// Whether the dump writes the text of every reading back exactly: it writes
// DEL and the control characters (which no reading holds, and which reach
// a document only by a character reference or DEL itself) as '?'.
bool dump_keeps_text(const uint8_t *data, size_t size) {
    return std::memchr(data, 0x7f, size) == nullptr &&
           std::string_view(reinterpret_cast<const char *>(data), size).find("&#") ==
               std::string_view::npos;
}

// The document with a comment put before its first element (after an XML
// declaration) so that one of its bytes, chosen by a hash of the document,
// starts the reader's second chunk.  False for documents where a comment
// there could change the message (text before the first markup).
bool pad_document(const uint8_t *data, size_t size, std::string &padded) {
    constexpr size_t chunk = 64 * 1024;  // what the reader reads at a time
    const std::string_view doc(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    if (doc.substr(0, 5) == "<?xml") {
        at = doc.find("?>");
        if (at == std::string_view::npos) return false;
        at += 2;
    } else if (doc.empty() || doc[0] != '<') {
        return false;
    }
    if (size + 16 > chunk) return false;
    uint32_t hash = 2166136261u;
    for (char c : doc) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    const size_t border = at + hash % (size - at + 1);
    padded.assign(doc.substr(0, at));
    padded += "<!--";
    padded.append(chunk - border - 7, 'x');
    padded += "-->";
    padded.append(doc.substr(at));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch = zyl::fuzz::make_scratch_dir("zyl-restore-fuzz");
    check(!scratch.empty(), "cannot make the scratch directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in = path("in.xml");
    const std::string out = path("out.zyl");
    check(write_file(in, data, size), "cannot write the document");

    const int rc = restore({in, out});
    const std::string message = rc != 0 ? zyl_get_error() : "";
    if (rc != 0) {
        check(listing() == std::set<std::string>{"in.xml"}, "a failed restore left a file behind");
    } else {
        check(listing() == std::set<std::string>{"in.xml", "out.zyl"},
              "restore left a file beside its output");
    }

    // The same document read across a border of the reader's chunks, over
    // an existing file: the same outcome, and a refusal leaves that file.
    // Its message may name another fault: the parser hands out the text
    // before a malformed token only when a chunk ended inside that text.
    std::string padded;
    if (pad_document(data, size, padded)) {
        const std::string kept = path("kept.zyl");
        const std::string placeholder = "placeholder";
        check(write_file(in, reinterpret_cast<const uint8_t *>(padded.data()), padded.size()) &&
                  write_file(kept, reinterpret_cast<const uint8_t *>(placeholder.data()),
                             placeholder.size()),
              "cannot write the padded document");
        const int rc2 = restore({"--force-overwrite", in, kept});
        if (rc2 != rc) {
            std::fprintf(stderr, "zyl_restore_fuzz: plainly: %s\nacross the border: %s\n",
                         message.c_str(), rc2 != 0 ? zyl_get_error() : "");
            check(false, "a chunk border changes what restore makes of the document");
        }
        check(read_file(kept) == (rc == 0 ? read_file(out) : placeholder),
              "a chunk border changes the output, or a refusal changed the existing file");
        ::unlink(kept.c_str());
        check(write_file(in, data, size), "cannot write the document");
    }
    if (rc != 0) {
        ::unlink(in.c_str());
        return 0;
    }
    zyl_info_t *info = zyl_info_r(out.c_str());
    check(info != nullptr, "the restored file cannot be opened");
    zyl_info_free(info);

    // The range check only turns values into NaN: it refuses nothing more.
    const std::string ranged = path("ranged.zyl");
    check(restore({"--range-check", in, ranged}) == 0, "--range-check refused what restore took");

    // Dump, restore over an existing file, dump again.
    const std::string x2 = path("x2.xml"), out2 = path("out2.zyl"), x3 = path("x3.xml");
    dump(out, x2);
    check(write_file(out2, data, 0), "cannot write the placeholder");
    if (restore({"--force-overwrite", x2, out2}) != 0) {
        std::fprintf(stderr, "zyl_restore_fuzz: %s\n", zyl_get_error());
        check(false, "the dump of a restored file is refused");
    }
    dump(out2, x3);
    check(read_file(x2) == read_file(x3), "restore and dump do not give the same document again");
    if (dump_keeps_text(data, size)) {
        check(read_file(out) == read_file(out2),
              "the dump of a restored file restores differently");
    }

    for (const auto &f : {in, out, ranged, x2, out2, x3}) ::unlink(f.c_str());
    check(!exists(out) && listing().empty(), "the scratch directory is not empty");
    return 0;
}
