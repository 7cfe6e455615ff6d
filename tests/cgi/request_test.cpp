// zylcgi's request decoding in-process: splitting and %-decoding of request
// text, and reading it from a query string, a POST body of a stated length
// and typed lines.
#include "cgi/request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using zyl::cgi::request;

using pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order in which req.vars() lists the variables, so comparing the result with an
// expected list checks order as well as names and values.
pairs vars_of(const request &req) {
    pairs out;
    for (const auto &v : req.vars()) out.emplace_back(v.name, v.value);
    return out;
}

// One input text and the variables expected from it, listed by first appearance of each name.
struct decode_case {
    const char *name;
    const char *text;
    pairs vars;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of a dump of the struct's bytes.
void PrintTo(const decode_case &c, std::ostream *os) { *os << c.name; }

class RequestParse : public ::testing::TestWithParam<decode_case> {};

TEST_P(RequestParse, GivesTheVariables) {
    EXPECT_EQ(vars_of(request::parse(GetParam().text)), GetParam().vars);
}

// The cases fix the order of work: the text is split at '&' and at the first '=' before values are
// decoded, so %26 cannot start a new pair. A '%' without two hex digits after it is dropped and
// what follows stays: "%4g" gives "4g". Decoding runs once over each value: in "%2541" the "%25"
// becomes '%' and "41" is left alone, giving "%41".
INSTANTIATE_TEST_SUITE_P(
    Texts, RequestParse,
    ::testing::Values(
        decode_case{"Empty", "", {}}, decode_case{"TwoPairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        decode_case{
            "RepeatedNameJoinsWithNewlines", "a=1&b=x&a=2&a=3", {{"a", "1\n2\n3"}, {"b", "x"}}},
        decode_case{"NameKeepsEscapes", "a%20b=c%20d", {{"a%20b", "c d"}}},
        decode_case{"PlusIsSpaceInNameAndValue", "a+b=c+d", {{"a b", "c d"}}},
        decode_case{"PieceWithoutEqualsIsSkipped", "x&y=1", {{"y", "1"}}},
        decode_case{"EmptyValue", "x=", {{"x", ""}}}, decode_case{"EmptyName", "=v", {{"", "v"}}},
        decode_case{"EmptyPieces", "&&a=1&", {{"a", "1"}}},
        decode_case{"ValueWithEquals", "a=b=c", {{"a", "b=c"}}},
        decode_case{"LonePercentDropped", "a=1%&b=%4&c=%4g", {{"a", "1"}, {"b", "4"}, {"c", "4g"}}},
        decode_case{"HexEitherCase", "a=%41%6a%6A%2b%2B", {{"a", "Ajj++"}}},
        // Each value is decoded once: an escaped '%' stays a '%'.
        decode_case{"DecodedOnce", "a=%2541&a=%2542", {{"a", "%41\n%42"}}},
        decode_case{"EscapedAmpersandStaysInValue", "a=x%26y=z", {{"a", "x&y=z"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RequestLookup, ExactNameOnly) {
    request req = request::parse("Name=1&name=2");
    // ASSERT stops the test here on a null result, because the next line dereferences the pointer.
    ASSERT_NE(req.value("name"), nullptr);
    EXPECT_EQ(*req.value("name"), "2");
    EXPECT_EQ(*req.value("Name"), "1");
    EXPECT_EQ(req.value("nam"), nullptr);
    EXPECT_EQ(req.value("NAME"), nullptr);
}

// The environment of one read, restored afterwards.
class RequestRead : public ::testing::Test {
protected:
    // Unsets all three, whichever of them the test used, since the environment is shared by every
    // test in the process.
    void TearDown() override {
        for (const char *n : {"REQUEST_METHOD", "CONTENT_LENGTH", "QUERY_STRING"}) unsetenv(n);
    }
    void set(const char *name, const char *value) {
        // A null value means the variable is absent, which the tests keep apart from one that is
        // set but empty.
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Reads with stdin_text as standard input; prompt receives standard
    // output.  False for no request.
    bool read(const std::string &stdin_text, request &req, std::string *prompt = nullptr) {
        // The stream reads straight from this buffer, so the copy is declared before the stream
        // and outlives it.
        std::string in_copy = stdin_text;
        // An empty text reads /dev/null instead, as fmemopen may refuse a size of zero.
        std::unique_ptr<FILE, int (*)(FILE *)> in(
            in_copy.empty() ? std::fopen("/dev/null", "r")
                            : fmemopen(in_copy.data(), in_copy.size(), "r"),
            std::fclose);
        char *out_buf = nullptr;
        size_t out_size = 0;
        FILE *out = open_memstream(&out_buf, &out_size);
        EXPECT_TRUE(in && out);
        bool got = zyl::cgi::read_request(in.get(), out, req);
        // Closing the memory stream flushes it and settles out_buf and out_size, so this has to
        // come before they are read. The buffer then belongs to this function, which frees it.
        std::fclose(out);
        if (prompt != nullptr) *prompt = std::string(out_buf, out_size);
        std::free(out_buf);
        return got;
    }
};

TEST_F(RequestRead, GetReadsTheQueryString) {
    set("REQUEST_METHOD", "GET");
    set("QUERY_STRING", "a=1&b=%3Cx%3E");
    request req;
    std::string prompt;
    // Standard input holds a pair too; its absence from the variables below shows that GET leaves
    // it unread.
    ASSERT_TRUE(read("c=3\n", req, &prompt));
    EXPECT_EQ(vars_of(req), (pairs{{"a", "1"}, {"b", "<x>"}}));
    EXPECT_EQ(prompt, "");
    set("QUERY_STRING", "");
    EXPECT_FALSE(read("", req));
    // The same req held two variables from the read above, so this checks that a read without a
    // request also empties it.
    EXPECT_TRUE(req.vars().empty());
    set("QUERY_STRING", nullptr);
    EXPECT_FALSE(read("", req));
}

struct post_case {
    const char *name;
    const char *content_length;  // nullptr: unset
    const char *body;
    bool request;
    pairs vars;
};

void PrintTo(const post_case &c, std::ostream *os) { *os << c.name; }

// Takes the parameter through WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class PostRead : public RequestRead, public ::testing::WithParamInterface<post_case> {};

TEST_P(PostRead, ReadsAtMostContentLengthUpToANewline) {
    const post_case &c = GetParam();
    set("REQUEST_METHOD", "POST");
    set("CONTENT_LENGTH", c.content_length);
    request req;
    EXPECT_EQ(read(c.body, req), c.request);
    EXPECT_EQ(vars_of(req), c.vars);
}

// The newline that ends a body is kept in the value, hence "1\n". The huge length is 2^64 + 1,
// which would pass for 1 if it wrapped in 64 bits. The last two cases sit on either side of the
// limit: 1048576 is accepted although the body has only three bytes, and 1048577 is refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PostRead,
    ::testing::Values(post_case{"Whole", "7", "a=1&b=2", true, {{"a", "1"}, {"b", "2"}}},
                      post_case{"CutAtContentLength", "3", "a=1&b=2", true, {{"a", "1"}}},
                      post_case{"StopsAfterNewline", "20", "a=1\nb=2", true, {{"a", "1\n"}}},
                      post_case{"ShorterThanStated", "100", "a=1", true, {{"a", "1"}}},
                      post_case{"NoContentLength", nullptr, "a=1", false, {}},
                      post_case{"ZeroLength", "0", "a=1", false, {}},
                      post_case{"EmptyBody", "5", "", false, {}},
                      // A stated length sizes the read buffer: anything but a plain count
                      // of at most 1 MiB is no request, with nothing allocated for it.
                      post_case{"NegativeLength", "-2", "a=1", false, {}},
                      post_case{"NonNumericLength", "abc", "a=1", false, {}},
                      post_case{"TrailingJunkLength", "3x", "a=1", false, {}},
                      post_case{"HugeLength", "18446744073709551617", "a=1", false, {}},
                      post_case{"JustAboveOneMiB", "1048577", "a=1", false, {}},
                      post_case{"OneMiB", "1048576", "a=1", true, {{"a", "1"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RequestRead, OfflineReadsLinesAfterAPrompt) {
    const std::string prompt_text = "(offline mode: enter name=value pairs on standard input)\n";
    // The cast gives the list one element type, as a bare nullptr would not deduce as const char
    // *. Lower-case "get" is here because methods match by exact case.
    for (const char *method : {static_cast<const char *>(nullptr), "PUT", "get"}) {
        SCOPED_TRACE(method != nullptr ? method : "no method");
        set("REQUEST_METHOD", method);
        request req;
        std::string prompt;
        ASSERT_TRUE(read("a=1\nb=2\n", req, &prompt));
        EXPECT_EQ(vars_of(req), (pairs{{"a", "1"}, {"b", "2"}}));
        EXPECT_EQ(prompt, prompt_text);
    }
    set("REQUEST_METHOD", nullptr);
    request req;
    std::string prompt;
    // The prompt is written before any input is seen, so it appears even when no request follows.
    EXPECT_FALSE(read("", req, &prompt));
    EXPECT_EQ(prompt, prompt_text);
    // A last line without a newline; a line longer than one read of 99 bytes
    // joins up again.
    const std::string long_value(250, 'v');
    // The long line is 5 + 250 characters and a newline, 256 bytes, so it arrives as 99, 99 and
    // 58.
    ASSERT_TRUE(read("a=1\nlong=" + long_value + "\nc=3", req));
    EXPECT_EQ(vars_of(req), (pairs{{"a", "1"}, {"long", long_value}, {"c", "3"}}));
}

// A request of many distinct names decodes in linear time (a name index,
// not a search of the list per piece).
TEST(RequestParseSize, ManyDistinctNames) {
    // Each piece looks like "n0=&", with an empty value. The final '&' leaves an empty piece that
    // adds no variable, so the count is exactly 100000.
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "n" + std::to_string(i) + "=" + "&";
    request req = request::parse(text);
    ASSERT_EQ(req.vars().size(), 100000u);
    EXPECT_EQ(req.vars().back().name, "n99999");
}
}  // namespace
