// libFuzzer target for the time specification parser.  The input up to the
// first newline is one specification; the text after it, when present, is a
// second one, and the pair is resolved as start and end.  "now" is pinned and
// the zone is a fixed daylight-saving rule, so every finding replays exactly.
// Besides the sanitizers it checks the results the parser promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "zyl.h"

namespace zyl {
extern time_t (*parsetime_clock)();
}

namespace {

// Thursday 2024-03-28 15:47:11 UTC: a few days before the spring change.
time_t pinned_clock() { return 1711640831; }

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// NULL, or a non-empty message within the parser's 1024-byte buffer.
void check_message(const char *msg) {
    if (msg != nullptr) check(msg[0] != '\0' && strnlen(msg, 1024) < 1024);
}

// A successful absolute parse has been normalised by mktime.
void check_parsed(const zyl_time_value_t &tv) {
    check(tv.type == TIME_ABSOLUTE || tv.type == TIME_START_RELATIVE ||
          tv.type == TIME_END_RELATIVE);
    if (tv.type != TIME_ABSOLUTE) return;
    const struct tm &tm = tv.tm;
    check(tm.tm_sec >= 0 && tm.tm_sec <= 60 && tm.tm_min >= 0 && tm.tm_min <= 59 &&
          tm.tm_hour >= 0 && tm.tm_hour <= 23 && tm.tm_mday >= 1 && tm.tm_mday <= 31 &&
          tm.tm_mon >= 0 && tm.tm_mon <= 11);
}

// Parses spec; true with tv filled on success.
bool parse(const std::string &spec, zyl_time_value_t *tv) {
    std::memset(tv, 0x5a, sizeof *tv);  // nothing may depend on the old content
    char *msg = zyl_parsetime(spec.c_str(), tv);
    check_message(msg);
    if (msg == nullptr) check_parsed(*tv);
    return msg == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A POSIX rule needs no tzdata: central Europe with its summer time.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    zyl::parsetime_clock = pinned_clock;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parser sees C strings: an embedded NUL ends the text.
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nl = input.find('\n');
    std::string first = input.substr(0, nl);

    zyl_time_value_t start_tv;
    bool start_ok = parse(first, &start_tv);
    if (nl == std::string::npos) return 0;

    zyl_time_value_t end_tv;
    bool end_ok = parse(input.substr(nl + 1), &end_tv);
    if (!start_ok || !end_ok) return 0;

    time_t start = 11;
    time_t end = 22;
    zyl_clear_error();
    int rc = zyl_proc_start_end(&start_tv, &end_tv, &start, &end);
    check(rc == 0 || rc == -1);
    // -1 comes with exactly the message, and the outputs untouched.
    if (rc == -1) check(zyl_test_error() && start == 11 && end == 22);
    if (rc == 0) check(!zyl_test_error());
    zyl_clear_error();
    return 0;
}
