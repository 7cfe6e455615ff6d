// zyltool's output formatters and the runners that feed them, in-process
// on data made here (the only way to reach every case before a library
// operation can produce it), and the "C" numeric conventions they keep in a
// German locale, in-process and through the binary.
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "core/numbers.h"
#include "tool/zyltool.h"
#include "tool/zyltool_test_util.h"

namespace {

using namespace zyl::test;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// In-process: output formatters and their runners, with data made here.

// Captures what a formatter writes to its stream.
class memory_stream {
public:
    // open_memstream gets the addresses of data_ and size_ and writes to them later, so both must
    // be initialised before the stream exists. They are declared ahead of file_ for that reason;
    // moving file_ up would let their initialisers run after the open.
    memory_stream() : file_(open_memstream(&data_, &size_)) {}
    ~memory_stream() {
        // The stream is closed before the buffer is freed, because fclose still flushes into the
        // buffer and may move it. The buffer belongs to the caller once the stream is closed,
        // hence the free.
        if (file_ != nullptr) std::fclose(file_);
        std::free(data_);
    }
    FILE *file() { return file_; }
    // Can be called more than once while the stream stays open; each call returns a copy of
    // everything written so far.
    std::string text() {
        // data_ and size_ are brought up to date only by a flush or a close, and a later write may
        // move the buffer. Without this call the string could be built from an old address or a
        // short length.
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char *data_ = nullptr;
    size_t size_ = 0;
    FILE *file_;
};

// Formats with plain snprintf, so the result follows the locale in force and the platform's way of
// writing a NaN. The tests use it as a control: it shows the behaviour that the tool's own
// formatters are expected to differ from. The results asked for here fit easily into 64 bytes.
std::string formatted(const char *format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// The start is excluded and the end included: 1000 to 1600 in steps of 300 gives rows at 1300 and
// 1600. The values lie row by row, so the first two belong to 1300. Times are right-aligned to 10
// characters, and names to 20 after an 11-character margin: "a" follows 11 + 19 = 30 spaces,
// "long_name" follows 11.
TEST(ZylToolFormat, FetchTable) {
    char a[] = "a", b[] = "long_name";
    char *names[] = {a, b};
    const double nan = zyl_set_to_DNAN();
    const zyl_value_t data[] = {1.0, 0.5, nan, -2.25e10};
    memory_stream out;
    zyl::tool::print_fetch_table(out.file(), 1000, 1600, 300, 2, names, data);
    EXPECT_EQ(out.text(), std::string(30, ' ') + "a" + std::string(11, ' ') + "long_name\n\n" +
                              "      1300: 1.0000000000e+00 5.0000000000e-01\n"
                              "      1600: nan -2.2500000000e+10\n");
}

// The sign of a NaN means nothing: "nan" for every unknown value, as the
// other outputs write theirs without a sign too.
TEST(ZylToolFormat, FetchTableWritesUnknownValuesWithoutSign) {
    char a[] = "a", b[] = "b";
    char *names[] = {a, b};
    // copysign sets the sign bit explicitly, since the sign of a computed NaN is not fixed. The
    // assertion below makes sure that printf really shows it; otherwise the test would pass
    // without the formatter doing anything.
    const double negative = std::copysign(std::nan(""), -1.0);
    ASSERT_EQ(formatted("%0.10e", negative), "-nan") << "the platform writes the sign";
    // Only NaN loses its sign. Negative zero and negative infinity stand in the second row to show
    // that theirs is kept.
    const zyl_value_t data[] = {negative, std::nan(""), -0.0, -HUGE_VAL};
    memory_stream out;
    zyl::tool::print_fetch_table(out.file(), 0, 600, 300, 2, names, data);
    EXPECT_EQ(out.text(), std::string(30, ' ') + "a" + std::string(19, ' ') + "b\n\n" +
                              "       300: nan nan\n"
                              "       600: -0.0000000000e+00 -inf\n");
}

// Three ranges that hold no row: the end equal to the start, the end before the start, and a step
// of zero, with which a loop over the times could not advance. The heading and its empty line are
// printed all the same.
TEST(ZylToolFormat, FetchTableWithoutRows) {
    char a[] = "a";
    char *names[] = {a};
    const zyl_value_t data[] = {1.0};
    const std::tuple<time_t, time_t, unsigned long> ranges[] = {
        {1000, 1000, 300}, {1000, 700, 300}, {1000, 1600, 0}};
    for (const auto &[start, end, step] : ranges) {
        memory_stream out;
        zyl::tool::print_fetch_table(out.file(), start, end, step, 1, names, data);
        // The 11 spaces are the margin over the time column; the 19 pad the one-letter name to its
        // 20 characters.
        EXPECT_EQ(out.text(), std::string(11, ' ') + std::string(19, ' ') + "a\n\n");
    }
}

// The start element holds the time of the first row, 1000 + 300 = 1300, not the start passed in,
// and the row count is (1600 - 1000) / 300 = 2. Unknown values are spelled "NaN" here but "nan" in
// the fetch table. The last argument changes just the cell tags, from v to v0, v1 and so on, so
// both halves share head and tail.
TEST(ZylToolFormat, ExportDocument) {
    char l0[] = "in", l1[] = "out <bytes> & more";
    char *legends[] = {l0, l1};
    const double nan = zyl_set_to_DNAN();
    const zyl_value_t data[] = {1.5, nan, 0.0, 12345.678};
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\n"
        "<xport>\n"
        "  <meta>\n"
        "    <start>1300</start>\n"
        "    <step>300</step>\n"
        "    <end>1600</end>\n"
        "    <rows>2</rows>\n"
        "    <columns>2</columns>\n"
        "    <legend>\n"
        "      <entry>in</entry>\n"
        "      <entry>out &lt;bytes&gt; &amp; more</entry>\n"
        "    </legend>\n"
        "  </meta>\n"
        "  <data>\n";
    const std::string tail = "  </data>\n</xport>\n";
    {
        memory_stream out;
        zyl::tool::print_export_document(out.file(), 1000, 1600, 300, 2, legends, data, false);
        EXPECT_EQ(out.text(),
                  head +
                      "    <row><t>1300</t><v>1.5000000000e+00</v><v>NaN</v></row>\n"
                      "    <row><t>1600</t><v>0.0000000000e+00</v><v>1.2345678000e+04</v></row>\n" +
                      tail);
    }
    {
        memory_stream out;
        zyl::tool::print_export_document(out.file(), 1000, 1600, 300, 2, legends, data, true);
        EXPECT_EQ(
            out.text(),
            head +
                "    <row><t>1300</t><v0>1.5000000000e+00</v0><v1>NaN</v1></row>\n"
                "    <row><t>1600</t><v0>0.0000000000e+00</v0><v1>1.2345678000e+04</v1></row>\n" +
                tail);
    }
}

// The row count comes from dividing the range by the step, so a step of zero needs its own answer:
// no rows in an otherwise complete document. With no columns and no rows there is nothing to read
// from the two null arrays.
TEST(ZylToolFormat, ExportDocumentWithZeroStepHasNoRows) {
    memory_stream out;
    zyl::tool::print_export_document(out.file(), 1000, 1600, 0, 0, nullptr, nullptr, false);
    const std::string text = out.text();
    EXPECT_NE(text.find("    <rows>0</rows>\n"), std::string::npos);
    EXPECT_NE(text.find("  <data>\n  </data>\n</xport>\n"), std::string::npos);
}

TEST(ZylToolFormat, ExportDocumentRestoresTheNumericLocale) {
    // C.UTF-8 writes numbers just as "C" does but has another name, so a formatter that left "C"
    // behind would show in the name compared below. Its output could not tell the two apart.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "C.UTF-8"), nullptr);
    memory_stream out;
    zyl::tool::print_export_document(out.file(), 0, 10, 10, 0, nullptr, nullptr, false);
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C.UTF-8");
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_NUMERIC, "C");
}

// Writing the image to standard output silences everything, as text would mix with the image data.
// Suppression takes away only the size line and leaves the printed values. A null prdata means
// that there are no values, and the size line then stands alone.
TEST(ZylToolFormat, GraphOutput) {
    char p1[] = "max 3.0", p2[] = "avg 1.5";
    char *prdata[] = {p1, p2, nullptr};
    struct graph_case {
        char **prdata;
        bool on_stdout, suppressed;
        std::string expected;
    } cases[] = {
        {prdata, false, false, "497x181\nmax 3.0\navg 1.5\n"},
        {prdata, false, true, "max 3.0\navg 1.5\n"},
        {prdata, true, false, ""},
        {prdata, true, true, ""},
        {nullptr, false, false, "497x181\n"},
    };
    for (const graph_case &c : cases) {
        memory_stream out;
        zyl::tool::print_graph_output(out.file(), c.prdata, 497, 181, c.on_stdout, c.suppressed);
        EXPECT_EQ(out.text(), c.expected);
    }
}

// Stand-ins for the operations: they hand out malloc'ed results as the
// library does (the sanitizer build reports any the runner fails to free)
// and record what the runner passed.
int fake_result = 0;
// Starts at a non-null marker. The runner is expected to pass a null stream, and with null as the
// initial value the check would also hold if the operation had not been called at all.
FILE *fake_stream_seen = reinterpret_cast<FILE *>(1);

// A malloc'ed, null-terminated array of malloc'ed copies.
char **strings(std::initializer_list<const char *> texts) {
    // calloc with one element more than there are texts leaves a null pointer after the last,
    // which marks the end for code that walks or frees the array. Each text is a separate strdup
    // allocation, so the elements must be freed as well as the array.
    char **array = static_cast<char **>(std::calloc(texts.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *t : texts) array[i++] = strdup(t);
    return array;
}

// Returns one malloc'ed block holding the values row by row, to be released with a single free.
// The caller must list rows times columns values to match the range it reports.
zyl_value_t *values(std::initializer_list<double> list) {
    auto *block = static_cast<zyl_value_t *>(std::malloc(list.size() * sizeof(zyl_value_t)));
    std::copy(list.begin(), list.end(), block);
    return block;
}

// Serves as a template argument of the runner, which leaves no room for a context pointer; that is
// why the outcome is chosen through the global fake_result. On failure it returns before touching
// any output. On success 600 to 1200 in steps of 300 gives two rows of one column, matching the
// two values.
int fake_fetch(int, char **, time_t *start, time_t *end, unsigned long *step,
               unsigned long *ds_count, char ***names, zyl_value_t **data) {
    if (fake_result != 0) return fake_result;
    *start = 600, *end = 1200, *step = 300, *ds_count = 1;
    *names = strings({"x"});
    *data = values({4.0, 8.0});
    return 0;
}

// Reports a single row, at 900, with two columns, which is the least that shows how columns are
// numbered. As in fake_fetch, a failure leaves the outputs as the runner set them.
int fake_xport(int, char **, int *, time_t *start, time_t *end, unsigned long *step,
               unsigned long *cols, char ***legends, zyl_value_t **data) {
    if (fake_result != 0) return fake_result;
    *start = 600, *end = 900, *step = 300, *cols = 2;
    *legends = strings({"a", "b"});
    *data = values({1.0, 2.0});
    return 0;
}

int fake_graph(int, char **, char ***prdata, int *x, int *y, FILE *stream, double *, double *) {
    // Recorded ahead of the failure check, so the stream is known for failed calls too.
    fake_stream_seen = stream;
    if (fake_result != 0) return fake_result;
    *x = 100, *y = 50;
    *prdata = strings({"v1", "v2"});
    return 0;
}

// Calls a runner as main would and returns what it printed. The words are taken by value because
// argv needs writable characters that live until the runner returns.
std::string run_captured(void (*runner)(int, char **), std::vector<std::string> words) {
    std::vector<char *> argv;
    // The loop variable must be a reference: the pointers have to lead into words itself, not into
    // a copy that ends with each turn of the loop.
    for (std::string &w : words) argv.push_back(w.data());
    // argv ends with a null pointer as it does in main, but argc counts the words alone.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    runner(static_cast<int>(words.size()), argv.data());
    // The runner prints through stdio, so text may still sit in its buffer; it is pushed out
    // before the capture is read.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(ZylToolRunner, FetchPrintsTheTableAndFreesTheResult) {
    fake_result = 0;
    EXPECT_EQ(
        run_captured(zyl::tool::with_fetch_table<fake_fetch>, {"fetch", "db.zyl", "AVERAGE"}),
        std::string(30, ' ') + "x\n\n       900: 4.0000000000e+00\n      1200: 8.0000000000e+00\n");
    // After a failure the operation has set no outputs, so the runner must print nothing, not even
    // a heading.
    fake_result = -1;
    EXPECT_EQ(run_captured(zyl::tool::with_fetch_table<fake_fetch>, {"fetch", "db.zyl", "AVERAGE"}),
              "");
}

// Looks at how the runner turns the words into the formatter's last argument: the option is found
// behind the command word and selects numbered cell tags.
TEST(ZylToolRunner, ExportNamesColumnsOnlyWithEnumds) {
    fake_result = 0;
    const std::string plain =
        run_captured(zyl::tool::with_export_document<fake_xport>, {"xport", "DEF:a=f:x:AVERAGE"});
    EXPECT_NE(plain.find("<row><t>900</t><v>1.0000000000e+00</v><v>2.0000000000e+00</v></row>"),
              std::string::npos)
        << plain;
    const std::string enumerated = run_captured(zyl::tool::with_export_document<fake_xport>,
                                                {"xport", "DEF:a=f:x:AVERAGE", "--enumds"});
    EXPECT_NE(
        enumerated.find("<row><t>900</t><v0>1.0000000000e+00</v0><v1>2.0000000000e+00</v1></row>"),
        std::string::npos)
        << enumerated;
    // The command word itself is not an option.
    const std::string word_only =
        run_captured(zyl::tool::with_export_document<fake_xport>, {"--enumds", "x"});
    // Here "--enumds" is argv[0], so a search that began at index 0 instead of 1 would number the
    // columns.
    EXPECT_EQ(word_only.find("<v0>"), std::string::npos);
    fake_result = -1;
    EXPECT_EQ(run_captured(zyl::tool::with_export_document<fake_xport>, {"xport", "--enumds"}), "");
}

// Checks how the runner derives the formatter's two switches from the words. A file name of "-"
// means that the image goes to standard output, so no text is printed. The exact words "--imginfo"
// and "-f" drop the size line, wherever they stand after the command, while "--imginfo=x" does not
// match and keeps it.
TEST(ZylToolRunner, GraphSizeLineAndPrintedValues) {
    struct graph_case {
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {{"graph", "out.png", "DEF:a=f:x:AVERAGE"}, "100x50\nv1\nv2\n"},
        {{"graph", "-", "DEF:a=f:x:AVERAGE"}, ""},
        {{"graph", "out.png", "--imginfo", "<img src=%s>"}, "v1\nv2\n"},
        {{"graph", "out.png", "-f", "<img src=%s>"}, "v1\nv2\n"},
        {{"graph", "-f", "x"}, "v1\nv2\n"},  // the file name counts as a word too
        {{"graph", "out.png", "--imginfo=x"}, "100x50\nv1\nv2\n"},
    };
    fake_result = 0;
    for (const graph_case &c : cases) {
        // Put back before each case, so that a null left by the previous case cannot satisfy the
        // check at the end of the loop.
        fake_stream_seen = reinterpret_cast<FILE *>(1);
        EXPECT_EQ(run_captured(zyl::tool::with_graph_output<fake_graph>, c.words), c.expected)
            << c.words[1] << " " << c.words.back();
        EXPECT_EQ(fake_stream_seen, nullptr);
    }
    fake_result = -1;
    EXPECT_EQ(run_captured(zyl::tool::with_graph_output<fake_graph>, {"graph", "out.png"}), "");
}

// ---------------------------------------------------------------------------
// Output that scripts can trust: numbers in the "C" conventions whatever the
// locale, legends as ASCII, unknown values without a sign.

// The document declares ISO-8859-1; legends reach it as ASCII with numeric
// character references, so every parser reads the same text.  Bytes that
// start no well-formed UTF-8 sequence are ISO-8859-1 characters.
TEST(ZylToolFormat, ExportLegendsAreWrittenInAscii) {
    // Well-formed sequences become one reference: E2 82 AC gives 8192 + 128 + 44 = 8364. In a
    // malformed one each byte is written by its own value: F4 90 80 80 would be just past U+10FFFF
    // and becomes 244, 144, 128, 128. Some literals are split before "C" because a hex escape
    // takes in every hex digit that follows.
    struct legend_case {
        std::string legend, entry;
    } cases[] = {
        {"Last \xC2\xB0"
         "C",
         "Last &#176;C"},  // UTF-8 degree sign
        {"Last \xB0"
         "C",
         "Last &#176;C"},                                       // ISO-8859-1 degree sign
        {"\xE2\x82\xAC 5 & <6>", "&#8364; 5 &amp; &lt;6&gt;"},  // euro sign, markup
        {"\xF0\x9F\x98\x80!", "&#128512;!"},                    // beyond the BMP
        {"caf\xC3", "caf&#195;"},                               // sequence cut short
        {"\xC3(", "&#195;("},                                   // lead without continuation
        {"\x80\xBF", "&#128;&#191;"},                           // stray continuation bytes
        {"\xC0\xAF", "&#192;&#175;"},                           // overlong "/"
        {"\xE0\x80\xAF", "&#224;&#128;&#175;"},                 // overlong, three bytes
        {"\xED\xA0\x80", "&#237;&#160;&#128;"},                 // a surrogate
        {"\xF4\x90\x80\x80", "&#244;&#144;&#128;&#128;"},       // beyond U+10FFFF
        {"\xF4\x8F\xBF\xBF", "&#1114111;"},                     // U+10FFFF itself
        {"plain ASCII 'q' \"d\"", "plain ASCII 'q' \"d\""},
    };
    for (const legend_case &c : cases) {
        // The formatter takes char pointers, so the legend is copied into a string whose
        // characters may be written to.
        std::string legend = c.legend;
        char *legends[] = {legend.data()};
        const zyl_value_t data[] = {1.0};
        memory_stream out;
        zyl::tool::print_export_document(out.file(), 0, 300, 300, 1, legends, data, false);
        const std::string text = out.text();
        EXPECT_NE(text.find("      <entry>" + c.entry + "</entry>\n"), std::string::npos)
            << c.entry << "\n"
            << text;
        // The cast matters where char is signed: a byte such as 0xC2 would be negative there, and
        // so less than 0x80, and the check would let it pass.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x80;
        })) << c.entry;
        // A search from the end limited to position 0 can match only at the start, so this tests a
        // prefix.
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
    }
}

// A German locale (decimal comma) for the tests: the system's when it has
// one, else compiled here with localedef (Debian package "locales") into a
// directory of this process that LOCPATH names.  Empty when neither works.
class german_locale {
public:
    // The instance is built at the first call and shared by the whole process, so the locale is
    // compiled at most once. Its destructor runs at normal exit and removes the directory, which
    // therefore lasts as long as any test needs it.
    static const german_locale &get() {
        static const german_locale instance;
        return instance;
    }
    // env_ is filled only on the two paths that end with a usable locale; the other paths set
    // why_not_ instead.
    bool available() const { return !env_.empty(); }
    const std::string &why_not() const { return why_not_; }
    // Entries for a child's environment that put it in force.
    const std::vector<std::string> &env() const { return env_; }
    // Makes LC_NUMERIC German in this process (false when it cannot).
    bool use_for_numbers() const {
        // setlocale looks up LOCPATH when it loads a locale, so the variable has to be set first.
        // It is left alone when the system has the locale itself.
        if (!locpath_.empty()) setenv("LOCPATH", locpath_.c_str(), 1);
        return std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    static constexpr const char *name = "de_DE.UTF-8";

private:
    // Tries the cheap way first and compiles a locale only when the system has none. The early
    // returns leave a fully built object, so the destructor still runs and cleans up whatever was
    // created until then.
    german_locale() {
        // newlocale tells whether the locale can be loaded without putting it in force, so merely
        // asking for this object does not change how other tests print.
        if (locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) {
            freelocale(l);
            env_ = {std::string("LC_ALL=") + name, "LOCPATH="};
            return;
        }
        if (!file_exists("/usr/bin/localedef") || !file_exists("/usr/share/i18n/locales/de_DE")) {
            why_not_ = "no de_DE.UTF-8 locale and no localedef to make one (package locales)";
            return;
        }
        const char *tmp = std::getenv("TMPDIR");
        // A TMPDIR that is set but empty counts as unset; otherwise the directory would be created
        // directly under the root.
        std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/zyl_tool_test_locale.XXXXXX";
        // mkdtemp replaces the six X in place, so dir holds the real name only after this call.
        if (mkdtemp(dir.data()) == nullptr) {
            why_not_ = "mkdtemp failed";
            return;
        }
        // Noted before localedef runs, so the directory is removed even when compiling the locale
        // fails.
        owned_dir_ = dir;
        const run_result r =
            zyl::test::run({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", dir + "/" + name});
        // Success is judged by the compiled file, not by the exit status. The numeric category is
        // the one that these tests depend on.
        if (!file_exists(dir + "/" + name + "/LC_NUMERIC")) {
            why_not_ = "localedef failed: " + r.out + r.err;
            return;
        }
        locpath_ = dir;
        // LOCPATH names the directory that contains the locale, not the locale's own directory,
        // which is dir/de_DE.UTF-8.
        env_ = {std::string("LC_ALL=") + name, "LOCPATH=" + dir};
    }
    ~german_locale() {
        if (!owned_dir_.empty()) {
            // The overload with an error code does not report failures by throwing, which in a
            // destructor would end the process.
            std::error_code ignored;
            fs::remove_all(owned_dir_, ignored);
        }
    }
    std::vector<std::string> env_;
    std::string locpath_, owned_dir_, why_not_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it is written in, and
// that has to be the test body. The do-while makes it a single statement that takes a semicolon.
#define REQUIRE_GERMAN()                                                                       \
    do {                                                                                       \
        if (!german_locale::get().available()) GTEST_SKIP() << german_locale::get().why_not(); \
    } while (0)

// Needs a digit on both sides, so commas in lists of words do not match, while "1,5" does.
const std::regex decimal_comma("[0-9],[0-9]");

class ZylToolGerman : public temp_dir_test {
protected:
    // German numbers and messages: the built catalogue, the German locale.
    std::vector<std::string> env() const {
        std::vector<std::string> e = german_locale::get().env();
        // Going up two levels from the program leads to the build's top directory: a program at
        // build/tool/zyltool gives build/po/locale.
        e.push_back("ZYL_LOCALEDIR=" +
                    (fs::path(ZYLTOOL_PATH).parent_path().parent_path() / "po/locale").string());
        return e;
    }
    // Runs one command in the German environment and applies the two checks shared by all of them:
    // it succeeds, and its standard output holds no decimal comma. The checks do not stop the
    // test, so the result is returned for closer comparison either way.
    run_result german(const std::vector<std::string> &args) {
        const run_result r = zyltool(args, "", "", env());
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_FALSE(std::regex_search(r.out, decimal_comma)) << args[0] << ":\n" << r.out;
        return r;
    }
};

// Every printed number uses "." in a locale whose decimal point is ",";
// the messages are translated all the same.
TEST_F(ZylToolGerman, NumbersUseThePointAndMessagesStayTranslated) {
    REQUIRE_GERMAN();
    // The locale is in force in the child and writes a decimal comma.
    const run_result check = zyl::test::run({"/usr/bin/printf", "%.1f", "1"}, "", env());
    // An assertion, because in a child that writes "1.0" anyway the checks that follow would prove
    // nothing.
    ASSERT_EQ(check.out, "1,0") << check.err;
    const run_result help = zyltool({}, "", "", env());
    EXPECT_NE(help.out.find("Aufruf: zyltool [Optionen] Befehl Befehlsoptionen"), std::string::npos)
        << help.out;

    const std::string db = path("db.zyl");
    // The minimum 0.5, the maximum 12345.5 and the factor 0.5 are fractions on purpose: info and
    // tune print them later, and whole numbers would reveal less. Reading them in a German locale
    // is tested here as well.
    ASSERT_EQ(zyltool({"create", db, "--start", "1000000000", "--step", "300",
                       "DS:x:GAUGE:600:0.5:12345.5", "RRA:AVERAGE:0.5:1:10"},
                      "", "", env())
                  .status,
              0);
    german({"update", db, "1000000300:16.194024963"});
    // Steps end at multiples of 300, here 1000000200 and 1000000500. The second step has 100
    // seconds at 16.194024963 and 200 seconds at 2.5, so its average is (1619.4024963 + 500) / 300
    // = 7.0646749877.
    const run_result updatev = german({"updatev", db, "1000000600:2.5"});
    EXPECT_NE(updatev.out.find("[1000000500]RRA[AVERAGE][1]DS[x] = 7.0646749877e+00\n"),
              std::string::npos)
        << updatev.out;

    const run_result fetch =
        german({"fetch", db, "AVERAGE", "-s", "1000000000", "-e", "1000000600"});
    EXPECT_NE(fetch.out.find("1000000200: 1.6194024963e+01\n1000000500: 7.0646749877e+00\n"),
              std::string::npos)
        << fetch.out;

    const run_result info = german({"info", db});
    EXPECT_NE(info.out.find("ds[x].min = 5.0000000000e-01\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("rra[0].xff = 5.0000000000e-01\n"), std::string::npos) << info.out;

    // lastupdate prints the reading in a short form, 2.5, where fetch and info use an exponent, so
    // it is checked separately.
    const run_result last = german({"lastupdate", db});
    EXPECT_NE(last.out.find("1000000600: 2.5\n"), std::string::npos) << last.out;

    const run_result version = german({"version", "x"});
    EXPECT_NE(version.out.find("(1.400400)\n"), std::string::npos) << version.out;

    const run_result xport = german({"xport", "-s", "1000000000", "-e", "1000000600",
                                     "DEF:a=" + db + ":x:AVERAGE", "XPORT:a:x"});
    EXPECT_NE(xport.out.find("<row><t>1000000200</t><v>1.6194024963e+01</v></row>"),
              std::string::npos)
        << xport.out;

    // Without options tune reports the data source's settings, which include both limits given at
    // creation.
    const run_result tune = german({"tune", db});
    EXPECT_NE(tune.out.find("min: 0.5 max: 12345.5\n"), std::string::npos) << tune.out;

    // No particular line is compared; the checks inside german() are the test.
    german({"dump", db});
}

// A cookie stream that records the process's numeric locale at each write,
// so that a formatter is seen while it prints.
struct locale_witness {
    std::vector<std::string> seen;
    // Called by stdio each time the stream hands over data. Passing a null locale only asks for
    // the current name. Returning the full size reports everything as written; a smaller number
    // would put the stream into its error state.
    static ssize_t write(void *cookie, const char *, size_t size) {
        const char *numeric = std::setlocale(LC_NUMERIC, nullptr);
        static_cast<locale_witness *>(cookie)->seen.emplace_back(numeric != nullptr ? numeric : "");
        return static_cast<ssize_t>(size);
    }
};

// The formatters write "." in a process whose numeric locale is German,
// without changing that locale even while they print (other threads keep
// it), and leave this thread's locale as they found it.
TEST(ZylToolLocale, FormattersUseThePointWithoutChangingTheProcessLocale) {
    REQUIRE_GERMAN();
    struct restore {
        // The name is copied into a string because later setlocale calls may overwrite the
        // returned text. Restoring in a destructor also covers the assertions below, which leave
        // the test early.
        std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
        ~restore() { std::setlocale(LC_NUMERIC, numeric.c_str()); }
    } saved;
    ASSERT_TRUE(german_locale::get().use_for_numbers());
    const std::string german_numeric = std::setlocale(LC_NUMERIC, nullptr);
    // Shows that plain printf really writes a comma now, so a point in the output below is the
    // formatter's doing.
    ASSERT_EQ(formatted("%.1f", 1.5), "1,5");

    char a[] = "a";
    char *names[] = {a};
    const zyl_value_t data[] = {1.5};
    memory_stream fetch;
    zyl::tool::print_fetch_table(fetch.file(), 0, 300, 300, 1, names, data);
    EXPECT_NE(fetch.text().find("       300: 1.5000000000e+00\n"), std::string::npos)
        << fetch.text();
    memory_stream version;
    zyl::tool::print_version_line(version.file(), 1.4004);
    EXPECT_NE(version.text().find("(1.400400)\n"), std::string::npos) << version.text();

    locale_witness witness;
    // The cookie stream has a write function only. The witness is declared before it and so
    // outlives the stream, which may still call it while closing.
    FILE *out = fopencookie(&witness, "w", {nullptr, locale_witness::write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    // With a buffer the text might arrive only at fclose, when the formatter has returned, and a
    // locale changed just during printing would go unseen.
    std::setvbuf(out, nullptr, _IONBF, 0);  // every piece is written at once
    zyl::tool::print_export_document(out, 0, 300, 300, 1, names, data, false);
    std::fclose(out);
    // Without this, a stream that was never written to would pass the loop below.
    ASSERT_FALSE(witness.seen.empty());
    for (const std::string &numeric : witness.seen) EXPECT_EQ(numeric, german_numeric);

    // uselocale with a null argument only asks. LC_GLOBAL_LOCALE means that the thread has no
    // locale of its own, so one set during printing has been taken back.
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
    // Plain printf still writes the comma after all the formatters have run, while format_number
    // writes the point under the same locale and drops the sign of a NaN.
    EXPECT_EQ(formatted("%.1f", 1.5), "1,5");
    EXPECT_EQ(zyl::format_number("%.1f", 1.5), "1.5");
    EXPECT_EQ(zyl::format_number("%f", std::copysign(std::nan(""), -1.0)), "nan");
}

}  // namespace
