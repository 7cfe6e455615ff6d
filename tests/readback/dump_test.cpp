// Dump and restore: exact round trips for every data-source and archive
// type and for every file version, the document's shape, text escapes,
// --range-check and --force-overwrite, every malformed document and every
// definition creation or tune would refuse refused with its line and no
// output left, many data sources, failing system calls and a full file
// system, and the programs' view.
#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/sys.h"
#include "support/fault_injection.h"
#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::list_dir;
using zyl::test::read_file;
using zyl::test::run;
using zyl::test::write_file;

// Runs one command entry point as main would. args is taken by value because op wants writable
// char pointers; they point into this copy, which lives until op returns. args[0] must be the
// command's name. The list has no null after its last entry, so op has to go by the count.
int call(int (*op)(int, char **), std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    // Clears the thread of old messages so that zyl_get_error after this call speaks of this call
    // and not of an earlier failure.
    zyl_clear_error();
    return op(static_cast<int>(argv.size()), argv.data());
}

// 1-based line of the first occurrence of needle.
int line_of(const std::string &doc, const std::string &needle) {
    const size_t pos = doc.find(needle);
    EXPECT_NE(pos, std::string::npos) << needle;
    return 1 +
           static_cast<int>(std::count(doc.begin(), doc.begin() + static_cast<long>(pos), '\n'));
}

// An edit that no longer matches fails the test instead of leaving the document quietly unedited,
// which would make a later check meaningless. The check is non-fatal, so s comes back unchanged
// and the caller goes on.
std::string replace_first(std::string s, const std::string &from, const std::string &to) {
    const size_t pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
    return s;
}

// The row texts of the archive-th <database> of a document.
std::vector<std::string> rows_of(const std::string &doc, int archive) {
    size_t pos = 0;
    // Runs archive + 1 searches, each starting just past the last hit, so archive 0 is the first
    // <database> and archive 1 the second.
    for (int i = 0; i <= archive; ++i) pos = doc.find("<database>", pos + 1);
    const size_t end = doc.find("</database>", pos);
    std::vector<std::string> rows;
    // Stops at this archive's </database>, so rows of later archives stay out. When no further row
    // exists, find returns npos, which is not below end either.
    for (size_t r = doc.find("<row t=", pos); r < end; r = doc.find("<row t=", r + 1)) {
        // Starts after the '>' that closes the row tag, so the time attribute is dropped: <row
        // t="1700000400">1.5</row> gives "1.5".
        const size_t open = doc.find('>', r) + 1;
        rows.push_back(doc.substr(open, doc.find("</row>", open) - open));
    }
    return rows;
}

// Fixture for tests working in a directory of their own. Its helpers check their own success, so a
// test can chain them and need only state what it expects of the contents. Several tests list the
// directory afterwards, so helpers must clear away any scratch file they make.
class DumpTest : public zyl::test::temp_dir_test {
protected:
    // Creates a database with a step of 300 s and returns its full path. The default start,
    // 1700000000, is 200 s past a multiple of 300; tests that want readings to fall exactly on row
    // boundaries pass 1700000100 instead. The check is non-fatal because a function returning a
    // value can't use ASSERT_EQ.
    std::string create(const std::string &name, std::vector<const char *> defs,
                       time_t start = 1700000000) {
        const std::string p = path(name);
        zyl_clear_error();
        EXPECT_EQ(zyl_create_r(p.c_str(), 300, start, static_cast<int>(defs.size()), defs.data()),
                  0)
            << zyl_get_error();
        return p;
    }
    // Feeds the readings in one call, oldest first. The pointers refer to the caller's strings,
    // which outlive the call. A failing ASSERT_EQ leaves just this helper; the test itself
    // continues.
    void update(const std::string &file, const std::vector<std::string> &readings) {
        std::vector<const char *> argv;
        for (const auto &r : readings) argv.push_back(r.c_str());
        zyl_clear_error();
        ASSERT_EQ(zyl_update_r(file.c_str(), nullptr, static_cast<int>(argv.size()), argv.data()),
                  0)
            << zyl_get_error();
    }
    // Returns the dump as a string. The output is deleted once read, so directory listings in the
    // tests show just the files they made themselves.
    std::string dump(const std::string &file) {
        const std::string out = path("dump-" + std::to_string(dumps_++) + ".xml");
        zyl_clear_error();
        EXPECT_EQ(zyl_dump_r(file.c_str(), out.c_str()), 0) << zyl_get_error();
        std::string doc = read_file(out);
        std::remove(out.c_str());
        return doc;
    }
    int restore(std::vector<std::string> args) {
        args.insert(args.begin(), "restore");
        return call(zyl_restore, args);
    }
    // zyltool info without its filename line.
    static std::string info(const std::string &file) {
        const auto r = run({ZYLTOOL_PATH, "info", file});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(r.out.find('\n') + 1);
    }
    // Dump, restore, dump: the same document, the same header report.
    void expect_round_trip(const std::string &file) {
        // Compares in two ways: the second dump must equal the first, and the header report,
        // produced by a separate command, must agree as well. The second check catches a loss that
        // the document would not show.
        const std::string doc = dump(file);
        const std::string xml = path("rt.xml");
        const std::string back = path("rt.zyl");
        write_file(xml, doc);
        ASSERT_EQ(restore({"-f", xml, back}), 0) << zyl_get_error();
        EXPECT_EQ(dump(back), doc);
        EXPECT_EQ(info(back), info(file));
        std::remove(xml.c_str());
        std::remove(back.c_str());
    }
    // Number in the name of the next scratch dump, so that each call to dump writes to a new path.
    int dumps_ = 0;
};

// n readings every 300 s after from, for ds_count data sources, with
// values that move and now and then an unknown one.
std::vector<std::string> readings(int n, int64_t from, int ds_count) {
    // Builds "time:v0:v1..." strings for i = 1 to n. Values depend on i and on the position of the
    // data source alone, so two calls with the same arguments give identical input.
    std::vector<std::string> r;
    for (int i = 1; i <= n; ++i) {
        std::string reading = std::to_string(from + i * 300);
        for (int d = 0; d < ds_count; ++d) {
            char buf[32];
            // Spreads the unknown values over the data sources so that they don't coincide: source
            // 0 has them at i = 5, 16, 27 and source 1 at i = 4, 15, 26.
            if ((i + d) % 11 == 5) {
                std::snprintf(buf, sizeof buf, ":U");
            } else if (d == 0) {
                // Jumps about between 0.25 and 22.25, for example 14.25 at i = 1 and 5.25 at i =
                // 2. A quarter is exact in binary.
                std::snprintf(buf, sizeof buf, ":%d.25", (i * 37) % 23);
            } else {
                // Odd positions rise with i (10, 40, 90), as a counter must within one call. Even
                // ones run from -200 to 200, giving a DERIVE source rates of both signs.
                std::snprintf(buf, sizeof buf, ":%d",
                              (d % 2 == 1 ? i * i * 10 : (i % 5) * 100 - 200));
            }
            reading += buf;
        }
        r.push_back(reading);
    }
    return r;
}

TEST_F(DumpTest, EveryDataSourceAndArchiveTypeRoundTripsExactly) {
    // The five types of data source share one file, with COMPUTE last because it takes no reading
    // of its own. The two forecasting definitions exercise the seasonal state as well.
    const std::string f =
        create("all.zyl",
               {"DS:g:GAUGE:600:U:U", "DS:c:COUNTER:600:0:U", "DS:d:DERIVE:600:-1000:1000",
                "DS:a:ABSOLUTE:600:0:1e6", "DS:x:COMPUTE:g,c,+,2,*", "RRA:AVERAGE:0.5:1:20",
                "RRA:MIN:0.5:2:10", "RRA:MAX:0.5:2:10", "RRA:LAST:0.1:3:7",
                "RRA:HWPREDICT:30:0.1:0.01:6", "RRA:MHWPREDICT:30:0.2:0.02:6"},
               1700000100);
    expect_round_trip(f);  // as created: all unknown
    // Four values per reading for five data sources, the computed one being left out. Seventy
    // steps go round the 20 rows of the first archive more than three times, and 70 = 23 x 3 + 1
    // leaves the three-step archive with a consolidation under way, so that state has to survive
    // too.
    update(f, readings(70, 1700000100, 4));
    expect_round_trip(f);
    // The restored file goes on updating like the original.  (It is not
    // the same bytes: every unknown value reads back as the one quiet NaN.)
    const std::string xml = path("all.xml");
    write_file(xml, dump(f));
    ASSERT_EQ(restore({xml, path("copy.zyl")}), 0) << zyl_get_error();
    EXPECT_EQ(read_file(path("copy.zyl")).size(), read_file(f).size());
    // Time goes on from the last reading but the values begin again at i = 1, so the counter drops
    // back to 10. Both files must handle that, and the carried-over consolidation state, in the
    // same way.
    update(f, readings(5, 1700000100 + 70 * 300, 4));
    update(path("copy.zyl"), readings(5, 1700000100 + 70 * 300, 4));
    EXPECT_EQ(dump(path("copy.zyl")), dump(f));
}

TEST_F(DumpTest, TheDocumentShowsEveryRowWithItsTimeOldestFirst) {
    const std::string f =
        create("db.zyl", {"DS:speed:GAUGE:600:0:U", "RRA:AVERAGE:0.5:1:3"}, 1700000100);
    // The start is a multiple of 300 and each reading falls on a step boundary, so each gauge
    // value becomes one row unchanged.
    update(f, {"1700000400:1.5", "1700000700:2", "1700001000:1e300"});
    const std::string doc = dump(f);
    const std::string want_head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<zyl>\n"
        "  <version>0003</version>\n"
        "  <step>300</step>\n"
        "  <last_update>1700001000</last_update>\n"
        "  <last_update_usec>0</last_update_usec>\n"
        "  <ds>\n"
        "    <name>speed</name>\n"
        "    <type>GAUGE</type>\n"
        "    <minimal_heartbeat>600</minimal_heartbeat>\n"
        "    <min>0</min>\n"
        "    <max>NaN</max>\n"
        "    <last_ds>1e300</last_ds>\n";
    // The last reading is shown as the text that was given, 1e300, whereas the same number in a
    // row is printed as 1e+300.
    EXPECT_EQ(doc.substr(0, want_head.size()), want_head);
    // Ends at the opening of <cur_row>, so the test doesn't depend on which slot of the ring is
    // the current one.
    const std::string want_rows =
        "    <rows>3</rows>\n"
        "    <cur_row>";
    EXPECT_NE(doc.find(want_rows), std::string::npos) << doc;
    const std::string want_data =
        "    <database>\n"
        "      <row t=\"1700000400\">1.5</row>\n"
        "      <row t=\"1700000700\">2</row>\n"
        "      <row t=\"1700001000\">1e+300</row>\n"
        "    </database>\n"
        "  </rra>\n"
        "</zyl>\n";
    // Comparing the very end of the document fixes the order of the rows and also rules out
    // anything after </zyl>.
    EXPECT_EQ(doc.substr(doc.size() - want_data.size()), want_data) << doc;
}

TEST_F(DumpTest, OlderFileVersionsRoundTrip) {
    // Version 3 (no seasonal smoothing window) from creation; version 2
    // (a plain last-update time) made by editing a document.
    const std::string f = create("v3.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:10"});
    update(f, readings(4, 1700000000, 1));
    const std::string v3 = dump(f);
    EXPECT_NE(v3.find("<version>0003</version>"), std::string::npos);
    expect_round_trip(f);

    // Both edits are needed: a version 2 document has no microseconds element, so changing the
    // number alone would leave an element that doesn't belong there.
    std::string v2 = replace_first(v3, "<version>0003</version>", "<version>0002</version>");
    v2 = replace_first(v2, "  <last_update_usec>0</last_update_usec>\n", "");
    write_file(path("v2.xml"), v2);
    ASSERT_EQ(restore({path("v2.xml"), path("v2.zyl")}), 0) << zyl_get_error();
    // The restored file keeps version 2; restoring does not raise it to a newer version. The
    // header report below must differ in the version line alone.
    EXPECT_EQ(dump(path("v2.zyl")), v2);
    EXPECT_EQ(info(path("v2.zyl")),
              replace_first(info(f), "zyl_version = \"0003\"", "zyl_version = \"0002\""));
    // The legacy header is 8 bytes shorter and the spare tail 8 longer.
    EXPECT_EQ(read_file(path("v2.zyl")).size(), read_file(f).size());
}

TEST_F(DumpTest, TextThatIsNotPlainIsEscapedAndComesBack) {
    const std::string f = create("db.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:2"});
    {
        // The block closes the database before it is dumped. The text goes straight into the
        // header of the open file rather than through an update, and no write call follows: the
        // dump after the block must still find it.
        zyl_t db;
        zyl_init(&db);
        zyl_file_t *file = zyl_open(f.c_str(), &db, ZYL_OPEN_READWRITE);
        ASSERT_NE(file, nullptr);
        // Clears the whole field first, so no bytes of the former text remain behind the new
        // terminator.
        std::memset(db.pdp_prep[0].last_ds, 0, sizeof db.pdp_prep[0].last_ds);
        std::strcpy(db.pdp_prep[0].last_ds, "<a&b> \t\xe9\n\r");
        zyl_close(file);
        zyl_free(&db);
    }
    // Markup characters become named entities, while tab, newline, carriage return and the byte
    // 0xE9 become numeric references; the plain space stays. The carriage return needs this most:
    // an XML parser turns a literal one into a newline, so it would not survive the round trip.
    const std::string doc = dump(f);
    EXPECT_NE(doc.find("<last_ds>&lt;a&amp;b&gt; &#x9;&#xE9;&#xA;&#xD;</last_ds>"),
              std::string::npos)
        << doc;
    expect_round_trip(f);
}

TEST_F(DumpTest, StandardOutputAndANamedFileGetTheSameDocument) {
    const std::string f = create("db.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:5"});
    update(f, readings(3, 1700000000, 1));
    // Goes through the installed program so that its real standard output is captured, then
    // compares that with the document the library call writes to a file.
    const auto r = run({ZYLTOOL_PATH, "dump", f});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dump(f));
    const auto named = run({ZYLTOOL_PATH, "dump", f, path("out.xml")});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "");
    EXPECT_EQ(read_file(path("out.xml")), r.out);
    // The listing is sorted because a directory has no fixed order. Exactly two names also means
    // that neither dump left a temporary file.
    std::vector<std::string> names = list_dir(dir_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"db.zyl", "out.xml"}));

    // One argument too few, then one too many: both must fail, and the first must show the usage
    // text.
    EXPECT_EQ(call(zyl_dump, {"dump"}), -1);
    EXPECT_EQ(std::string(zyl_get_error()),
              "Usage: zyltool dump [--daemon <addr>] <file> [<output.xml>]");
    EXPECT_EQ(call(zyl_dump, {"dump", f, "a", "b"}), -1);
    EXPECT_EQ(call(zyl_dump, {"dump", path("missing.zyl")}), -1);
    EXPECT_EQ(std::string(zyl_get_error()),
              "opening '" + path("missing.zyl") + "': No such file or directory");
}

TEST_F(DumpTest, AnExistingOutputNeedsForce) {
    const std::string f = create("db.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:5"});
    const std::string xml = path("db.xml");
    write_file(xml, dump(f));
    write_file(path("taken.zyl"), "keep me");
    // The refusal must come before the target is touched, so its old contents are read back. With
    // the option, the same restore replaces them completely.
    EXPECT_EQ(restore({xml, path("taken.zyl")}), -1);
    EXPECT_EQ(std::string(zyl_get_error()),
              "'" + path("taken.zyl") + "' already exists; use --force-overwrite to replace it");
    EXPECT_EQ(read_file(path("taken.zyl")), "keep me");
    ASSERT_EQ(restore({"--force-overwrite", xml, path("taken.zyl")}), 0) << zyl_get_error();
    // This database was never updated, so its restored copy can be compared byte for byte.
    EXPECT_EQ(read_file(path("taken.zyl")), read_file(f));

    const std::string usage =
        "Usage: zyltool restore [--range-check|-r] [--force-overwrite|-f] <file.xml> <file.zyl>";
    EXPECT_EQ(restore({xml}), -1);
    EXPECT_EQ(std::string(zyl_get_error()), usage);
    // An option that isn't known is named in front of the usage text. None of these failing calls
    // may create n.zyl, which the last check of the test confirms.
    EXPECT_EQ(restore({"-x", xml, path("n.zyl")}), -1);
    EXPECT_EQ(std::string(zyl_get_error()), "unknown option '-x'. " + usage);
    EXPECT_EQ(restore({path("missing.xml"), path("n.zyl")}), -1);
    EXPECT_EQ(std::string(zyl_get_error()),
              "opening '" + path("missing.xml") + "': No such file or directory");
    EXPECT_FALSE(zyl::test::file_exists(path("n.zyl")));
}

TEST_F(DumpTest, RangeCheckTurnsRatesOutsideTheLimitsUnknown) {
    // The database gets no readings, so its rows are NaN until the edits below put known values in
    // them. Data source g has limits 0 to 100; x is computed from it and has none.
    const std::string f = create("db.zyl", {"DS:g:GAUGE:600:0:100", "DS:x:COMPUTE:g,2,*",
                                            "RRA:AVERAGE:0.5:1:3", "RRA:HWPREDICT:3:0.1:0.01:2"});
    std::string doc = dump(f);
    // Archive 0's rows, then the forecasting archive's, edited by hand.
    const size_t first = doc.find("<row t=");
    const size_t hw = doc.find("<row t=", doc.find("<cf>HWPREDICT</cf>"));
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(hw, std::string::npos);
    // Replaces the text between a row's opening and closing tags. It changes the length of doc, so
    // offsets behind the edited row are no longer valid afterwards.
    auto set_row = [&](size_t at, const std::string &values) {
        const size_t open = doc.find('>', at) + 1;
        doc.replace(open, doc.find("</row>", open) - open, values);
    };
    // The forecasting row lies further back, so it is edited first; editing archive 0 before it
    // would shift the offset hw. The position first stays good throughout, and the later rows are
    // looked up anew from it.
    set_row(hw, "-5 150");
    set_row(first, "-5 150");
    set_row(doc.find("<row t=", first + 1), "50 500");
    set_row(doc.find("<row t=", doc.find("<row t=", first + 1) + 1), "150 NaN");
    write_file(path("in.xml"), doc);
    // With limits 0 to 100 on g, the rows "-5 150", "50 500" and "150 NaN" should become "NaN
    // 150", "50 500" and "NaN NaN": the second column passes however large it is.
    ASSERT_EQ(restore({"-r", path("in.xml"), path("checked.zyl")}), 0) << zyl_get_error();
    const std::string checked = dump(path("checked.zyl"));
    // Computed data sources have no limits; other archives hold no rates.
    EXPECT_EQ(rows_of(checked, 0), (std::vector<std::string>{"NaN 150", "50 500", "NaN NaN"}));
    EXPECT_EQ(rows_of(checked, 1), (std::vector<std::string>{"-5 150", "NaN NaN", "NaN NaN"}));
    // Without the option the same values pass untouched, so the dump must equal the edited
    // document.
    ASSERT_EQ(restore({path("in.xml"), path("unchecked.zyl")}), 0) << zyl_get_error();
    EXPECT_EQ(dump(path("unchecked.zyl")), doc);
}

// Regression: a NaN written with a sign or a payload kept those bits in the
// restored file; every unknown value restores as the one quiet NaN.
TEST_F(DumpTest, EverySpellingOfNaNRestoresAsTheOneUnknownValue) {
    // A single data source is needed here: each row then holds one value, and an unknown row reads
    // exactly ">NaN<", the pattern the edit below looks for.
    const std::string f = create("db.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:3"});
    update(f, {"1700000300:1", "1700000600:U"});
    const std::string doc = dump(f);
    ASSERT_NE(doc.find("<min>NaN</min>"), std::string::npos) << doc;
    ASSERT_NE(doc.find(">NaN</row>"), std::string::npos) << doc;
    write_file(path("plain.xml"), doc);
    ASSERT_EQ(restore({path("plain.xml"), path("plain.zyl")}), 0) << zyl_get_error();
    const std::string plain = read_file(path("plain.zyl"));
    // Limits, the step's state, the consolidation state and the rows.
    for (const char *spelling : {"-NaN", "-nan", "nan(123)", "-NAN(0xfff)", "NaN()"}) {
        std::string edited = doc;
        // Swaps the three letters between '>' and '<' and moves on. None of the spellings leaves
        // ">NaN<" behind, so no place is edited twice.
        for (size_t at = 0; (at = edited.find(">NaN<", at)) != std::string::npos; ++at) {
            edited.replace(at + 1, 3, spelling);
        }
        write_file(path("edited.xml"), edited);
        ASSERT_EQ(restore({"-f", path("edited.xml"), path("edited.zyl")}), 0)
            << spelling << ": " << zyl_get_error();
        // Compares inside EXPECT_TRUE so that a failure prints the spelling and not two binary
        // files.
        EXPECT_TRUE(read_file(path("edited.zyl")) == plain) << spelling;
        EXPECT_EQ(dump(path("edited.zyl")), doc) << spelling;
    }
}

// A good document and one edit that breaks it.
struct bad_doc {
    // Besides naming the case in failures, the label selects the edit: expect_refused gives "wrong
    // root", "no archives" and "entity" special handling, so renaming one of those changes what is
    // tested.
    const char *what;
    std::string from,
        to;               // replace the first from by to; from empty: the whole document becomes to
    std::string marker;   // the message's line is that of marker in the edited document
    std::string message;  // after "file:line: "; empty: any message at that line
};

// Restores each edit of good and expects its refusal at its line, with
// nothing left but the document.
void expect_refused(const std::string &dir, const std::string &good,
                    const std::vector<bad_doc> &cases) {
    // dir must be empty apart from in.xml when this runs, because each case ends by comparing the
    // whole listing. Callers therefore delete their database first.
    const std::string xml = dir + "/in.xml";
    const std::string out = dir + "/out.zyl";
    for (const auto &c : cases) {
        std::string doc = good;
        const std::string what = c.what;
        // Both tags have to change. With one alone the document would not be well formed, and the
        // parser would refuse it before the name of the root is judged.
        if (what == "wrong root") {
            doc = replace_first(replace_first(doc, "<zyl>", "<database>"), "</zyl>", "</database>");
        } else if (what == "no archives") {
            // Cuts everything from the first archive on and closes the root again, leaving a
            // well-formed document that has data sources but no archive.
            doc = good.substr(0, good.find("  <rra>")) + "</zyl>\n";
        } else if (what == "entity") {
            // Takes two edits: the first declares the entity, the second uses it in <last_ds>. The
            // good document must therefore have 13 as its last reading.
            doc = replace_first(doc, c.from, c.to);
            doc = replace_first(doc, "<last_ds>13</last_ds>", "<last_ds>&e;</last_ds>");
        } else if (c.from.empty()) {
            doc = c.to;
        } else {
            doc = replace_first(doc, c.from, c.to);
        }
        write_file(xml, doc);
        EXPECT_EQ(call(zyl_restore, {"restore", xml, out}), -1) << c.what;
        const std::string msg = zyl_get_error();
        if (!c.marker.empty()) {
            // The line is worked out in the edited document, since an edit may add or remove
            // lines. Such a message must match exactly from its start.
            const std::string where = xml + ":" + std::to_string(line_of(doc, c.marker)) + ": ";
            EXPECT_EQ(msg.substr(0, where.size()), where) << c.what << ": " << msg;
            if (!c.message.empty()) {
                EXPECT_EQ(msg, where + c.message) << c.what;
            }
        } else {
            // Without a marker the case doesn't fix the line: the message must still begin with
            // the document's path, and any text given may stand anywhere in it.
            EXPECT_EQ(msg.rfind(xml + ":", 0), 0u) << c.what << ": " << msg;
            if (!c.message.empty()) {
                EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
            }
        }
        EXPECT_EQ(msg.find('\n'), std::string::npos) << c.what;
        // Neither the output nor a temporary file may remain. A leftover would also spoil the next
        // case, since the restore is run without the option to overwrite.
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{"in.xml"}) << c.what;
    }
}

TEST_F(DumpTest, MalformedDocumentsAreRefusedWithTheirLineAndLeaveNoFile) {
    // The one HWPREDICT definition brings companion archives, and the cases rely on their numbers:
    // 0 is AVERAGE, 1 HWPREDICT, 2 SEASONAL, 3 DEVSEASONAL and 4 DEVPREDICT.
    const std::string f = create("db.zyl",
                                 {"DS:g:GAUGE:600:0:100", "DS:x:COMPUTE:g,2,*",
                                  "RRA:AVERAGE:0.5:1:4", "RRA:HWPREDICT:4:0.1:0.01:2"},
                                 1699998200);
    update(f, {"1699998500:5", "1699998800:7", "1699999100:9", "1699999400:U", "1699999700:11",
               "1700000000:13"});
    const std::string good = dump(f);
    std::remove(f.c_str());
    const size_t row_at = good.find("      <row t=");
    // The first row as a whole line, from its indentation to its newline; the 7 is the length of
    // "</row>\n". Removing or doubling it changes the row count by exactly one.
    const std::string row0 = good.substr(row_at, good.find("</row>\n", row_at) + 7 - row_at);
    const size_t cur_at = good.find("<cur_row>");
    // The whole element is copied from the document because its value depends on where the ring
    // stands. The case replaces it with 4, just past the valid slots 0 to 3 of a four-row archive.
    const std::string cur0 = good.substr(cur_at, good.find("</cur_row>", cur_at) + 10 - cur_at);
    // Edits hit the first match, so those to <rows>, <cf> and <cur_row> concern archive 0. The
    // marker of "same name twice" includes the following line to reach the second data source
    // rather than the first. A bad link is reported at the archive's <rra>, not at the link
    // element.
    const std::vector<bad_doc> cases = {
        {"missing element", "  <step>300</step>\n", "", "<last_update>",
         "expected <step>, found <last_update>"},
        {"extra element", "<type>GAUGE</type>\n", "<type>GAUGE</type>\n    <colour>red</colour>\n",
         "<colour>", "expected <minimal_heartbeat>, found <colour>"},
        {"wrong root", "<zyl>", "<database>", "<database>", "expected <zyl>, found <database>"},
        {"version above 4", "<version>0004</version>", "<version>0005</version>", "<version>",
         "can't handle ZYL file version 0005"},
        {"short version", "<version>0004</version>", "<version>4</version>", "<version>",
         "<version> must be four digits, not '4'"},
        {"step not a number", "<step>300</step>", "<step>5m</step>", "<step>",
         "<step> must hold a whole number, not '5m'"},
        {"step zero", "<step>300</step>", "<step>0</step>", "<step>",
         "<step> 0: step size should be no less than one second"},
        {"minimum not a number", "<min>0</min>", "<min>zero</min>", "<min>",
         "<min> must hold a number, NaN or Inf, not 'zero'"},
        {"unknown type", "<type>GAUGE</type>", "<type>GAUGEX</type>", "<type>",
         "unknown data source type 'GAUGEX'"},
        {"bad name", "<name>g</name>", "<name>g g</name>", "<name>",
         "invalid data source name 'g g': the name must be 1 to 19 letters, digits, '_' or '-'"},
        {"same name twice", "<name>x</name>", "<name>g</name>", "<name>g</name>\n    <type>COMPUTE",
         "invalid data source name 'g': the name is already in use"},
        {"last_ds too long", "<last_ds>13</last_ds>",
         "<last_ds>" + std::string(30, '7') + "</last_ds>", "<last_ds>7",
         "<last_ds> holds more than 29 bytes"},
        {"expression refers to nothing", "<cdef>g,2,*</cdef>", "<cdef>g,zz,*</cdef>", "<cdef>",
         "invalid <cdef> 'g,zz,*': failed to parse computed data source"},
        {"unknown CF", "<cf>AVERAGE</cf>", "<cf>AVG</cf>", "<cf>",
         "unknown consolidation function 'AVG'"},
        {"no points per row", "<pdp_per_row>1</pdp_per_row>", "<pdp_per_row>0</pdp_per_row>",
         "<pdp_per_row>", "<pdp_per_row> 0: steps must be a whole number, at least 1"},
        {"cur_row outside", cur0, "<cur_row>4</cur_row>", "<cur_row>4",
         "<cur_row> must be less than the 4 rows"},
        {"history too short", "<history>000000000</history>", "<history>01</history>", "<history>",
         "<history> must be 9 characters 0 or 1, not '01'"},
        {"link to nowhere", "<dependent_rra_idx>2</dependent_rra_idx>",
         "<dependent_rra_idx>9</dependent_rra_idx>", "  <rra>\n    <cf>HWPREDICT",
         "<dependent_rra_idx> of archive 1: the link names no archive of the file"},
        {"row missing", row0, "", "", ""},
        {"row too many", row0, row0 + row0, "", "archive 0 holds more rows than the 4 of <rows>"},
        {"value not a number", row0, replace_first(row0, "\">", "\">abc "), "abc",
         "row 0 of archive 0: 'abc' is not a number"},
        {"too few values", row0, "      <row t=\"0\">1</row>\n", "<row t=\"0\">",
         "row 0 of archive 0 holds 1 values, expected 2"},
        {"too many values", row0, "      <row t=\"0\">1 2 3</row>\n", "<row t=\"0\">",
         "row 0 of archive 0 holds more than 2 values"},
        {"rows too few in count", "<rows>4</rows>", "<rows>5</rows>", "", ""},
        {"no archives", "", "", "", ""},
        {"not well formed", "<step>300</step>", "<step>300</stp>", "<step>", ""},
        {"cut short", "", good.substr(0, good.size() / 2), "", ""},
        {"empty", "", " ", "", ""},
        {"entity", "<zyl>", "<!DOCTYPE zyl [<!ENTITY e \"x\">]>\n<zyl>", "", ""},
        {"text after the root", "</zyl>\n", "</zyl>\n<zyl/>\n", "", ""},
    };
    expect_refused(dir_, good, cases);
}

// What creation and tune refuse, restore refuses too: at the line of the
// element, and before anything is written.
TEST_F(DumpTest, DefinitionsThatCreationAndTuneRefuseAreRefused) {
    const std::string f = create(
        "db.zyl", {"DS:g:GAUGE:600:0:100", "RRA:AVERAGE:0.5:1:4", "RRA:HWPREDICT:4:0.1:0.01:2"},
        1699998200);
    const std::string good = dump(f);
    std::remove(f.c_str());
    // Link errors are reported at the line where the archive opens. These markers start with that
    // <rra> and run on to the <cf>, which tells the archives apart.
    const std::string hw = "  <rra>\n    <cf>HWPREDICT";
    const std::string devseasonal = "  <rra>\n    <cf>DEVSEASONAL";
    const std::string devpredict = "  <rra>\n    <cf>DEVPREDICT";
    // A rule about two values is reported at the later element, so a bad minimum appears at <max>.
    // The edit in "season linked away from its forecast" changes archive 2, but the error falls on
    // archive 1, whose link is no longer returned. In the last case 14316558 x 300 = 4294967400,
    // just over 4294967296; one step fewer gives 4294967100.
    const std::vector<bad_doc> cases = {
        {"heartbeat 0", "<minimal_heartbeat>600</minimal_heartbeat>",
         "<minimal_heartbeat>0</minimal_heartbeat>", "<minimal_heartbeat>",
         "<minimal_heartbeat> 0: heartbeat must be a whole number of seconds, at least 1"},
        {"minimum above maximum", "<min>0</min>", "<min>200</min>", "<max>",
         "<min> 200, <max> 100: minimum must be less than maximum"},
        {"minimum equal to maximum", "<min>0</min>", "<min>100</min>", "<max>",
         "<min> 100, <max> 100: minimum must be less than maximum"},
        {"infinite minimum", "<min>0</min>", "<min>-Inf</min>", "<min>",
         "<min> must be a number or NaN, not -Inf"},
        {"infinite maximum", "<max>100</max>", "<max>Inf</max>", "<max>",
         "<max> must be a number or NaN, not Inf"},
        {"xff 1", "<xff>0.5</xff>", "<xff>1</xff>", "<xff>",
         "<xff> 1: xff must be at least 0 and less than 1"},
        {"xff NaN", "<xff>0.5</xff>", "<xff>NaN</xff>", "<xff>",
         "<xff> NaN: xff must be at least 0 and less than 1"},
        {"xff negative", "<xff>0.5</xff>", "<xff>-0.1</xff>", "<xff>",
         "<xff> -0.1: xff must be at least 0 and less than 1"},
        {"alpha 2", "<alpha>0.1</alpha>", "<alpha>2</alpha>", "<alpha>",
         "<alpha> 2: alpha must be greater than 0 and less than 1"},
        {"alpha NaN", "<alpha>0.1</alpha>", "<alpha>NaN</alpha>", "<alpha>",
         "<alpha> NaN: alpha must be greater than 0 and less than 1"},
        {"beta 0", "<beta>0.01</beta>", "<beta>0</beta>", "<beta>",
         "<beta> 0: beta must be greater than 0 and less than 1"},
        {"gamma 1", "<gamma>0.1</gamma>", "<gamma>1</gamma>", "<gamma>",
         "<gamma> 1: gamma must be greater than 0 and less than 1"},
        {"smoothing window 1", "<smoothing_window>0.05</smoothing_window>",
         "<smoothing_window>1</smoothing_window>", "<smoothing_window>",
         "<smoothing_window> 1: smoothing-window must be at least 0 and less than 1"},
        {"delta_pos 0", "<delta_pos>2</delta_pos>", "<delta_pos>0</delta_pos>", "<delta_pos>",
         "<delta_pos> 0: deltapos must be a positive number"},
        {"delta_neg NaN", "<delta_neg>2</delta_neg>", "<delta_neg>NaN</delta_neg>", "<delta_neg>",
         "<delta_neg> NaN: deltaneg must be a positive number"},
        {"window 0", "<window_length>9</window_length>", "<window_length>0</window_length>",
         "<window_length>", "<window_length> 0: window length must be from 1 to 28"},
        {"threshold above the window", "<failure_threshold>7</failure_threshold>",
         "<failure_threshold>10</failure_threshold>", "<failure_threshold>",
         "<failure_threshold> 10, <window_length> 9: failure threshold must be from 1 to the "
         "window length"},
        {"threshold 0", "<failure_threshold>7</failure_threshold>",
         "<failure_threshold>0</failure_threshold>", "<failure_threshold>",
         "<failure_threshold> 0, <window_length> 9: failure threshold must be from 1 to the window "
         "length"},
        {"forecast linked to itself", "<dependent_rra_idx>2</dependent_rra_idx>",
         "<dependent_rra_idx>1</dependent_rra_idx>", hw,
         "<dependent_rra_idx> of archive 1: the link names the archive itself"},
        {"forecast linked to a DEVSEASONAL", "<dependent_rra_idx>2</dependent_rra_idx>",
         "<dependent_rra_idx>3</dependent_rra_idx>", hw,
         "<dependent_rra_idx> of archive 1 names archive 3 (DEVSEASONAL): the link must name a "
         "SEASONAL "
         "archive that links back to this one"},
        {"deviation season linked to an AVERAGE",
         "<cf>DEVSEASONAL</cf>\n    <pdp_per_row>1</pdp_per_row>\n    <gamma>0.1</gamma>\n"
         "    <smoothing_window>0.05</smoothing_window>\n    "
         "<dependent_rra_idx>1</dependent_rra_idx>",
         "<cf>DEVSEASONAL</cf>\n    <pdp_per_row>1</pdp_per_row>\n    <gamma>0.1</gamma>\n"
         "    <smoothing_window>0.05</smoothing_window>\n    "
         "<dependent_rra_idx>0</dependent_rra_idx>",
         devseasonal,
         "<dependent_rra_idx> of archive 3 names archive 0 (AVERAGE): the link must name a "
         "HWPREDICT or "
         "MHWPREDICT archive"},
        {"season linked away from its forecast", "<dependent_rra_idx>1</dependent_rra_idx>",
         "<dependent_rra_idx>0</dependent_rra_idx>", hw,
         "<dependent_rra_idx> of archive 1 names archive 2 (SEASONAL): the link must name a "
         "SEASONAL "
         "archive that links back to this one"},
        {"deviation prediction linked to a SEASONAL", "<dependent_rra_idx>3</dependent_rra_idx>",
         "<dependent_rra_idx>2</dependent_rra_idx>", devpredict,
         "<dependent_rra_idx> of archive 4 names archive 2 (SEASONAL): the link must name a "
         "DEVSEASONAL archive"},
        {"a row of more than 2^32 s", "<pdp_per_row>1</pdp_per_row>",
         "<pdp_per_row>14316558</pdp_per_row>", "<pdp_per_row>",
         "a row of 14316558 steps of 300 seconds spans more than 4294967296 seconds"},
    };
    expect_refused(dir_, good, cases);
    // The document itself restores.
    write_file(path("in.xml"), good);
    // Shows that the refusals above came from the edits and not from the document they share. No
    // overwrite option is needed, because no case may have left out.zyl behind.
    EXPECT_EQ(restore({path("in.xml"), path("out.zyl")}), 0) << zyl_get_error();
}

// Many data sources restore with their names in order.  (That the time
// grows linearly with their number, bench/zyl_parsers_bench.cpp shows.)
TEST_F(DumpTest, ManyDataSourcesRestore) {
    // Built by hand, with the elements in the order a restore expects but without the usual
    // indentation, which carries no meaning.
    std::string doc =
        "<zyl>\n<version>0003</version>\n<step>300</step>\n<last_update>1700000000</last_update>\n"
        "<last_update_usec>0</last_update_usec>\n";
    constexpr int n = 5000;
    for (int i = 0; i < n; ++i) {
        doc += "<ds><name>d" + std::to_string(i) +
               "</name><type>GAUGE</type><minimal_heartbeat>600</minimal_heartbeat><min>NaN</"
               "min><max>NaN</max>"
               "<last_ds>U</last_ds><value>NaN</value><unknown_sec>0</unknown_sec></ds>\n";
    }
    doc += "<rra><cf>LAST</cf><pdp_per_row>1</pdp_per_row><xff>0.5</xff><cdp_prep>\n";
    // The consolidation state needs one entry for each data source, in the same order as the
    // definitions above.
    for (int i = 0; i < n; ++i) {
        doc +=
            "<ds><value>NaN</value><unknown_datapoints>0</unknown_datapoints><primary_value>0</"
            "primary_value>"
            "<secondary_value>0</secondary_value></ds>\n";
    }
    // The row has no time attribute, and the restore must accept that. It holds n values separated
    // by single spaces, with none in front of the first.
    doc += "</cdp_prep><rows>1</rows><cur_row>0</cur_row><database><row>";
    for (int i = 0; i < n; ++i) doc += i == 0 ? "1" : " 1";
    doc += "</row></database></rra></zyl>\n";
    write_file(path("many.xml"), doc);
    ASSERT_EQ(restore({path("many.xml"), path("many.zyl")}), 0) << zyl_get_error();
    zyl_clear_error();
    time_t last = 0;
    unsigned long count = 0;
    char **names = nullptr, **values = nullptr;
    ASSERT_EQ(zyl_lastupdate_r(path("many.zyl").c_str(), &last, &count, &names, &values), 0)
        << zyl_get_error();
    EXPECT_EQ(count, static_cast<unsigned long>(n));
    // The last name, d4999, shows that the order was kept to the end of the list.
    EXPECT_STREQ(names[n - 1], "d4999");
    // The call hands over both arrays and each string in them, so the strings are freed one by one
    // before the arrays that hold them.
    for (unsigned long i = 0; i < count; ++i) {
        std::free(names[i]);
        std::free(values[i]);
    }
    std::free(names);
    std::free(values);
}

TEST_F(DumpTest, RowCountsThatDisagreeNameBothCounts) {
    const std::string f = create("db.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:3"});
    const std::string good = dump(f);
    const std::string row = good.substr(good.find("      <row t="),
                                        good.find("</row>\n") + 7 - good.find("      <row t="));
    // Tries the mismatch from both sides: first a row is removed while <rows> stays 3, then the
    // rows stay while <rows> says 4. The message must give the counted and the declared number.
    write_file(path("in.xml"), replace_first(good, row, ""));
    EXPECT_EQ(restore({path("in.xml"), path("out.zyl")}), -1);
    EXPECT_NE(std::string(zyl_get_error()).find(": archive 0 holds 2 rows, but <rows> says 3"),
              std::string::npos)
        << zyl_get_error();
    write_file(path("in.xml"), replace_first(good, "<rows>3</rows>", "<rows>4</rows>"));
    EXPECT_EQ(restore({path("in.xml"), path("out.zyl")}), -1);
    EXPECT_NE(std::string(zyl_get_error()).find(": archive 0 holds 3 rows, but <rows> says 4"),
              std::string::npos)
        << zyl_get_error();
    EXPECT_FALSE(zyl::test::file_exists(path("out.zyl")));
}

TEST_F(DumpTest, FailingCallsLeaveNoFileBehind) {
    const std::string f =
        create("db.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:5", "RRA:MAX:0.5:2:5"});
    update(f, readings(8, 1700000000, 1));
    const std::string xml = path("db.xml");
    write_file(xml, dump(f));
    for (bool dumping : {true, false}) {
        const std::string out = path(dumping ? "out.xml" : "out.zyl");
        // Makes the n-th system call fail, for n = 1, 2, 3 and so on, until a run finishes without
        // reaching the fault. Each failure point of the dump, and then of the restore, is thus
        // visited in turn.
        for (int n = 1;; ++n) {
            int rc = 0;
            bool failed = false;
            {
                // The injector lives in this block alone, so the directory listing and file reads
                // that follow run without it. Its findings must be read before the block ends.
                zyl::test::fault_injector fi(n);
                if (dumping) {
                    zyl_clear_error();
                    rc = zyl_dump_r(f.c_str(), out.c_str());
                } else {
                    rc = restore({xml, out});
                }
                failed = fi.failed();
                // Whether the operation succeeded or failed, it must have closed each descriptor
                // and unmapped each mapping it took.
                EXPECT_EQ(fi.open_fds(), 0) << "call " << n;
                EXPECT_EQ(fi.live_mappings(), 0) << "call " << n;
            }
            std::vector<std::string> names = list_dir(dir_);
            std::sort(names.begin(), names.end());
            // No fault fired, so n is beyond the last call of the operation. This run must succeed
            // with complete output, and it ends the loop for this direction.
            if (!failed) {
                ASSERT_EQ(rc, 0) << zyl_get_error();
                EXPECT_EQ(read_file(out), dumping ? read_file(xml) : read_file(f));
                std::remove(out.c_str());
                break;
            }
            if (rc == 0) {
                std::remove(out.c_str());  // a failed hint may still succeed
            } else {
                EXPECT_NE(std::string(zyl_get_error()), "") << "call " << n;
                // Never about a file without a name.
                EXPECT_EQ(std::string(zyl_get_error()).find("''"), std::string::npos)
                    << zyl_get_error();
                // After a reported failure just the two inputs may remain: no partial output and
                // no temporary file.
                EXPECT_EQ(names, (std::vector<std::string>{"db.xml", "db.zyl"})) << "call " << n;
            }
            // Keeps the loop finite should a fault fire at each n.
            ASSERT_LT(n, 200);
        }
    }
}

// A full file system at the reservation of the output: the message names
// the file being restored (never the scratch or temporary file, never an
// empty name), and nothing stays.
int fake_fallocate(int, off_t, off_t) { return ENOSPC; }

TEST_F(DumpTest, NoSpaceForTheOutputLeavesNoFile) {
    const std::string f = create("db.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:5"});
    const std::string xml = path("db.xml");
    write_file(xml, dump(f));
    const zyl::sys_table saved = zyl::sys;
    // posix_fallocate reports an error through its return value and not through errno, so the
    // replacement simply returns ENOSPC.
    zyl::sys.posix_fallocate = fake_fallocate;
    const int rc = restore({xml, path("out.zyl")});
    // Puts the real table back before any check, so that nothing after this restore, here or in a
    // later test, meets the replaced call.
    zyl::sys = saved;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(std::string(zyl_get_error()),
              "writing '" + path("out.zyl") + "': No space left on device");
    std::vector<std::string> names = list_dir(dir_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"db.xml", "db.zyl"}));
}

// The shared libraries a program run with argv loads, start-up and dlopen
// alike, as the dynamic loader reports them.
std::vector<std::string> loaded_libraries(const std::vector<std::string> &argv) {
    // LD_DEBUG=files makes the dynamic loader describe on standard error each library it handles,
    // including those opened while the program runs.
    const auto r = run(argv, "", {"LD_DEBUG=files", "ZYLCACHED_ADDRESS="});
    // The trace is long, so a failure shows just its last line. Searching from size - 2 skips the
    // newline that ends the output.
    EXPECT_EQ(r.status, 0) << argv[1] << ": "
                           << r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    std::vector<std::string> libs;
    // Takes the text after each "file=" up to a space, semicolon or newline. A library may appear
    // several times in the result, which does no harm to callers that just search it.
    for (size_t at = r.err.find("file="); at != std::string::npos;
         at = r.err.find("file=", at + 1)) {
        const size_t from = at + 5;
        libs.push_back(r.err.substr(from, r.err.find_first_of(" ;\n", from) - from));
    }
    return libs;
}

// Whether the program at path starts through the dynamic loader (has an
// interpreter); a static one loads no library at all.
bool has_interpreter(const std::string &path) {
    // Reads the 64-bit ELF header. A file that can't be opened or is too short counts as having no
    // interpreter.
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char *>(&eh), sizeof eh)) return false;
    // Walks the program headers, which start at e_phoff and follow one another; a PT_INTERP entry
    // is the one that names the dynamic loader.
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        in.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
        if (!in.read(reinterpret_cast<char *>(&ph), sizeof ph)) return false;
        if (ph.p_type == PT_INTERP) return true;
    }
    return false;
}

// Every program linked the XML parser and its dependencies (a 31 MB data
// library among them), which took most of a one-shot update's time: only a
// restore may load it, and no program loads a drawing library it does not use.
TEST_F(DumpTest, OnlyRestoreLoadsTheXmlParser) {
    const std::string f = create("db.zyl", {"DS:g:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:5"});
    const std::string tool = ZYLTOOL_PATH;
    // Looks for the second program in the directory of the first, by cutting the path after its
    // last slash.
    const std::string zylupdate = tool.substr(0, tool.rfind('/') + 1) + "zylupdate";
    ASSERT_TRUE(zyl::test::file_exists(zylupdate)) << zylupdate;
    // Matched as parts of names, so version suffixes don't matter. "libz.so" is written out
    // further because "libz" alone would also match libraries such as libzstd.
    const std::vector<std::string> heavy = {"libxml2",     "libicu",   "libexpat", "liblzma",
                                            "libz.so",     "libcairo", "libpango", "libfontconfig",
                                            "libfreetype", "libpng"};
    // The dump comes last and leaves db.xml, which the restore after the loop needs as its input.
    const std::vector<std::vector<std::string>> runs = {{zylupdate, f, "N:1"},
                                                        {tool, "update", f, "N:2"},
                                                        {tool, "fetch", f, "AVERAGE"},
                                                        {tool, "info", f},
                                                        {tool, "dump", f, path("db.xml")}};
    for (const auto &argv : runs) {
        const std::vector<std::string> libs = loaded_libraries(argv);
        // An empty list would pass the search below without proving anything, so a dynamically
        // linked program must have reported at least one library.
        if (has_interpreter(argv[0])) {
            EXPECT_FALSE(libs.empty()) << argv[1] << ": the loader reported nothing";
        }
        for (const auto &lib : libs) {
            for (const auto &h : heavy) {
                EXPECT_EQ(lib.find(h), std::string::npos) << argv[1] << " loads " << lib;
            }
        }
    }
    const std::vector<std::string> libs =
        loaded_libraries({tool, "restore", path("db.xml"), path("back.zyl")});
    // The counterpart to the loop: finding the parser here shows that the trace does reveal a
    // library loaded on demand, so its absence above means something.
    EXPECT_NE(std::find(libs.begin(), libs.end(), "libexpat.so.1"), libs.end())
        << "restore loads no XML parser";
    EXPECT_EQ(dump(path("back.zyl")), read_file(path("db.xml")));
}

TEST_F(DumpTest, ZyltoolReportsABadDocumentOnOneLine) {
    // <step> is never closed, so the parser first notices the mismatch at </zyl>, on the fourth
    // line of the document. That is the line the message must give.
    write_file(path("bad.xml"), "<zyl>\n  <version>0003</version>\n  <step>300\n</zyl>\n");
    const auto r = run({ZYLTOOL_PATH, "restore", path("bad.xml"), path("out.zyl")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ERROR: " + path("bad.xml") + ":4: ", 0), 0u) << r.err;
    // One newline in total: the program prints the message once, on a single line, with no usage
    // text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(zyl::test::file_exists(path("out.zyl")));
}

}  // namespace
