// zyltool's commands on database files: what one-shot mode prints on
// success and on failure, and the readers' refusal of inputs that are not
// regular files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tool/zyltool_test_util.h"

namespace {

using namespace zyl::test;
namespace fs = std::filesystem;

// Adds nothing to the temporary directory: each test makes the files it needs, and a name it has
// not made is sure to be missing.
class ZylToolFiles : public temp_dir_test {};

TEST_F(ZylToolFiles, LastAndFirstPrintTheFailureValueBeforeTheError) {
    const std::string missing = path("missing.zyl");
    // Both commands answer with a time, so on failure they put -1 on standard output in its place.
    // The two streams are captured apart, so the checks show which text goes to which.
    for (const char *word : {"last", "first"}) {
        const run_result r = zyltool({word, missing});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, "-1\n") << word;
        EXPECT_EQ(r.err, "ERROR: opening '" + missing + "': No such file or directory\n") << word;
    }
}

TEST_F(ZylToolFiles, InfoOnMissingFilePrintsOnlyTheError) {
    const std::string missing = path("missing.zyl");
    // Info answers with a list and not a single number, so there is no failure value to print and
    // standard output stays empty.
    const run_result r = zyltool({"info", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: opening '" + missing + "': No such file or directory\n");
}

// Whatever the operation's message, a failure prints nothing else: no
// table, document, size line or list.
TEST_F(ZylToolFiles, FailingOperationsPrintNothingButTheErrorLine) {
    const std::string missing = path("missing.zyl");
    const std::string def = "DEF:a=" + missing + ":x:AVERAGE";
    // Each case fails on a missing input, while the output names given to graph, graphv and
    // restore lie in the existing temporary directory. With "-" graph would send its image to
    // standard output, so that case checks that no image bytes get there either.
    const std::vector<std::vector<std::string>> cases = {
        {"fetch", missing, "AVERAGE"},
        {"xport", "--enumds", def, "XPORT:a:legend"},
        {"graph", path("out.png"), def, "LINE1:a#ff0000", "PRINT:a:AVERAGE:%lf"},
        {"graph", "-", def, "LINE1:a#ff0000"},
        {"graphv", path("out.png"), def, "LINE1:a#ff0000"},
        {"update", missing, "N:1"},
        {"dump", missing},
        {"tune", missing, "--heartbeat", "x:60"},
        {"resize", missing, "0", "GROW", "10"},
        {"restore", path("missing.xml"), path("new.zyl")},
        {"lastupdate", missing},
    };
    for (const auto &args : cases) {
        const run_result r = zyltool(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the rest. The wording after it differs between commands and is left open.
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << args[0] << ": " << r.err;
        // Exactly one newline means one error line: no usage text and no second message from a
        // deeper layer.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The verbose update hands back its list also on failure: the list is
// printed, then the error line.
TEST_F(ZylToolFiles, FailingVerboseUpdatePrintsItsListAndTheError) {
    const std::string missing = path("missing.zyl");
    // The list holds a single entry here, since the update fails before it has any row to report.
    // Plain update, in the cases above, prints nothing at all on the same failure.
    const run_result r = zyltool({"updatev", missing, "N:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "return_value = -1\n");
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
}

TEST_F(ZylToolFiles, CreateThenReadTheHeader) {
    const std::string db = path("db.zyl");
    std::vector<std::string> create = {"create", db};
    create.insert(create.end(), small_database.begin(), small_database.end());
    run_result r = zyltool(create);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Before any update, the last update time is the start time the database was created with.
    r = zyltool({"last", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1000000000\n");

    // The time of the oldest row depends on the archive's size, so only its shape is checked:
    // digits and one newline, which also rules out the -1 of a failure.
    r = zyltool({"first", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("^[0-9]+\n$"))) << r.out;

    r = zyltool({"info", db});
    EXPECT_EQ(r.status, 0) << r.err;
    // The output is split into lines and searched for a few of them, so other keys may be added or
    // moved without breaking the test. Only the file name has a fixed place, the first line.
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "filename = \"" + db + "\"");
    for (const char *line :
         {"step = 300", "last_update = 1000000000", "ds[x].type = \"GAUGE\"", "ds[x].min = NaN",
          "rra[0].cf = \"AVERAGE\"", "rra[0].xff = 5.0000000000e-01"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }

    // Plain update is silent on success; updatev, below, starts with return_value = 0 and then
    // lists what it wrote, which is why only its beginning is compared.
    r = zyltool({"update", db, "1000000300:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    r = zyltool({"updatev", db, "1000000600:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("return_value = 0\n", 0), 0u) << r.out;

    // Both updates must have reached the file: the time has moved from 1000000000 by two steps of
    // 300 seconds.
    r = zyltool({"last", db});
    EXPECT_EQ(r.out, "1000000600\n");

    r = zyltool({"lastupdate", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Inputs that are not regular files: every command that reads a database
// refuses a FIFO and a device at once, where a plain open of the FIFO would
// wait for a writer forever.

TEST_F(ZylToolFiles, EveryReaderRefusesAFifoOrADeviceAtOnce) {
    // Nothing ever opens this FIFO for writing, so a command that opened it for reading in the
    // ordinary way would hang.
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> inputs = {fifo};
    // Making a device node takes root's rights, so other users test the FIFO alone. Major 1, minor
    // 3 is the null device on Linux; it opens without waiting and reads as empty, so it checks the
    // refusal by file type where nothing would block.
    if (getuid() == 0) {
        ASSERT_EQ(::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
            << std::strerror(errno);
        inputs.push_back(path("null"));
    }
    struct reader_case {
        std::vector<std::string> words;  // "@IN@" stands for the input
        std::string out;                 // printed before the error line
        std::string prefix;              // of the message
    };
    // The last two columns hold what differs between commands: last and first print -1, updatev
    // prints its list, and graph names the DEF in its message where xport does not. The cases that
    // name an output file also feed the directory check at the end.
    const reader_case cases[] = {
        {{"info", "@IN@"}, "", ""},
        {{"last", "@IN@"}, "-1\n", ""},
        {{"first", "@IN@"}, "-1\n", ""},
        {{"lastupdate", "@IN@"}, "", ""},
        {{"dump", "@IN@"}, "", ""},
        {{"dump", "@IN@", path("out.xml")}, "", ""},
        {{"fetch", "@IN@", "AVERAGE"}, "", ""},
        {{"update", "@IN@", "N:1"}, "", ""},
        {{"updatev", "@IN@", "N:1"}, "return_value = -1\n", ""},
        {{"tune", "@IN@"}, "", ""},
        {{"tune", "@IN@", "--heartbeat", "x:60"}, "", ""},
        {{"resize", "@IN@", "0", "GROW", "1", "-o", path("resized.zyl")}, "", ""},
        {{"xport", "DEF:a=@IN@:x:AVERAGE", "XPORT:a"}, "", ""},
        {{"graph", path("g.png"), "DEF:a=@IN@:x:AVERAGE", "LINE1:a#ff0000"}, "", "DEF 'a': "},
    };
    for (const std::string &in : inputs) {
        for (const reader_case &c : cases) {
            std::vector<std::string> words;
            for (const std::string &w : c.words) {
                // The placeholder may be a whole word or sit inside one. In "DEF:a=@IN@:x:AVERAGE"
                // it is found at 6, so the result is the first 6 characters, the input's path, and
                // the rest from 6 + 4 = 10.
                const size_t at = w.find("@IN@");
                words.push_back(at == std::string::npos ? w
                                                        : w.substr(0, at) + in + w.substr(at + 4));
            }
            const run_result r = zyltool_guarded(words, "", 20);
            EXPECT_EQ(r.status, 1) << c.words[0] << " " << in;
            EXPECT_EQ(r.out, c.out) << c.words[0] << " " << in;
            EXPECT_EQ(r.err, "ERROR: " + c.prefix + "'" + in + "' is not a regular file\n")
                << c.words[0];
        }
    }
    // Nothing was made on the way.
    std::vector<std::string> names = zyl::test::list_dir(dir_);
    // Sorted so that the comparison doesn't depend on the order in which the directory is listed.
    // An out.xml, resized.zyl or g.png in it would mean that a command created its output before
    // it refused the input.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (getuid() == 0 ? std::vector<std::string>{"fifo", "null"}
                                    : std::vector<std::string>{"fifo"}));
}

// Restore's document is read in order: a pipe serves as well as a file, and
// only a directory is refused.
TEST_F(ZylToolFiles, RestoreReadsItsDocumentFromAFifo) {
    const std::string db = path("a.zyl");
    ASSERT_EQ(zyltool({"create", db, "--start", "1700000000", "--step", "300", "DS:x:GAUGE:600:U:U",
                       "RRA:AVERAGE:0.5:1:10"})
                  .status,
              0);
    ASSERT_EQ(zyltool({"update", db, "1700000300:5", "1700000600:7"}).status, 0);
    // The dump serves twice: as the document fed through the pipe, and as the text that the
    // restored database must dump again.
    const run_result dumped = zyltool({"dump", db});
    ASSERT_EQ(dumped.status, 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits until someone opens it for reading, so the writer needs a
    // thread of its own: in this one it would block before restore could start.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // A pipe holds a limited amount and write may take just part of what is offered, so the
        // loop goes on from the count accepted so far. A call interrupted by a signal is repeated;
        // any other failure ends the loop. The close afterwards gives restore its end of file.
        for (size_t at = 0; at < dumped.out.size();) {
            const ssize_t n = ::write(fd, dumped.out.data() + at, dumped.out.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    const run_result r = zyltool_guarded({"restore", fifo, path("b.zyl")}, "", 20);
    // The thread uses fifo and dumped by reference, and destroying a thread that was not joined
    // ends the program. So it is joined before the results are looked at, and no ASSERT stands
    // between its start and this line.
    writer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    // Equal dumps show that the whole document came through the pipe, header and rows alike.
    EXPECT_EQ(zyltool({"dump", path("b.zyl")}).out, dumped.out);
    const run_result d = zyltool({"restore", dir_, path("c.zyl")});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "ERROR: '" + dir_ + "' is a directory\n");
}

// Written into a file (there is no reading that makes one), a NaN with its
// sign bit set comes out of fetch as "nan" like any other unknown value.
TEST_F(ZylToolFiles, FetchWritesUnknownValuesWithoutSign) {
    const std::string db = path("db.zyl");
    std::vector<std::string> create = {"create", db};
    create.insert(create.end(), small_database.begin(), small_database.end());
    ASSERT_EQ(zyltool(create).status, 0);
    // The library is called directly here to change the file's bytes in place, since no command
    // can store this value.
    zyl_t image;
    zyl_init(&image);
    zyl_file_t *f = zyl_open(db.c_str(), &image, ZYL_OPEN_READWRITE);
    ASSERT_NE(f, nullptr) << zyl_get_error();
    // printf in glibc writes a NaN with its sign bit set as "-nan", so an output routine that
    // passed the value straight on would show the sign.
    const std::vector<double> rows(10, std::copysign(std::nan(""), -1.0));
    // The rows begin right behind the header, so header_length is the offset of the first stored
    // value.
    zyl_seek(f, static_cast<int64_t>(f->header_length), SEEK_SET);
    ASSERT_EQ(zyl_write(f, rows.data(), rows.size() * sizeof(double)),
              static_cast<long>(rows.size() * sizeof(double)));
    // Closed before fetch runs, so that the other process finds the changed rows in the file; the
    // image is released only after the close.
    ASSERT_EQ(zyl_close(f), 0);
    zyl_free(&image);

    // Rows lie on multiples of 300. The start rounds down to 999999600, whose next row is
    // 999999900; the end falls inside the step that ends at 1000000200, so that row is included
    // too.
    const run_result r = zyltool({"fetch", db, "AVERAGE", "-s", "999999700", "-e", "1000000000"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first time has nine digits and gets a leading space to line up with the ten digits of
    // the second.
    EXPECT_EQ(r.out, std::string(30, ' ') + "x\n\n 999999900: nan\n1000000200: nan\n");
}

}  // namespace
