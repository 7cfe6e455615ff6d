// zyltool graph and graphv as a user runs them, on a database made here:
// the images read back by real decoders (Pillow for PNG, xmllint and
// rsvg-convert for SVG, pdfinfo for PDF), colours and shapes where the
// info list says the plot lies, PRINT lines of known series, the size and
// --imginfo lines, "-", --lazy, and refused commands that leave no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "zyl.h"

namespace {

using zyl::test::read_file;
using zyl::test::run_result;
using zyl::test::write_file;

// The same absolute path is tested for and then run, so the interpreter that was checked is the
// one used.
const char *const python = "/usr/bin/python3";

// Rows 1..100 of the database: x = k (a ramp), c = 40.
constexpr long step = 300;
// With 100 rows the numbers come out even: row k lies at k percent of the time range and has the
// value k, and the range ends at 1700000100 + 30000 = 1700030100.
constexpr long rows = 100;
constexpr long base = 1700000100;  // a multiple of the step
constexpr long end_time = base + rows * step;

// Given to each run of the tool, so that number formats, time labels and any daemon address in the
// caller's environment cannot alter the results.
const std::vector<std::string> plain_env = {"LC_ALL=C", "LANG=", "ZYLCACHED_ADDRESS=", "TZ=UTC"};

bool executable(const char *path) { return access(path, X_OK) == 0; }

bool have_pillow() {
    // A static local is computed once per process, so the cost of starting Python is paid once.
    // The import is not tried when the interpreter is absent.
    static const bool have =
        executable(python) && zyl::test::run({python, "-c", "import PIL.Image"}).status == 0;
    return have;
}

using rgb = std::array<int, 3>;

// Size of an image Pillow reads, and the colours at points (x, y).
struct decoded {
    // Stays false until the size and every requested colour have been read, so a test can stop on
    // it before it indexes the colours.
    bool ok = false;
    int width = 0, height = 0;
    std::vector<rgb> colors;
};

// Runs a small Python script that prints the format and size on one line and then one colour per
// point, in the order given, so colors[i] belongs to points[i]. Converting to RGB drops any alpha
// channel. A file Pillow cannot read adds a test failure and returns with ok false.
decoded decode(const std::string &path, const std::vector<std::array<int, 2>> &points = {}) {
    static const char *const script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1]); im.load(); rgb = im.convert('RGB')\n"
        "print(im.format, im.size[0], im.size[1])\n"
        "for p in sys.argv[2:]:\n"
        "    x, y = map(int, p.split(','))\n"
        "    print(*rgb.getpixel((x, y)))\n";
    std::vector<std::string> args = {python, "-c", script, path};
    for (const auto &p : points) args.push_back(std::to_string(p[0]) + "," + std::to_string(p[1]));
    const run_result r = zyl::test::run(args);
    decoded d;
    if (r.status != 0) {
        ADD_FAILURE() << "Pillow cannot read " << path << ": " << r.err;
        return d;
    }
    std::istringstream in(r.out);
    std::string format;
    in >> format >> d.width >> d.height;
    for (size_t i = 0; i < points.size(); ++i) {
        rgb c{};
        in >> c[0] >> c[1] >> c[2];
        d.colors.push_back(c);
    }
    // Stream failure is sticky, so one check at the end covers all the reads above: a missing
    // number anywhere leaves ok false.
    d.ok = static_cast<bool>(in);
    return d;
}

// "key = value" lines of an info list; strings without their quotes.
std::map<std::string, std::string> info_map(const std::string &out) {
    // Keys are unique here: if one came twice, the later value would replace the earlier. Callers
    // keep the map non-const because they look keys up with operator[], which gives an empty
    // string for a missing key, and std::stoi then throws on it.
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The line is split at the first separator, so a value may itself contain " = ". Lines
        // without one are skipped.
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 3);
        // The length check keeps a lone quote from being taken for both the opening and the
        // closing one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        m[line.substr(0, eq)] = v;
    }
    return m;
}

class GraphTest : public zyl::test::temp_dir_test {
protected:
    // Gives every test a fresh database of 100 rows, with x rising from 1 to 100 and c constant at
    // 40. The fatal assertions keep a test from running on a database that was not made.
    void SetUp() override {
        temp_dir_test::SetUp();
        db_ = path("db.zyl");
        run_result r =
            tool({"create", db_, "--start", std::to_string(base), "--step", std::to_string(step),
                  "DS:x:GAUGE:600:U:U", "DS:c:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:200"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> update = {"update", db_};
        // All rows go into one update command. For k = 1 the argument is 1700000400:1:40. The
        // archive has 200 rows of one step each, so none of the 100 is overwritten.
        for (long k = 1; k <= rows; ++k) {
            update.push_back(std::to_string(base + k * step) + ":" + std::to_string(k) + ":40");
        }
        r = tool(update);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Runs the tool inside the temporary directory. A relative image name such as a.png therefore
    // lands where path("a.png") finds it, and next to the files that left_over lists.
    run_result tool(std::vector<std::string> args) const {
        args.insert(args.begin(), ZYLTOOL_PATH);
        return zyl::test::run(args, "", plain_env, dir_);
    }

    // graph or graphv of file over the database's rows, 400x200, then args.
    run_result graph(const char *command, const std::string &file,
                     const std::vector<std::string> &args) const {
        // The caller's arguments are added last, so an option repeated there, such as a -w of its
        // own, takes the place of the default given here. The definitions of x and c come first
        // and can be used by any element.
        std::vector<std::string> all = {command,
                                        file,
                                        "-s",
                                        std::to_string(base),
                                        "-e",
                                        std::to_string(end_time),
                                        "-w",
                                        "400",
                                        "-h",
                                        "200",
                                        "DEF:x=" + db_ + ":x:AVERAGE",
                                        "DEF:c=" + db_ + ":c:AVERAGE"};
        all.insert(all.end(), args.begin(), args.end());
        return tool(all);
    }

    // The files in the directory besides the database.
    std::vector<std::string> left_over() const {
        // An empty result is how the tests of refused commands see that neither an image nor a
        // temporary file was left behind.
        std::vector<std::string> out;
        for (const std::string &f : zyl::test::list_dir(dir_)) {
            if (f != "db.zyl") out.push_back(f);
        }
        return out;
    }

    std::string db_;
};

// Output without a newline is returned whole, since the search then yields npos and substr takes
// everything.
std::string size_line(const run_result &r) { return r.out.substr(0, r.out.find('\n')); }

TEST_F(GraphTest, PngBackCanvasLineAreaAndRuleWhereTheValuesMap) {
    if (!have_pillow()) GTEST_SKIP() << "python3-pil is not installed (/usr/bin/python3 PIL)";
    // No border, no grids and rigid limits of 0 and 100 leave plain colours at the sampled points
    // and make the row of each value computable.
    const std::vector<std::string> args = {"--border",
                                           "0",
                                           "-c",
                                           "BACK#203040",
                                           "-c",
                                           "CANVAS#f0e0d0",
                                           "-x",
                                           "none",
                                           "-y",
                                           "none",
                                           "-l",
                                           "0",
                                           "-u",
                                           "100",
                                           "-r",
                                           "AREA:c#00ff00",
                                           "LINE1:c#ff0000",
                                           "HRULE:80#0000ff:limit"};
    // The chart is drawn by both commands with the same arguments. Only graphv reports where the
    // plot lies, and its geometry is then used to sample both images.
    const run_result g = graph("graph", "a.png", args);
    ASSERT_EQ(g.status, 0) << g.err;
    const run_result v = graph("graphv", "b.png", args);
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    const int left = std::stoi(info["graph_left"]), top = std::stoi(info["graph_top"]);
    const int width = std::stoi(info["graph_width"]), height = std::stoi(info["graph_height"]);
    const double vmin = std::stod(info["value_min"]), vmax = std::stod(info["value_max"]);
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 200);
    EXPECT_EQ(vmin, 0);
    EXPECT_EQ(vmax, 100);
    EXPECT_EQ(size_line(g), info["image_width"] + "x" + info["image_height"]);

    // Rows count downwards from the top, so the scaled value is subtracted from the bottom edge.
    // With a height of 200, the value 40 falls 80 pixels above the bottom, at top + 120, and the
    // value 80 at top + 40.
    auto row_of = [&](double value) {
        return static_cast<int>(std::floor(top + height - (value - vmin) / (vmax - vmin) * height));
    };
    const int x = left + width / 2;
    const int line_row = row_of(40), rule_row = row_of(80);
    // The order matters because the checks below go by index: 0 to 4 are these fixed points, 5 to
    // 7 the rows around the line and 8 to 10 the rows around the rule.
    std::vector<std::array<int, 2>> points = {
        {1, 1}, {x, top + 3}, {x, line_row - 8}, {x, line_row + 8}, {x, top + height - 3}};
    // Rounding may put a one-pixel line in the computed row or in a neighbour, so three rows are
    // sampled and the checks count how many carry the colour.
    for (int dy = -1; dy <= 1; ++dy) points.push_back({x, line_row + dy});
    for (int dy = -1; dy <= 1; ++dy) points.push_back({x, rule_row + dy});
    for (const char *file : {"a.png", "b.png"}) {
        const decoded d = decode(path(file), points);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(std::to_string(d.width) + "x" + std::to_string(d.height), size_line(g));
        EXPECT_EQ(d.colors[0], (rgb{0x20, 0x30, 0x40})) << "BACK";
        EXPECT_EQ(d.colors[1], (rgb{0xf0, 0xe0, 0xd0})) << "CANVAS";
        EXPECT_EQ(d.colors[2], (rgb{0xf0, 0xe0, 0xd0})) << "canvas above the area";
        EXPECT_EQ(d.colors[3], (rgb{0, 255, 0})) << "area below the line";
        EXPECT_EQ(d.colors[4], (rgb{0, 255, 0})) << "area down to the bottom";
        int red = 0, blue = 0;
        for (int i = 0; i < 3; ++i) {
            // Each comparison adds 0 or 1. A total of 1 means a crisp line: one blurred over two
            // rows would give 0 pure pixels, and one drawn two pixels thick would give 2.
            red += d.colors[5 + i] == rgb{255, 0, 0};
            blue += d.colors[8 + i] == rgb{0, 0, 255};
        }
        EXPECT_EQ(red, 1) << "one red row at " << line_row << " +-1";
        EXPECT_EQ(blue, 1) << "one blue row at " << rule_row << " +-1";
    }
}

TEST_F(GraphTest, StackedAreasUnknownGapsTicksAndVrule) {
    if (!have_pillow()) GTEST_SKIP() << "python3-pil is not installed (/usr/bin/python3 PIL)";
    // g is c (40) over the first 40 rows and unknown after them.
    const run_result v =
        graph("graphv", "s.png",
              {"--border", "0", "-c", "CANVAS#ffffff", "-x", "none", "-y", "none", "-l", "0", "-u",
               "100", "-r", "CDEF:g=x,40,GT,UNKN,c,IF", "AREA:c#00ff00", "AREA:c#0000ff::STACK",
               "LINE1:g#ff0000", "TICK:x#ff00ff:0.1",
               "VRULE:" + std::to_string(base + 75 * step) + "#000000"});
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    const int left = std::stoi(info["graph_left"]), top = std::stoi(info["graph_top"]);
    const int width = std::stoi(info["graph_width"]), height = std::stoi(info["graph_height"]);
    auto row = [&](double value) {
        return static_cast<int>(std::floor(top + height - value / 100 * height));
    };
    // Time runs evenly over the width: a fraction of 0.2 is near row 20, where g is known, 0.6 is
    // near row 60, where it is not, and 0.75 is exactly the time of the vertical rule.
    auto col = [&](double fraction) {
        return static_cast<int>(std::floor(left + fraction * width));
    };
    // The tick height of 0.1 covers the lowest 20 of 200 pixels. The value 3 lies 6 pixels above
    // the bottom and so within the ticks, which must show over the area beneath them.
    const decoded d = decode(path("s.png"), {{col(0.2), row(20)},  // the first area
                                             {col(0.2), row(60)},  // the stack on it
                                             {col(0.2), row(90)},  // above both
                                             {col(0.2), row(40)},  // the line where g is known
                                             {col(0.6), row(40)},  // no line where it is not
                                             {col(0.2), row(3)},   // ticks in the bottom tenth
                                             {col(0.75), row(90)}});
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.colors[0], (rgb{0, 255, 0}));
    EXPECT_EQ(d.colors[1], (rgb{0, 0, 255}));
    EXPECT_EQ(d.colors[2], (rgb{255, 255, 255}));
    EXPECT_EQ(d.colors[3], (rgb{255, 0, 0}));
    // Row 40 is where the two areas meet, so the exact colour there depends on rounding. The test
    // asks only that it is not the red of the line.
    EXPECT_NE(d.colors[4], (rgb{255, 0, 0}));
    EXPECT_EQ(d.colors[5], (rgb{255, 0, 255}));
    EXPECT_EQ(d.colors[6], (rgb{0, 0, 0})) << "VRULE at three quarters";
}

// A translucent stepped line is blended once everywhere: its corners and
// the joints of its pieces were darker, or left a seam.
TEST_F(GraphTest, TranslucentStepLineHasOneColour) {
    if (!have_pillow()) GTEST_SKIP() << "python3-pil is not installed (/usr/bin/python3 PIL)";
    // The value of s depends on time alone, since x is popped again. Dividing by 1500 and taking
    // the remainder by 4 gives a staircase of 0, 1, 2, 3 that changes every five steps, with many
    // corners and joints within limits of 0 and 5.
    const run_result g = graph(
        "graph", "t.png",
        {"--border", "0", "-c", "CANVAS#ffffff", "-c", "BACK#ffffff", "-x", "none", "-y", "none",
         "-l", "0", "-u", "5", "-r", "CDEF:s=x,POP,TIME,1500,/,FLOOR,4,%", "LINE3:s#ff000080"});
    ASSERT_EQ(g.status, 0) << g.err;
    // Collects the distinct colours of all clearly reddish pixels. Places where pieces of the line
    // overlapped would be darker and add a second entry to the set.
    static const char *const script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1]).convert('RGB')\n"
        "print(sorted({p for p in im.getdata() if p[0] - p[1] > 40}))\n";
    const run_result r = zyl::test::run({python, "-c", script, path("t.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // An alpha of 0x80 is 128 of 255, so red over white leaves 255 - 128 = 127 in green and blue.
    // This must be the one reddish colour in the whole image.
    EXPECT_EQ(r.out, "[(255, 127, 127)]\n");
}

TEST_F(GraphTest, SvgParsesAndRasterisesToTheSizeLine) {
    if (!executable("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    if (!executable("/usr/bin/rsvg-convert"))
        GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    if (!have_pillow()) GTEST_SKIP() << "python3-pil is not installed";
    // The ampersand and the angle brackets in the title have to be escaped in the SVG text,
    // otherwise xmllint rejects the file.
    const run_result g =
        graph("graph", "c.svg", {"-a", "SVG", "-t", "Title & <more>", "LINE2:x#ff0000:ramp"});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(zyl::test::run({"/usr/bin/xmllint", "--noout", path("c.svg")}).status, 0);
    const run_result r =
        zyl::test::run({"/usr/bin/rsvg-convert", "-o", path("c.png"), path("c.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    // No points are passed, because only the size of the rasterised image is compared.
    const decoded d = decode(path("c.png"));
    EXPECT_EQ(std::to_string(d.width) + "x" + std::to_string(d.height), size_line(g));
}

TEST_F(GraphTest, PdfAndEpsPagesOfTheImageSize) {
    const run_result g = graph("graph", "d.pdf", {"--imgformat", "PDF", "LINE2:x#ff0000:ramp"});
    ASSERT_EQ(g.status, 0) << g.err;
    const run_result e = graph("graph", "d.eps", {"-a", "EPS", "LINE2:x#ff0000:ramp"});
    ASSERT_EQ(e.status, 0) << e.err;
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(read_file(path("d.eps")).rfind("%!PS-Adobe", 0), 0u);
    // The skip comes after the EPS checks, so those still run on a machine without pdfinfo.
    if (!executable("/usr/bin/pdfinfo")) GTEST_SKIP() << "pdfinfo (poppler-utils) is not installed";
    const run_result info = zyl::test::run({"/usr/bin/pdfinfo", path("d.pdf")});
    ASSERT_EQ(info.status, 0) << info.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Pages:\s+1\n)")));
    ASSERT_TRUE(
        std::regex_search(info.out, m, std::regex(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)")));
    const std::string size = size_line(g);
    // pdfinfo may print fractions of a point, so the page size is rounded before it is compared.
    // One point per pixel is expected.
    EXPECT_EQ(std::lround(std::stod(m[1])), std::stol(size.substr(0, size.find('x'))));
    EXPECT_EQ(std::lround(std::stod(m[2])), std::stol(size.substr(size.find('x') + 1)));
}

// For x from 1 to 100 with a step of 300 the results are known: the average is 50.5, the maximum
// and the last value are 100, the 95th percentile is 95, the total is 5050 * 300 = 1515000, and
// the slope is 1/300 = 0.003333 per second.
const std::vector<std::string> vdefs = {"VDEF:avg=x,AVERAGE", "VDEF:max=x,MAXIMUM",
                                        "VDEF:last=x,LAST",   "VDEF:p95=x,95,PERCENT",
                                        "VDEF:tot=x,TOTAL",   "VDEF:slope=x,LSLSLOPE"};

// Takes the first list by value and appends to that copy, so shared lists stay unchanged. The
// order of the arguments is the order on the command line: definitions have to come before the
// elements that use them.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(GraphTest, PrintLinesOfKnownSeriesFollowTheSizeLine) {
    const std::vector<std::string> prints = {
        "PRINT:avg:avg %.2lf",         "PRINT:max:max %.0lf",      "PRINT:last:last %.0lf",
        "PRINT:p95:p95 %.0lf",         "PRINT:tot:total %.3lf %s", "PRINT:slope:slope %.6lf",
        "GPRINT:avg:legend avg %.1lf", "LINE1:x#ff0000:ramp"};
    // The expression must match the whole output, which also shows that the GPRINT text goes into
    // the image and not to standard output. The total appears as 1.515 M because %s takes the unit
    // prefix.
    const run_result g = graph("graph", "e.png", with(vdefs, prints));
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(std::regex_match(g.out, std::regex("[0-9]+x[0-9]+\n"
                                                   "avg 50.50\nmax 100\nlast 100\np95 95\n"
                                                   "total 1.515 M\nslope 0.003333\n")))
        << g.out;

    const run_result v = graph("graphv", "e.png", with(vdefs, prints));
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    EXPECT_EQ(info["print[0]"], "avg 50.50");
    EXPECT_EQ(info["print[5]"], "slope 0.003333");
    // Legend entries are numbered in the order of the elements. The GPRINT comes before the LINE1
    // and so gets index 0.
    EXPECT_EQ(info["legend[0]"], "legend avg 50.5");
    EXPECT_EQ(info["legend[1]"], "ramp");
    EXPECT_EQ(info["graph_start"], std::to_string(base));
    EXPECT_EQ(info["graph_end"], std::to_string(end_time));
}

TEST_F(GraphTest, ImginfoLineReplacesTheSizeLineAndDashPrintsNothing) {
    const std::vector<std::string> elements = {"VDEF:avg=x,AVERAGE", "PRINT:avg:%.1lf",
                                               "LINE1:x#ff0000"};
    // The size is not written into the test but taken from a second chart with the same elements,
    // so it does not depend on the fonts of the machine.
    run_result g =
        graph("graph", "f.png",
              with({"--imginfo", "<img src=\"%s\" width=\"%lu\" height=\"%lu\">"}, elements));
    ASSERT_EQ(g.status, 0) << g.err;
    const run_result plain = graph("graph", "g.png", elements);
    const std::string size = size_line(plain);
    const std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
    EXPECT_EQ(g.out, "<img src=\"f.png\" width=\"" + w + "\" height=\"" + h + "\">\n50.5\n");
    EXPECT_EQ(plain.out, size + "\n50.5\n");

    // With the image on standard output, a size or PRINT line would damage the stream, so both
    // have to be absent.
    g = graph("graph", "-", elements);
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.out.rfind("\x89PNG\r\n\x1a\n", 0), 0u) << "the image, and nothing else, on stdout";
    EXPECT_EQ(g.out.find("50.5"), std::string::npos);
    EXPECT_EQ(read_file(path("g.png")).size() > 0, true);
    if (have_pillow()) {
        write_file(path("stdout.png"), g.out);
        const decoded d = decode(path("stdout.png"));
        EXPECT_EQ(std::to_string(d.width) + "x" + std::to_string(d.height), size);
    }

    // graphv "-": the image is the list's last entry, written nowhere else.
    const auto before = zyl::test::list_dir(dir_);
    const run_result v = graph("graphv", "-", elements);
    ASSERT_EQ(v.status, 0) << v.err;
    const size_t blob = v.out.find("image = BLOB_SIZE:");
    ASSERT_NE(blob, std::string::npos) << v.out;
    const size_t nl = v.out.find('\n', blob);
    // The text "image = BLOB_SIZE:" is 18 characters long and the byte count runs from there to
    // the newline.
    const unsigned long n = std::stoul(v.out.substr(blob + 18, nl - blob - 18));
    // The image bytes start right after that newline, and the output must end with the last of
    // them. Nothing may follow, which makes the blob the final entry.
    EXPECT_EQ(v.out.size(), nl + 1 + n);
    EXPECT_EQ(v.out.compare(nl + 1, 8, "\x89PNG\r\n\x1a\n"), 0);
    EXPECT_EQ(zyl::test::list_dir(dir_), before);
}

// The C interface as zylcgi and the bindings call it: "-" writes to the
// stream given, the lines come malloc'ed and NULL-terminated, the y range
// is the drawn one, and a second call parses afresh.
TEST_F(GraphTest, InProcessStreamLinesAndRange) {
    // These strings own the memory that argv points into, so they have to stay unchanged while
    // argv is in use. The lower limit of -10 also checks that a value beginning with a dash is not
    // read as an option.
    std::vector<std::string> args = {"graph",
                                     "-",
                                     "-s",
                                     std::to_string(base),
                                     "-e",
                                     std::to_string(end_time),
                                     "-l",
                                     "-10",
                                     "-u",
                                     "110",
                                     "--rigid",
                                     "--imginfo",
                                     "%s:%lux%lu",
                                     "DEF:x=" + db_ + ":x:AVERAGE",
                                     "VDEF:m=x,MAXIMUM",
                                     "PRINT:m:%.0lf",
                                     "LINE1:x#ff0000"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    // Both rounds pass the same argv, so option parsing must not carry state over from one call to
    // the next.
    for (int call = 0; call < 2; ++call) {
        FILE *stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        char **lines = nullptr;
        int x = 0, y = 0;
        double ymin = 0, ymax = 0;
        zyl_clear_error();
        ASSERT_EQ(zyl_graph(static_cast<int>(argv.size()), argv.data(), &lines, &x, &y, stream,
                            &ymin, &ymax),
                  0)
            << zyl_get_error();
        EXPECT_FALSE(zyl_test_error());
        ASSERT_NE(lines, nullptr);
        // With --imginfo the first line is the formatted text, here the name "-" and the size,
        // which must agree with the width and height returned through the pointers.
        EXPECT_EQ(std::string(lines[0]), "-:" + std::to_string(x) + "x" + std::to_string(y));
        ASSERT_NE(lines[1], nullptr);
        EXPECT_STREQ(lines[1], "100");
        EXPECT_EQ(lines[2], nullptr);
        // The caller owns the result: each string is freed first, then the array that holds them.
        for (char **l = lines; *l != nullptr; ++l) std::free(*l);
        std::free(lines);
        // The limits are rigid, so the range must come back exactly as asked and not widened to
        // rounder numbers.
        EXPECT_EQ(ymin, -10);
        EXPECT_EQ(ymax, 110);
        // Writing left the stream positioned after the image, so it has to be rewound before the
        // signature can be read.
        std::rewind(stream);
        char magic[8] = {};
        EXPECT_EQ(std::fread(magic, 1, 8, stream), 8u);
        EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n");
        std::fclose(stream);
    }
    // The option scanner reorders argv: build it again.
    args[1] = path("nodir/x.png");
    // Assigning the longer name may also have moved the string's buffer, which is another reason
    // to renew the pointers.
    argv.clear();
    for (auto &a : args) argv.push_back(a.data());
    char **lines = nullptr;
    zyl_clear_error();
    // The size, stream and range arguments may all be null. On failure the call returns -1 and
    // leaves the list of lines null, so there is nothing to free.
    EXPECT_EQ(zyl_graph(static_cast<int>(argv.size()), argv.data(), &lines, nullptr, nullptr,
                        nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(lines, nullptr);
    EXPECT_EQ(std::string(zyl_get_error()), "opening '" + args[1] + "': No such file or directory");
    zyl_clear_error();
}

TEST_F(GraphTest, LazyKeepsAnImageNewerThanTheData) {
    // The same list is used for the first chart and the later ones, so that a redraw can be due
    // only to the file's time or to the changed width.
    const std::vector<std::string> elements = {"--lazy", "VDEF:avg=x,AVERAGE", "PRINT:avg:%.1lf",
                                               "LINE1:x#ff0000"};
    const std::string image = path("h.png");
    const run_result first = graph("graph", "h.png", elements);
    ASSERT_EQ(first.status, 0) << first.err;
    // Marked as the image the command would draw, with a byte only this test wrote.
    std::string kept = read_file(image);
    // Four bytes after the end of the PNG mark this copy. If they are still there, the tool left
    // the file alone, and if they are gone, it drew the chart again.
    kept += "kept";
    write_file(image, kept);
    // Sets both file times to ten seconds after the last update, so the image counts as newer than
    // the data whatever the clock of the machine says.
    struct utimbuf later {
        end_time + 10, end_time + 10
    };
    ASSERT_EQ(utime(image.c_str(), &later), 0);
    const run_result fresh = graph("graph", "h.png", elements);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(read_file(image), kept);
    EXPECT_EQ(fresh.out, first.out) << "the size and PRINT lines all the same";

    // A kept PNG of another size is not the chart asked for: drawn again.
    ASSERT_EQ(utime(image.c_str(), &later), 0);
    // The -w 300 follows the default of 400 and wins. The file's time alone would let it be kept,
    // so the redraw must come from the difference in size.
    const run_result wider = graph("graph", "h.png", with({"-w", "300"}, elements));
    ASSERT_EQ(wider.status, 0) << wider.err;
    EXPECT_NE(read_file(image), kept);
    EXPECT_NE(size_line(wider), size_line(first));

    // Written in the second of the last update: drawn again.
    write_file(image, kept);
    // Equal times have to count as out of date: with whole seconds it cannot be told whether the
    // image or the update came first.
    struct utimbuf same {
        end_time, end_time
    };
    ASSERT_EQ(utime(image.c_str(), &same), 0);
    ASSERT_EQ(graph("graph", "h.png", elements).status, 0);
    EXPECT_NE(read_file(image), kept);
    EXPECT_EQ(read_file(image).rfind("\x89PNG", 0), 0u);
}

// --lazy compares the time of a kept image only on a regular file: a device
// or a FIFO keeps none, so the chart is drawn into it, and the FIFO is never
// opened for reading (that open would wait for a writer that never comes).
TEST_F(GraphTest, LazyDrawsIntoADeviceOrAFifoWithoutReadingIt) {
    const std::vector<std::string> elements = {"--lazy", "VDEF:avg=x,AVERAGE", "PRINT:avg:%.1lf",
                                               "LINE1:x#ff0000"};
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO can always be tested. The character device joins only if mknod succeeds, which
    // usually takes root, so the number of targets varies and the final check counts them.
    std::vector<std::string> targets = {fifo};
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        targets.push_back(path("null"));
    struct utimbuf later {
        end_time + 10, end_time + 10
    };
    for (const std::string &target : targets) {
        ASSERT_EQ(utime(target.c_str(), &later), 0);  // newer than the data
        // The flag is atomic because both threads use it during the run. The received bytes need
        // no lock, as they are read only after the reader has been joined.
        std::atomic<bool> read_all{false};
        std::string received;
        std::thread reader([&] {
            // This open blocks until something opens the FIFO for writing, which is why it runs on
            // a thread of its own. O_CLOEXEC keeps the descriptor out of programs started
            // meanwhile.
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            char buf[8192];
            ssize_t n = 0;
            while (fd >= 0 &&
                   ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
                // A read interrupted by a signal returns a negative count and is tried again, so
                // only positive counts are appended. Zero means the writer has closed its end.
                if (n > 0) received.append(buf, static_cast<size_t>(n));
            }
            if (fd >= 0) ::close(fd);
            // Set as the last step, so the loop in the main thread keeps releasing the FIFO until
            // the reader is completely done.
            read_all = true;
        });
        // The command is assembled here and not through graph(), because it has to run under
        // timeout. If the tool should block on the FIFO, it is killed after 120 seconds and the
        // status check fails, where otherwise the test would hang.
        std::vector<std::string> words = {"/usr/bin/timeout",
                                          "-s",
                                          "KILL",
                                          "120",
                                          ZYLTOOL_PATH,
                                          "graph",
                                          target,
                                          "-s",
                                          std::to_string(base),
                                          "-e",
                                          std::to_string(end_time),
                                          "DEF:x=" + db_ + ":x:AVERAGE"};
        words.insert(words.end(), elements.begin(), elements.end());
        const run_result r = zyl::test::run(words, "", plain_env, dir_);
        // The reader's open waits for a writer: end it, whatever the program did.
        while (!read_all) {
            // A non-blocking open for writing fails while nobody has the FIFO open for reading, so
            // this is repeated every 10 ms. Once it succeeds, the close gives the reader its end
            // of file. For the device target nothing else ever writes to the FIFO, so this is what
            // ends the reader.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
            ::usleep(10000);
        }
        reader.join();
        EXPECT_EQ(r.status, 0) << target << ": " << r.err;
        // Only the size line is cut off, since its content depends on fonts. The rest must be
        // exactly the one PRINT line.
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "50.5\n") << target;
        struct stat st {};
        // lstat looks at the name itself. A tool that wrote a temporary file and renamed it over
        // the target would leave a regular file here.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(target == fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode)) << target;
        if (target == fifo) {
            EXPECT_EQ(received.rfind("\x89PNG", 0), 0u) << received.size() << " bytes";
        }
    }
    // The targets themselves are all that may remain beside the database, so a temporary file
    // would raise the count.
    EXPECT_EQ(left_over().size(), targets.size());
}

TEST_F(GraphTest, SizesOfFullSizeOnlyGraphAndZoom) {
    const std::vector<std::string> elements = {"-t", "title", "-v", "units", "LINE1:x#ff0000:ramp"};
    // The options under test come before the common elements but after the defaults of graph(), so
    // their -w and -h take effect.
    auto size_of = [&](std::vector<std::string> args) {
        const run_result r = graph("graph", "j.png", with(args, elements));
        EXPECT_EQ(r.status, 0) << r.err;
        return size_line(r);
    };
    // In this mode the width and height are those of the whole image, with title, labels and
    // legend inside them.
    EXPECT_EQ(size_of({"--full-size-mode", "-w", "500", "-h", "250"}), "500x250");
    // Here the image consists of the plot alone, so the title, the unit label and the legend must
    // add nothing to its size.
    EXPECT_EQ(size_of({"--only-graph", "-w", "300", "-h", "120"}), "300x120");
    const std::string one = size_of({}), two = size_of({"--zoom", "2"});
    const long w1 = std::stol(one), w2 = std::stol(two);
    const long h1 = std::stol(one.substr(one.find('x') + 1)),
               h2 = std::stol(two.substr(two.find('x') + 1));
    // One pixel of tolerance allows for rounding, as the unzoomed size may itself have been
    // rounded before it is doubled here.
    EXPECT_NEAR(w2, 2 * w1, 1);
    EXPECT_NEAR(h2, 2 * h1, 1);
}

// Regression: right-axis labels sat at the left grid's places, without
// ticks of their own.  Celsius 0..100 on the left, Fahrenheit at the right:
// ticks at 50, 100, 150 and 200 F, none at the left's lines between.
TEST_F(GraphTest, RightAxisTicksAtItsOwnRoundSteps) {
    if (!have_pillow()) GTEST_SKIP() << "python3-pil is not installed (/usr/bin/python3 PIL)";
    // The right axis shows 1.8 times the left value plus 32, so 0 to 100 on the left becomes 32 to
    // 212 on the right. The multiples of 50 in that range are 50, 100, 150 and 200.
    const run_result v = graph("graphv", "f.png",
                               {"-l", "0", "-u", "100", "-r", "-c", "AXIS#0000ff", "-c",
                                "BACK#ffffff", "-c", "CANVAS#ffffff", "--right-axis", "1.8:32",
                                "--right-axis-label", "F", "LINE1:x#ff0000:ramp"});
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    const int left = std::stoi(info["graph_left"]), top = std::stoi(info["graph_top"]);
    const int width = std::stoi(info["graph_width"]), height = std::stoi(info["graph_height"]);
    const int x = left + width + 1;  // on the ticks, clear of the axis line and the labels
    // Takes a value of the left scale and returns an unrounded row. Fahrenheit values are
    // converted back first: 50 F is 10 C, a tenth of the height above the bottom.
    auto row_of = [&](double celsius) { return top + height - celsius / 100 * height; };
    std::vector<std::array<int, 2>> points;
    const double ticks[] = {50, 100, 150, 200};  // Fahrenheit
    // These are 68, 122 and 176 F, well away from any multiple of 50, so a mark found there would
    // come from the left grid.
    const double between[] = {20, 50, 80};       // Celsius lines of the left grid only
    for (double f : ticks) {
        const int y = static_cast<int>(std::floor(row_of((f - 32) / 1.8)));
        // Each tick contributes three points, so the 12 points of the four ticks come first in the
        // list and the points in between start at index 12.
        for (int dy = -1; dy <= 1; ++dy) points.push_back({x, y + dy});
    }
    for (double c : between) points.push_back({x, static_cast<int>(std::lround(row_of(c)))});
    const decoded d = decode(path("f.png"), points);
    ASSERT_TRUE(d.ok);
    for (size_t t = 0; t < std::size(ticks); ++t) {
        int most_blue = 0;
        for (int k = 0; k < 3; ++k) {
            const rgb &c = d.colors[t * 3 + k];
            // Blue minus red is 0 for white and 255 for the pure axis colour. Taking the highest
            // of three rows and asking for 100 accepts a tick whose colour is spread over two
            // rows.
            most_blue = std::max(most_blue, c[2] - c[0]);
        }
        EXPECT_GE(most_blue, 100) << "no tick at " << ticks[t] << " F";
    }
    for (size_t b = 0; b < std::size(between); ++b) {
        EXPECT_EQ(d.colors[std::size(ticks) * 3 + b], (rgb{255, 255, 255}))
            << "a mark at " << between[b] << " C";
    }
}

// --units-length sets the width of the label column in digits; labels
// wider than that still fit whole.
TEST_F(GraphTest, UnitsLengthSetsTheLabelColumn) {
    // Returns the left edge of the plot, which moves right as the label column grows. The list
    // comes in by value, so the line added to it stays local.
    auto left_of = [&](std::vector<std::string> args) {
        args.push_back("LINE1:x#ff0000");
        const run_result v = graph("graphv", "u.png", args);
        EXPECT_EQ(v.status, 0) << v.err;
        return std::stoi(info_map(v.out)["graph_left"]);
    };
    const int l10 = left_of({"-L", "10"}), l20 = left_of({"-L", "20"}), l30 = left_of({"-L", "30"});
    // Ten more digits must add more than 30 pixels, that is, over 3 pixels per digit.
    EXPECT_GT(l20, l10 + 30);
    // The column grows evenly with the number of digits, to within a pixel of rounding.
    EXPECT_NEAR(l30 - l20, l20 - l10, 1);
    // "100" is wider than one digit: the column holds it.
    const int l1 = left_of({"-L", "1"}), l3 = left_of({"-L", "3"});
    // The longest label, "100", has three digits, so asking for one digit gives the same column as
    // asking for three.
    EXPECT_EQ(l1, l3);
    EXPECT_LT(l3, l10);
}

TEST_F(GraphTest, LegendLinesWrapAndAlignByTheirEscapes) {
    // The entries are numbered 0 to 8 in the order given: left, right and centre, the three long
    // legends, glued, on and tail. The doubled backslashes reach the tool as single ones, where
    // each escape ends its text and sets how it is placed.
    const run_result v =
        graph("graphv", "k.png",
              {"-w", "200", "--border", "0", "COMMENT:left\\l", "COMMENT:right\\r",
               "COMMENT:centre\\c", "LINE1:x#ff0000:a long legend one",
               "LINE1:c#00ff00:a long legend two", "LINE1:c#0000ff:a long legend three",
               "COMMENT:glued\\g", "COMMENT:on\\l", "TEXTALIGN:right", "COMMENT:tail"});
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    const int image_w = std::stoi(info["image_width"]);
    // The coordinates are left, top, right and bottom in image pixels, so elements 0 and 2 are the
    // horizontal edges and 1 is used to compare lines.
    auto box = [&](int i) {
        std::array<int, 4> b{};
        std::sscanf(info["coords[" + std::to_string(i) + "]"].c_str(), "%d,%d,%d,%d", &b[0], &b[1],
                    &b[2], &b[3]);
        return b;
    };
    // Confirms that TEXTALIGN takes no legend index of its own. The box numbers used below depend
    // on that.
    ASSERT_EQ(info["legend[8]"], "tail");
    // The left-aligned first entry supplies the margin, and the right-aligned entries must keep
    // the same distance from the other edge.
    const int margin = box(0)[0];
    EXPECT_GT(margin, 0);
    EXPECT_EQ(image_w - box(1)[2], margin) << "right aligned";
    EXPECT_NEAR((box(2)[0] + box(2)[2]) / 2.0, image_w / 2.0, 1) << "centred";
    // Rows grow downwards, so a smaller top means an earlier line. Each of the three escapes must
    // have closed its own line.
    EXPECT_LT(box(0)[1], box(1)[1]);
    EXPECT_LT(box(1)[1], box(2)[1]);
    EXPECT_LT(box(2)[1], box(3)[1]);
    // Three long legends do not fit on one line of a 200 px plot.
    EXPECT_GT(box(5)[1], box(3)[1]);
    for (int i = 0; i < 9; ++i) EXPECT_LE(box(i)[2], image_w - margin) << i;
    // The entry after the glued one starts exactly at the right edge of the one before it.
    EXPECT_EQ(box(7)[0], box(6)[2]) << "\\g leaves no gap";
    EXPECT_EQ(image_w - box(8)[2], margin) << "TEXTALIGN aligns the lines after it";
    EXPECT_GT(box(8)[1], box(7)[1]);
}

// Non-white pixels in the two outermost columns and rows of an image drawn
// on white without a border: text that runs off the image leaves some.
int ink_at_edges(const std::string &path) {
    // The corners are counted more than once, which does no harm because callers only ask whether
    // the count is zero.
    static const char *const script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1]).convert('RGB'); w, h = im.size; px = im.load()\n"
        "edge = [(x, y) for x in (0, 1, w - 2, w - 1) for y in range(h)]\n"
        "edge += [(x, y) for y in (0, 1, h - 2, h - 1) for x in range(w)]\n"
        "print(sum(1 for p in edge if px[p] != (255, 255, 255)))\n";
    const run_result r = zyl::test::run({python, "-c", script, path});
    if (r.status != 0) {
        ADD_FAILURE() << "Pillow cannot read " << path << ": " << r.err;
        // A count can never be -1, so the caller's comparison with zero fails as well when the
        // image cannot be read.
        return -1;
    }
    return std::stoi(r.out);
}

// The map is taken by non-const reference because operator[] inserts an empty entry for a missing
// key. In that case nothing is parsed and the box stays all zeros.
std::array<int, 4> legend_box(std::map<std::string, std::string> &info, size_t i) {
    std::array<int, 4> b{};
    std::sscanf(info["coords[" + std::to_string(i) + "]"].c_str(), "%d,%d,%d,%d", &b[0], &b[1],
                &b[2], &b[3]);
    return b;
}

// Reads the entries from 0 upwards and stops at the first missing number, so it relies on the
// numbering having no gaps. The loop tests with count, which does not insert the key it looks for.
std::vector<std::string> legend_texts(std::map<std::string, std::string> &info) {
    std::vector<std::string> out;
    for (size_t i = 0; info.count("legend[" + std::to_string(i) + "]"); ++i) {
        out.push_back(info["legend[" + std::to_string(i) + "]"]);
    }
    return out;
}

// One character but three bytes in UTF-8. The checks that cut it off work in bytes through size().
const std::string ellipsis = "\u2026";

struct overlong_case {
    const char *name;
    std::vector<std::string> args;
};
// Lets googletest show a case by its name in messages, in place of a dump of its bytes.
std::ostream &operator<<(std::ostream &os, const overlong_case &c) { return os << c.name; }

const std::string long_title =  // 80 characters
    "Inbound and outbound traffic of the upstream link at the data centre in Frankfurt";
const std::string long_comment =  // 120 characters
    "Measured every five minutes at the border router, averaged over each step, with gaps where "
    "the collector was not running";
// A word without spaces offers no place to break the line. The parentheses matter too: with braces
// this would be a string of two characters.
const std::string long_word(60, 'W');

// Combines the database fixture with the table parameter, so each case gets a directory and a
// database of its own.
class GraphOverlong : public GraphTest, public ::testing::WithParamInterface<overlong_case> {};

// Texts wider than the image ran off both of its edges.
TEST_P(GraphOverlong, TextStaysInsideTheImage) {
    if (!have_pillow()) GTEST_SKIP() << "python3-pil is not installed (/usr/bin/python3 PIL)";
    // A white back without a border means that any other colour in the outermost pixels comes from
    // something that reached the edge.
    const std::vector<std::string> frame = {"--width", "300", "--border", "0", "-c", "BACK#ffffff"};
    const run_result g = graph("graph", "o.png", with(frame, GetParam().args));
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(ink_at_edges(path("o.png")), 0);
    // The pixels show what was drawn and the reported boxes show what was laid out. Both are
    // checked, since boxes alone could be right while the text still ran over.
    const run_result v = graph("graphv", "o.png", with(frame, GetParam().args));
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    const int w = std::stoi(info["image_width"]), h = std::stoi(info["image_height"]);
    for (size_t i = 0; i < legend_texts(info).size(); ++i) {
        const std::array<int, 4> b = legend_box(info, i);
        EXPECT_GE(b[0], 0) << i;
        EXPECT_GE(b[1], 0) << i;
        EXPECT_LE(b[2], w) << i;
        EXPECT_LE(b[3], h) << i;
    }
}

// The cases for the vertical labels also cut the height to 80 pixels, because those texts run
// along the height and not the width. The names become part of the test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphOverlong,
    ::testing::Values(
        overlong_case{"title_and_comment",
                      {"--title", long_title, "LINE1:x#ff0000", "COMMENT:" + long_comment + "\\l"}},
        overlong_case{"vertical_label",
                      {"-h", "80", "--vertical-label", long_comment, "LINE1:x#ff0000"}},
        overlong_case{"right_axis_label",
                      {"-h", "80", "--right-axis", "1:0", "--right-axis-label", long_comment,
                       "LINE1:x#ff0000"}},
        overlong_case{"legend_entry",
                      {"LINE1:x#ff0000:" + long_comment + long_title, "GPRINT:x:AVERAGE:%lf"}},
        overlong_case{"word", {"--title", long_word, "COMMENT:" + long_word, "LINE1:x#ff0000"}},
        overlong_case{"watermark", {"--watermark", long_comment, "LINE1:x#ff0000"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GraphTest, OverlongTextsWrapOrEndInAnEllipsis) {
    // The legend entry and the long word are each followed by further text, so the test can tell
    // that they end in an ellipsis on one entry while the plain comment is wrapped over several.
    const run_result v =
        graph("graphv", "o.png",
              {"--width", "300", "COMMENT:" + long_comment + "\\l",
               "LINE1:x#ff0000:" + long_comment, "COMMENT:" + long_word, "COMMENT:after\\l"});
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    const std::vector<std::string> texts = legend_texts(info);
    // At least two pieces of the wrapped comment, the legend entry, the long word and the final
    // comment are expected.
    ASSERT_GE(texts.size(), 5u);
    // The comment, on lines of its own: its words all there, in order.
    std::string joined;
    size_t i = 0;
    // Joins pieces with single spaces until the length of the comment is reached, which leaves i
    // at the first entry after it. If a word were lost, the loop would take in the next entry and
    // the comparison below would fail.
    for (; i < texts.size() && joined.size() < long_comment.size(); ++i) {
        joined += (joined.empty() ? "" : " ") + texts[i];
        if (i > 0) {
            EXPECT_GT(legend_box(info, i)[1], legend_box(info, i - 1)[1]) << i;
        }
    }
    EXPECT_EQ(joined, long_comment);
    EXPECT_GE(i, 2u);
    // Guards the three indexes i, i + 1 and i + 2 used from here on.
    ASSERT_LT(i + 2, texts.size());
    // The legend entry and the long word end in an ellipsis after a start of theirs.
    for (const auto &[text, whole] :
         {std::pair{texts[i], long_comment}, std::pair{texts[i + 1], long_word}}) {
        // Strictly longer than the ellipsis, so that some of the original text has to be left in
        // front of it.
        ASSERT_GT(text.size(), ellipsis.size());
        EXPECT_EQ(text.substr(text.size() - ellipsis.size()), ellipsis);
        // What stands before the ellipsis must be an unchanged beginning of the full text.
        EXPECT_EQ(whole.rfind(text.substr(0, text.size() - ellipsis.size()), 0), 0u) << text;
    }
    EXPECT_EQ(texts[i + 2], "after");
    // A title of one line more makes the image taller, not clipped.
    auto height = [&](const std::string &title) {
        // Only the title differs between the two calls, so a difference in height can come from
        // nothing else.
        const run_result r = graph("graph", "t.png", {"--width", "300", "--title", title});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::stoi(size_line(r).substr(size_line(r).find('x') + 1));
    };
    EXPECT_GT(height(long_title), height("short"));
}

// GPRINT columns of lines alike lined up only as far as their texts' widths
// happened to match.
TEST_F(GraphTest, LegendColumnsLineUpAcrossLinesAlike) {
    // Entries 0 to 2 and 3 to 5 form two lines of the same pattern, a line element followed by two
    // GPRINTs. Entries 6 and 7 make a shorter line, and 8 to 10 a line with a comment at its end,
    // so these two match neither each other nor the first pair.
    const run_result v =
        graph("graphv", "c.png",
              {"--width", "500", "VDEF:xa=x,AVERAGE", "VDEF:xm=x,MAXIMUM", "VDEF:ca=c,AVERAGE",
               "VDEF:cm=c,MAXIMUM", "LINE1:x#ff0000:x", "GPRINT:xa:avg %.1lf",
               "GPRINT:xm:max %.1lf\\l", "LINE1:c#00ff00:a longer name", "GPRINT:ca:avg %.3lf",
               "GPRINT:cm:max %.0lf\\l", "COMMENT:other", "GPRINT:xa:avg %.1lf\\l",
               "COMMENT:a longer other", "GPRINT:xm:%.1lf", "COMMENT:end\\l"});
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    ASSERT_EQ(legend_texts(info).size(), 11u);
    for (int column = 0; column < 3; ++column) {
        // The names and number formats differ in width on purpose. Equal left edges therefore show
        // that the columns were aligned and did not just happen to agree.
        EXPECT_EQ(legend_box(info, column)[0], legend_box(info, 3 + column)[0]) << column;
    }
    // The two lines must really lie one below the other, or equal left edges would say nothing
    // about columns.
    EXPECT_LT(legend_box(info, 0)[1], legend_box(info, 3)[1]);
    // Each column as wide as its widest entry: the next starts after it.
    EXPECT_GT(legend_box(info, 1)[0], legend_box(info, 3)[2]);
    // Lines of another pattern keep their own places.
    EXPECT_LT(legend_box(info, 7)[0], legend_box(info, 9)[0]);
    // The text "other" is shorter than "a longer name", so an entry that follows it closely must
    // start left of the shared column.
    EXPECT_LT(legend_box(info, 7)[0], legend_box(info, 1)[0]);
}

// The y labels' digits of an 800x300 chart were 6 px tall; gnuplot's
// pngcairo default draws them 12 px tall at the same image size.
TEST_F(GraphTest, AxisDigitsAreAsTallAsGnuplotsDefault) {
    if (!have_pillow()) GTEST_SKIP() << "python3-pil is not installed (/usr/bin/python3 PIL)";
    const std::vector<std::string> chart = {"--width", "800", "--height", "300",
                                            "LINE1:x#ff0000:ramp"};
    const run_result v = graph("graphv", "d.png", chart);
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    // The tallest vertical run of dark pixels left of the plot, in its rows.
    static const char *const script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1]).convert('L'); px = im.load()\n"
        "left, top, height = map(int, sys.argv[2:])\n"
        "best = 0\n"
        "for x in range(left):\n"
        "    run = 0\n"
        "    for y in range(top, top + height):\n"
        "        run = run + 1 if px[x, y] < 128 else 0\n"
        "        best = max(best, run)\n"
        "print(best)\n";
    const run_result r = zyl::test::run({python, "-c", script, path("d.png"),
                                         std::to_string(std::stoi(info["graph_left"]) - 4),
                                         info["graph_top"], info["graph_height"]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(std::stoi(r.out), 12);
}

TEST_F(GraphTest, RulesOutsideThePlotHaveALegendOnlyWhenForced) {
    // Rigid limits of 0 and 100 put the rule at 500 outside for certain, and the second vertical
    // rule lies 1000 seconds before the start. Each kind of rule thus has one inside and one
    // outside.
    const std::vector<std::string> rules = {
        "-l",
        "0",
        "-u",
        "100",
        "-r",
        "LINE1:x#ff0000",
        "HRULE:50#ff0000:in",
        "HRULE:500#ff0000:out",
        "VRULE:" + std::to_string(base + 50 * step) + "#00ff00:vin",
        "VRULE:" + std::to_string(base - 1000) + "#00ff00:vout"};
    // Returns the legend texts in order for one set of additional options, so a wrong entry and a
    // wrong order both show up in the comparison.
    auto legends = [&](std::vector<std::string> extra) {
        const run_result v = graph("graphv", "r.png", with(extra, rules));
        EXPECT_EQ(v.status, 0) << v.err;
        auto info = info_map(v.out);
        std::vector<std::string> out;
        for (int i = 0; info.count("legend[" + std::to_string(i) + "]"); ++i) {
            out.push_back(info["legend[" + std::to_string(i) + "]"]);
        }
        return out;
    };
    const std::vector<std::string> inside = {"in", "vin"};
    const std::vector<std::string> all = {"in", "out", "vin", "vout"};
    EXPECT_EQ(legends({}), inside);
    // Repeated in full-size mode because the legend's height then takes room from the plot, and
    // the decision on which rules to list must come out the same.
    EXPECT_EQ(legends({"--full-size-mode", "-w", "400", "-h", "300"}), inside);
    EXPECT_EQ(legends({"--force-rules-legend"}), all);
    EXPECT_TRUE(legends({"--no-legend"}).empty());
}

// A CDEF naming a VDEF was refused; the chain CDEF -> VDEF -> CDEF is
// computed in definition order and printed from the tool.
TEST_F(GraphTest, VdefsInsideCdefsPrintAndScale) {
    // The values can be followed by hand: avg is 50.5, so dev runs from -49.5 to 49.5 and spread
    // is 49.5. Dividing by it gives norm a minimum of -1. The last pct is 100 / 100 * 100 = 100.
    const std::vector<std::string> args = {
        "VDEF:avg=x,AVERAGE",     "CDEF:dev=x,avg,-",        "VDEF:max=x,MAXIMUM",
        "CDEF:pct=x,max,/,100,*", "VDEF:spread=dev,MAXIMUM", "CDEF:norm=dev,spread,/",
        "VDEF:low=norm,MINIMUM",  "PRINT:avg:%.2lf",         "PRINT:spread:%.2lf",
        "PRINT:low:%.4lf",        "GPRINT:pct:LAST:%.1lf",   "LINE1:dev#ff0000"};
    const run_result g = graph("graph", "d.png", args);
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(std::regex_match(g.out, std::regex("[0-9]+x[0-9]+\n50.50\n49.50\n-1.0000\n")))
        << g.out;
    const run_result v = graph("graphv", "d.png", args);
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    EXPECT_EQ(info["print[2]"], "-1.0000");
    EXPECT_EQ(info["legend[0]"], "100.0");
    // The deviation runs from -49.5 to 49.5: the axis holds both.
    EXPECT_LE(std::stod(info["value_min"]), -49.5);
    EXPECT_GE(std::stod(info["value_max"]), 49.5);
    // An upper end below 100 shows that the axis follows the drawn deviation and not x, which is
    // defined but not drawn.
    EXPECT_LT(std::stod(info["value_max"]), 100);
}

// A chart whose only element was an HRULE showed 0 to 1 without the rule,
// and a rule beyond the data was left out of the auto-scaled range.
TEST_F(GraphTest, HrulesWidenAnAutoScaledRange) {
    struct range_case {
        const char *name;
        std::vector<std::string> args;
        double low_at_most, high_at_least;  // the range reaches these
        double low_above, high_below;       // and stops short of these
    };
    // Each case is bounded from both sides. For a rule at 500 above data of 1 to 100, the axis
    // must start at 1 or lower and reach 500, yet stay above -100 and below 1000. The logarithmic
    // case needs a lower end above 0, and the rigid case must stay within a unit of its limits.
    const range_case cases[] = {
        {"lone_rule", {"HRULE:500#ff0000"}, 500, 500, 0, 1000},
        {"rule_above_the_data", {"LINE1:x#0000ff", "HRULE:500#ff0000"}, 1, 500, -100, 1000},
        {"rule_below_the_data", {"LINE1:x#0000ff", "HRULE:-50#ff0000"}, -50, 100, -200, 200},
        {"rule_of_a_vdef",
         {"CDEF:big=x,10,*", "VDEF:bm=big,MAXIMUM", "LINE1:x#0000ff", "HRULE:bm#ff0000"},
         1,
         1000,
         -100,
         2000},
        {"beyond_a_soft_limit",
         {"-u", "200", "LINE1:x#0000ff", "HRULE:500#ff0000"},
         1,
         500,
         -100,
         1000},
        {"rigid_limits_kept",
         {"-l", "0", "-u", "100", "-r", "LINE1:x#0000ff", "HRULE:500#ff0000"},
         0,
         100,
         -1,
         101},
        {"log_axis", {"-o", "LINE1:x#0000ff", "HRULE:5000#ff0000"}, 1, 5000, 0, 100000},
        {"vrule_plays_no_part",
         {"LINE1:x#0000ff", "VRULE:" + std::to_string(base + 50 * step) + "#ff0000"},
         1,
         100,
         -100,
         200},
    };
    for (const range_case &c : cases) {
        const run_result v = graph("graphv", "h.png", c.args);
        ASSERT_EQ(v.status, 0) << c.name << ": " << v.err;
        auto info = info_map(v.out);
        const double lo = std::stod(info["value_min"]), hi = std::stod(info["value_max"]);
        // The first pair of checks makes sure that the data and the rule fit in the range. The
        // second pair catches a range that was stretched far beyond them.
        EXPECT_LE(lo, c.low_at_most) << c.name;
        EXPECT_GE(hi, c.high_at_least) << c.name;
        EXPECT_GT(lo, c.low_above) << c.name;
        EXPECT_LT(hi, c.high_below) << c.name;
    }
}

// The lone rule is drawn where its value maps.
TEST_F(GraphTest, ALoneHruleIsDrawn) {
    if (!have_pillow()) GTEST_SKIP() << "python3-pil is not installed (/usr/bin/python3 PIL)";
    const run_result v = graph("graphv", "h.png", {"-c", "CANVAS#ffffff", "HRULE:500#ff0000"});
    ASSERT_EQ(v.status, 0) << v.err;
    auto info = info_map(v.out);
    const int left = std::stoi(info["graph_left"]), top = std::stoi(info["graph_top"]);
    const int width = std::stoi(info["graph_width"]), height = std::stoi(info["graph_height"]);
    const double vmin = std::stod(info["value_min"]), vmax = std::stod(info["value_max"]);
    // The range is chosen by the tool here, so the row is computed from the limits it reports,
    // with rows counting downwards from the top.
    const int row =
        static_cast<int>(std::floor(top + height - (500 - vmin) / (vmax - vmin) * height));
    // Samples the computed row and its two neighbours, as rounding may move the rule by one.
    // Exactly one of the three must be pure red.
    std::vector<std::array<int, 2>> points;
    for (int dy = -1; dy <= 1; ++dy) points.push_back({left + width / 3, row + dy});
    const decoded d = decode(path("h.png"), points);
    ASSERT_TRUE(d.ok);
    int red = 0;
    for (const rgb &c : d.colors) red += c == rgb{255, 0, 0};
    EXPECT_EQ(red, 1) << "one red row at " << row << " +-1 (" << vmin << " to " << vmax << ")";
}

struct bad_case {
    const char *name;
    std::vector<std::string> args;  // after the image file name
    std::string message;            // {db} is the database's path
};
std::ostream &operator<<(std::ostream &os, const bad_case &c) { return os << c.name; }

class GraphRefused : public GraphTest, public ::testing::WithParamInterface<bad_case> {};

TEST_P(GraphRefused, OneMessageAndNoFile) {
    const bad_case &c = GetParam();
    // Does not go through graph(), which would add a size and definitions of its own. Here the
    // table alone decides what follows the time range, and a case can even override that range by
    // repeating -s and -e.
    std::vector<std::string> args = {
        "graph", "out.png", "-s", std::to_string(base), "-e", std::to_string(end_time)};
    // The argument is copied so that the placeholder can be filled in without touching the shared
    // table. Only the first {db} in each argument is replaced.
    for (std::string a : c.args) {
        const size_t at = a.find("{db}");
        if (at != std::string::npos) a.replace(at, 4, db_);
        args.push_back(a);
    }
    const run_result r = tool(args);
    EXPECT_EQ(r.status, 1);
    // A refused command must print nothing on standard output, since scripts read the size line
    // from there.
    EXPECT_EQ(r.out, "");
    std::string message = c.message;
    const size_t at = message.find("{db}");
    if (at != std::string::npos) message.replace(at, 4, db_);
    // The whole error output is compared, so a second message or a usage text after the first
    // would fail.
    EXPECT_EQ(r.err, "ERROR: " + message + "\n");
    // The message is built only if the expectation fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(left_over().empty()) << left_over().front();
}

// Most cases contain a single mistake in an otherwise valid command, which makes clear which check
// has to answer. The two width cases lie just outside the accepted range of 1 to 10000, at 0 and
// at 10001.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphRefused,
    ::testing::Values(
        bad_case{"unknown_element", {"BOGUS:x"}, "'BOGUS:x': unknown element 'BOGUS'"},
        bad_case{"missing_vname",
                 {"LINE1:nosuch#ff0000"},
                 "'LINE1:nosuch#ff0000': vname 'nosuch' is not defined"},
        bad_case{"vname_twice",
                 {"DEF:a={db}:x:AVERAGE", "DEF:a={db}:c:AVERAGE"},
                 "vname 'a' is defined twice"},
        bad_case{
            "colour_not_hex",
            {"DEF:a={db}:x:AVERAGE", "LINE1:a#zzzzzz"},
            "'LINE1:a#zzzzzz': '#zzzzzz' is not a colour: use #rrggbb or #rrggbbaa in hex digits"},
        bad_case{"missing_file",
                 {"DEF:a=missing.zyl:x:AVERAGE", "LINE1:a#ff0000"},
                 "DEF 'a': opening 'missing.zyl': No such file or directory"},
        bad_case{"missing_data_source",
                 {"DEF:a={db}:nods:AVERAGE", "LINE1:a#ff0000"},
                 "DEF 'a': '{db}' has no data source 'nods'"},
        bad_case{"end_before_start",
                 {"-s", "1700000000", "-e", "1699000000", "DEF:a={db}:x:AVERAGE"},
                 "start (1700000000) should be less than end (1699000000)"},
        bad_case{"width_zero",
                 {"-w", "0", "DEF:a={db}:x:AVERAGE"},
                 "--width must be a whole number of pixels from 1 to 10000, not '0'"},
        bad_case{"width_too_large",
                 {"-w", "10001", "DEF:a={db}:x:AVERAGE"},
                 "--width must be a whole number of pixels from 1 to 10000, not '10001'"},
        bad_case{"format_conversion",
                 {"DEF:a={db}:x:AVERAGE", "VDEF:v=a,AVERAGE", "PRINT:v:%d"},
                 "'PRINT:v:%d': format '%d' may not hold '%d' (only %lf, %le, %lg, %s and %%)"},
        bad_case{"full_size_too_small",
                 {"--full-size-mode", "-w", "40", "-h", "30", "DEF:a={db}:x:AVERAGE",
                  "LINE1:a#ff0000:legend"},
                 "--full-size-mode: the image of 40x30 pixels leaves no room for the plot"}),
    [](const auto &info) { return std::string(info.param.name); });

// A failure while the image is drawn (here: markup pango cannot read)
// leaves neither the image nor its temporary file.
TEST_F(GraphTest, FailureWhileDrawingLeavesNoFile) {
    // The tag is never closed, so the text is not valid markup. Only the beginning of the message
    // is compared, because the rest is the markup parser's own wording.
    const run_result r = graph("graph", "m.png", {"--pango-markup", "LINE1:x#ff0000:<b>open"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: text '<b>open' is not valid markup: ", 0), 0u) << r.err;
    EXPECT_TRUE(left_over().empty());
    // The directory does not exist, and the message has to name the image as the user gave it, not
    // a temporary file.
    const run_result d = graph("graph", "nodir/m.png", {"LINE1:x#ff0000"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "ERROR: opening 'nodir/m.png': No such file or directory\n");
    EXPECT_TRUE(left_over().empty());
}

}  // namespace
