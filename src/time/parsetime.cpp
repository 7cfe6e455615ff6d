// At-style time specifications ("noon yesterday", "end-1w", "12/25/10 10:30",
// "-2h30min") read into a zyl_time_value_t, and start/end pairs resolved when
// one is relative to the other.  Calendar arithmetic goes through local time
// (local_mktime/localtime_r).  Scanner state lives in each parse's own frame and the
// message in a per-thread buffer, so threads may parse at the same time.

#include "time/parsetime.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "core/error.h"
#include "core/sys.h"
#include "time/local_mktime.h"
#include "zyl.h"

namespace zyl {

// Source of "now"; tests pin it, the library always reads the system clock.
time_t (*parsetime_clock)() = +[]() { return std::time(nullptr); };

namespace {

constexpr const char *out_of_range_message = "the specified time is incorrect (out of range?)";

// The message of the last failed parse in this thread; returned to callers.
thread_local char errmsg[1024];

enum class tok {
    eof,
    number,
    word,
    plus,
    minus,
    dot,
    slash,
    colon,
    // VariousWords
    midnight,
    noon,
    teatime,
    am,
    pm,
    tomorrow,
    yesterday,
    today,
    now,
    start,
    end,
    month,
    weekday,
    // TimeMultipliers
    seconds,
    minutes,
    months_or_minutes,
    hours,
    days,
    weeks,
    months,
    years,
};

struct keyword {
    const char *word;
    tok kind;
    int index;  // month 0-11 or weekday 0 (Sunday)-6; 0 otherwise
};

// In force from the start of the text until the offset part begins.
constexpr keyword various_words[] = {
    {"midnight", tok::midnight, 0},
    {"noon", tok::noon, 0},
    {"teatime", tok::teatime, 0},
    {"am", tok::am, 0},
    {"pm", tok::pm, 0},
    {"tomorrow", tok::tomorrow, 0},
    {"yesterday", tok::yesterday, 0},
    {"today", tok::today, 0},
    {"now", tok::now, 0},
    {"n", tok::now, 0},
    {"start", tok::start, 0},
    {"s", tok::start, 0},
    {"end", tok::end, 0},
    {"e", tok::end, 0},
    {"jan", tok::month, 0},
    {"january", tok::month, 0},
    {"feb", tok::month, 1},
    {"february", tok::month, 1},
    {"mar", tok::month, 2},
    {"march", tok::month, 2},
    {"apr", tok::month, 3},
    {"april", tok::month, 3},
    {"may", tok::month, 4},
    {"jun", tok::month, 5},
    {"june", tok::month, 5},
    {"jul", tok::month, 6},
    {"july", tok::month, 6},
    {"aug", tok::month, 7},
    {"august", tok::month, 7},
    {"sep", tok::month, 8},
    {"september", tok::month, 8},
    {"oct", tok::month, 9},
    {"october", tok::month, 9},
    {"nov", tok::month, 10},
    {"november", tok::month, 10},
    {"dec", tok::month, 11},
    {"december", tok::month, 11},
    {"sunday", tok::weekday, 0},
    {"sun", tok::weekday, 0},
    {"monday", tok::weekday, 1},
    {"mon", tok::weekday, 1},
    {"tuesday", tok::weekday, 2},
    {"tue", tok::weekday, 2},
    {"wednesday", tok::weekday, 3},
    {"wed", tok::weekday, 3},
    {"thursday", tok::weekday, 4},
    {"thu", tok::weekday, 4},
    {"friday", tok::weekday, 5},
    {"fri", tok::weekday, 5},
    {"saturday", tok::weekday, 6},
    {"sat", tok::weekday, 6},
};

// In force from the first sign of the offset part to the end of the text.
constexpr keyword time_multipliers[] = {
    {"second", tok::seconds, 0}, {"seconds", tok::seconds, 0},
    {"sec", tok::seconds, 0},    {"s", tok::seconds, 0},
    {"minute", tok::minutes, 0}, {"minutes", tok::minutes, 0},
    {"min", tok::minutes, 0},    {"m", tok::months_or_minutes, 0},
    {"hour", tok::hours, 0},     {"hours", tok::hours, 0},
    {"hr", tok::hours, 0},       {"h", tok::hours, 0},
    {"day", tok::days, 0},       {"days", tok::days, 0},
    {"d", tok::days, 0},         {"week", tok::weeks, 0},
    {"weeks", tok::weeks, 0},    {"wk", tok::weeks, 0},
    {"w", tok::weeks, 0},        {"month", tok::months, 0},
    {"months", tok::months, 0},  {"mon", tok::months, 0},
    {"year", tok::years, 0},     {"years", tok::years, 0},
    {"yr", tok::years, 0},       {"y", tok::years, 0},
};

// ASCII classes: the language is ASCII whatever the process locale says.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '_' ||
           c == ',';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality of two whole words.
bool same_word(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

[[gnu::format(printf, 1, 2)]] bool fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(errmsg, sizeof errmsg, format, ap);
    va_end(ap);
    return false;
}

// Value of a run of digits, saturated at INT64_MAX.
int64_t digits_value(const char *s) {
    int64_t v = 0;
    for (; is_digit(*s); ++s) {
        int d = *s - '0';
        if (v > (INT64_MAX - d) / 10) return INT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

// Length of a piece of the text quoted in a message.
int quoted_length(const char *from, const char *to) {
    return static_cast<int>(std::min<ptrdiff_t>(to - from, 64));
}

int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

enum class unit { none, seconds, minutes, hours, days, weeks, months, years };

// One parse: scanner and parser state.  Every step returns false after
// writing its message into errmsg.
class time_parser {
public:
    explicit time_parser(zyl_time_value_t *tv) : tv_(tv) {}

    // Microseconds of an ISO 8601 fraction of a second, 0 without one.
    long usec() const { return usec_; }

    // Allocates the token buffer; false when memory is exhausted.
    bool init(const char *spec) {
        pos_ = spec;
        token_size_ = std::strlen(spec) + 1;
        token_.reset(static_cast<char *>(sys.malloc(token_size_)));
        if (!token_) return false;
        std::memset(token_.get(), 0, token_size_);
        return true;
    }

    bool parse(const struct tm &now_tm);

private:
    tok next();
    [[gnu::format(printf, 3, 4)]] bool expect(tok kind, const char *format, ...);
    void step_back(const char *pos, int hour);
    bool time_of_day();
    bool date();
    bool assign_date(int64_t mday, int mon, int64_t year, bool year_typed);
    bool offset_term(bool with_sign);
    bool iso_time();

    int64_t value() const { return digits_value(token_.get()); }

    zyl_time_value_t *tv_;
    const char *pos_ = nullptr;  // read position in the text
    c_ptr<char> token_;          // text of the current token, NUL-terminated
    size_t token_size_ = 0;      // length of the text + 1: room for any token
    size_t token_len_ = 0;       // bytes of token_ that may be non-zero
    tok kind_ = tok::eof;        // kind of the current token
    int index_ = 0;              // month or weekday index of a keyword token
    std::span<const keyword> table_{various_words};
    char sign_ = '+';  // sign of the offset term in progress
    unit prev_unit_ = unit::none;
    bool time_given_ = false;  // a time of day or epoch second was read
    bool date_given_ = false;  // a calendar date or epoch second was read
    // "date" or "time" after an ISO 8601 form, whose offsets need a unit; else null.
    const char *iso_form_ = nullptr;
    long usec_ = 0;  // fraction of the second of an ISO 8601 time, truncated to microseconds
};

tok time_parser::next() {
    char *t = token_.get();
    // Beyond the last token the buffer is still zero: clearing the whole of
    // it per token made long texts quadratic.
    std::memset(t, 0, token_len_);
    token_len_ = 0;
    index_ = 0;
    while (*pos_ && is_blank(*pos_)) ++pos_;
    if (!*pos_) return kind_ = tok::eof;
    size_t n = 0;
    if (is_digit(*pos_)) {
        while (is_digit(*pos_)) t[n++] = *pos_++;
        token_len_ = n;
        return kind_ = tok::number;
    }
    if (is_letter(*pos_)) {
        while (is_letter(*pos_)) t[n++] = *pos_++;
        token_len_ = n;
        for (const keyword &k : table_) {
            if (same_word(t, k.word)) {
                index_ = k.index;
                return kind_ = k.kind;
            }
        }
        return kind_ = tok::word;
    }
    switch (*pos_) {
        case '+':
            kind_ = tok::plus;
            break;
        case '-':
            kind_ = tok::minus;
            break;
        case '.':
            kind_ = tok::dot;
            break;
        case '/':
            kind_ = tok::slash;
            break;
        case ':':
            kind_ = tok::colon;
            break;
        default:
            // Outside the alphabet: the text ends here, unconsumed.
            return kind_ = tok::eof;
    }
    t[0] = *pos_++;
    token_len_ = 1;
    return kind_;
}

bool time_parser::expect(tok kind, const char *format, ...) {
    if (next() == kind) return true;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(errmsg, sizeof errmsg, format, ap);
    va_end(ap);
    return false;
}

// Makes the number just read (value hour) the current token again.
void time_parser::step_back(const char *pos, int hour) {
    pos_ = pos;
    kind_ = tok::number;
    index_ = 0;
    std::memset(token_.get(), 0, token_len_);
    int len = std::snprintf(token_.get(), token_size_, "%d", hour);
    token_len_ = len > 0 ? std::min(static_cast<size_t>(len), token_size_) : 0;
}

// HH[:MM][am|pm] on the current number; leaves other numbers to date().
bool time_parser::time_of_day() {
    if (std::strlen(token_.get()) > 2) return true;
    int hour = static_cast<int>(value());
    int minute = 0;
    const char *after_hour = pos_;
    next();
    if (kind_ == tok::slash || kind_ == tok::dot) {
        step_back(after_hour, hour);  // a date such as 12/25 or 25.12
        return true;
    }
    if (kind_ == tok::colon) {
        if (!expect(tok::number, "Parsing HH:MM syntax, expecting MM as number, got none"))
            return false;
        minute = clamp_int(value());
        if (minute > 59) return fail("parsing HH:MM syntax, got MM = %d (>59!)", minute);
        next();
    }
    if (kind_ == tok::am || kind_ == tok::pm) {
        if (hour > 12) return fail("there cannot be more than 12 AM or PM hours");
        if (kind_ == tok::pm) {
            if (hour != 12) hour += 12;
        } else if (hour == 12) {
            hour = 0;
        }
        next();
    } else if (hour > 23) {
        step_back(after_hour, hour);  // no hour: the date step reads it again
        return true;
    }
    tv_->tm.tm_hour = hour;
    tv_->tm.tm_min = minute;
    tv_->tm.tm_sec = 0;
    time_given_ = true;
    return true;
}

// Stores a date; a typed year is read as 00-37 -> 2000-2037, 70-99 ->
// 1970-1999, 100-138 as years since 1900, 1971 and later as itself.
bool time_parser::assign_date(int64_t mday, int mon, int64_t year, bool year_typed) {
    if (year_typed) {
        if (year > 138) {
            if (year <= 1970)
                return fail("invalid year %d (should be either 00-99 or >1900)",
                            static_cast<int>(year));
            year -= 1900;
        } else if (year >= 0 && year <= 37) {
            year += 100;
        }
        if (year < 70) return fail("won't handle dates before epoch (01/01/1970), sorry");
        if (year > INT_MAX) return fail("%s", out_of_range_message);
    }
    tv_->tm.tm_mday = clamp_int(mday);
    tv_->tm.tm_mon = mon;
    tv_->tm.tm_year = static_cast<int>(year);
    date_given_ = true;
    return true;
}

// Date words, weekdays, "month day [year]", epoch seconds, YYYYMMDD,
// MM/DD[/YY] and DD.MM[.YY] on the current token; anything else is left.
bool time_parser::date() {
    struct tm &tm = tv_->tm;
    switch (kind_) {
        case tok::yesterday:
            tm.tm_mday -= 1;
            next();
            return true;
        case tok::tomorrow:
            tm.tm_mday += 1;
            next();
            return true;
        case tok::today:
            next();
            return true;
        case tok::weekday:
            // That weekday in the current Sunday-to-Saturday week.
            tm.tm_mday += index_ - tm.tm_wday;
            next();
            return true;
        case tok::month: {
            int mon = index_;
            if (!expect(tok::number, "the day of the month should follow month name")) return false;
            int64_t mday = value();
            if (next() == tok::number) {
                int64_t year = value();
                next();
                return assign_date(mday, mon, year, true);
            }
            return assign_date(mday, mon, tm.tm_year, false);
        }
        case tok::number:
            break;
        default:
            return true;
    }

    int64_t v = value();
    if (v > 315360000) {  // more than ten years of seconds: an epoch time
        time_t t = static_cast<time_t>(v);
        struct tm when {};
        if (!localtime_r(&t, &when)) return fail("%s", out_of_range_message);
        tm = when;
        time_given_ = date_given_ = true;
        next();
        return true;
    }
    int mon = 0;
    int mday = 0;
    int64_t year = tm.tm_year;
    bool year_typed = false;
    if (v >= 19700102 && v <= 24000100) {  // YYYYMMDD
        year = v / 10000;
        mon = static_cast<int>(v / 100 % 100);
        mday = static_cast<int>(v % 100);
        year_typed = true;
        next();
    } else {
        // v <= 315360000 here, so it fits an int.
        next();
        mon = static_cast<int>(v);
        if (v <= 31 && (kind_ == tok::slash || kind_ == tok::dot)) {
            tok separator = kind_;
            char sep = separator == tok::slash ? '/' : '.';
            if (!expect(tok::number, "there should be %s number after '%c'",
                        sep == '/' ? "day" : "month", sep))
                return false;
            int second = clamp_int(value());
            if (next() == separator) {
                if (!expect(tok::number, "there should be year number after '%c'", sep))
                    return false;
                year = value();
                year_typed = true;
                next();
            }
            if (sep == '/') {  // MM/DD[/YY]
                mday = second;
            } else {  // DD.MM[.YY]
                mday = mon;
                mon = second;
            }
        }
    }
    if (mon < 1 || mon > 12) return fail("did you really mean month %d?", mon);
    if (mday < 1 || mday > 31)
        return fail("I'm afraid that %d is not a valid day of the month", mday);
    return assign_date(mday, mon - 1, year, year_typed);
}

bool add_checked(int &field, int64_t amount) {
    int64_t r = static_cast<int64_t>(field) + amount;
    if (r < INT_MIN || r > INT_MAX) return false;
    field = static_cast<int>(r);
    return true;
}

// One signed (or, after an earlier term, unsigned) amount with its unit.
bool time_parser::offset_term(bool with_sign) {
    if (with_sign) {
        sign_ = kind_ == tok::plus ? '+' : '-';
        if (!expect(tok::number, "There should be number after '%c'", sign_)) return false;
        prev_unit_ = unit::none;
    }
    int64_t raw = value();
    if (raw > INT_MAX) return fail("%s", out_of_range_message);
    int64_t amount = raw;
    // The number's own text (numbers are read whole from it), for a message.
    const char *amount_text = pos_ - token_len_;
    const int amount_len = quoted_length(amount_text, pos_);
    next();

    unit u = unit::none;
    switch (kind_) {
        case tok::seconds:
            u = unit::seconds;
            break;
        case tok::minutes:
            u = unit::minutes;
            break;
        case tok::hours:
            u = unit::hours;
            break;
        case tok::days:
            u = unit::days;
            break;
        case tok::weeks:
            u = unit::weeks;
            break;
        case tok::months:
            u = unit::months;
            break;
        case tok::years:
            u = unit::years;
            break;
        case tok::months_or_minutes:
            // "m" follows the scale of the previous term; alone, small counts
            // are months and larger ones minutes.
            switch (prev_unit_) {
                case unit::seconds:
                case unit::minutes:
                case unit::hours:
                    u = unit::minutes;
                    break;
                case unit::days:
                case unit::weeks:
                case unit::months:
                case unit::years:
                    u = unit::months;
                    break;
                case unit::none:
                    u = amount < 6 ? unit::months : unit::minutes;
                    break;
            }
            break;
        default:
            break;  // no unit: seconds, and the token stays current
    }
    if (u == unit::none && iso_form_ != nullptr) {
        // After an ISO time a bare number could be a misplaced zone; guess nothing.
        const char *sign = with_sign ? (sign_ == '-' ? "-" : "+") : "";
        return fail("offset '%s%.*s' after an ISO 8601 %s needs its unit (%s%.*ss for seconds)",
                    sign, amount_len, amount_text, iso_form_, sign, amount_len, amount_text);
    }
    prev_unit_ = u;
    if (sign_ == '-') amount = -amount;

    struct tm &tm = tv_->tm;
    bool ok = true;
    switch (u) {
        case unit::years:
            ok = add_checked(tm.tm_year, amount);
            break;
        case unit::months:
            ok = add_checked(tm.tm_mon, amount);
            break;
        case unit::weeks:
            ok = add_checked(tm.tm_mday, amount * 7);
            break;
        case unit::days:
            ok = add_checked(tm.tm_mday, amount);
            break;
        case unit::hours:
            ok = !__builtin_add_overflow(tv_->offset, amount * 3600, &tv_->offset);
            break;
        case unit::minutes:
            ok = !__builtin_add_overflow(tv_->offset, amount * 60, &tv_->offset);
            break;
        case unit::seconds:
        case unit::none:
            ok = !__builtin_add_overflow(tv_->offset, amount, &tv_->offset);
            break;
    }
    if (!ok) return fail("%s", out_of_range_message);
    if (u != unit::none) next();
    return true;
}

// Exactly n digits at *p, advancing it; -1 when there are fewer.
int fixed_digits(const char *&p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (!is_digit(*p)) return -1;
        v = v * 10 + (*p - '0');
    }
    return is_digit(*p) ? -1 : v;
}

int two_digits(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Whether a unit of the offset language, after blanks, starts at p.
bool unit_word_at(const char *p) {
    while (*p && is_blank(*p)) ++p;
    char word[8];  // the longest unit, "seconds", has 7 letters
    size_t n = 0;
    for (; is_letter(p[n]); ++n) {
        if (n == sizeof word - 1) return false;
        word[n] = p[n];
    }
    word[n] = '\0';
    if (n == 0) return false;
    for (const keyword &k : time_multipliers)
        if (same_word(word, k.word)) return true;
    return false;
}

// ISO 8601 on the current four-digit number: YYYY-MM-DD, then optionally
// 'T' or blanks and hh:mm[:ss[.fff]], then optionally Z or a zone +hh,
// +hhmm, +hh:mm (or -) right after the time.  Without a zone the time is
// local wall-clock time; with one it names an instant, kept as that
// instant's local time.  A time value holds whole seconds; the fraction goes
// to usec_ for the callers that keep sub-second times.  Offsets may follow
// ("2026-12-20T00:00Z+6h"), each with its unit: "+0100" or "-05" must never read as seconds.
bool time_parser::iso_time() {
    const char *start = pos_ - 4;
    const char *p = pos_ + 1;  // after the '-'
    const int year = static_cast<int>(value());
    const int mon = fixed_digits(p, 2);
    if (mon < 0 || *p != '-') return fail("ISO 8601 date '%.10s': expected YYYY-MM-DD", start);
    ++p;
    const int mday = fixed_digits(p, 2);
    if (mday < 0) return fail("ISO 8601 date '%.10s': expected YYYY-MM-DD", start);
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon < 1 || mon > 12) return fail("ISO 8601 date '%.10s': no month %d", start, mon);
    if (mday < 1 || mday > month_days[mon - 1] || (mon == 2 && mday == 29 && !leap_year(year)))
        return fail("ISO 8601 date '%.10s': no day %d in that month", start, mday);
    if (year < 1970) return fail("won't handle dates before epoch (01/01/1970), sorry");

    int hour = 0, minute = 0, second = 0;
    bool has_time = false;
    const char *q = p;
    if (*q == 'T' || *q == 't') {
        ++q;
        has_time = true;
    } else {
        while (*q == ' ' || *q == '\t') ++q;
        // A time only when hh:mm follows; anything else is left to the
        // offsets ("2026-12-20 -1d" is not a time).
        has_time = q != p && is_digit(q[0]) && is_digit(q[1]) && q[2] == ':';
    }
    if (has_time) {
        hour = fixed_digits(q, 2);
        if (hour < 0 || *q != ':') return fail("ISO 8601 time in '%s': expected hh:mm", start);
        ++q;
        minute = fixed_digits(q, 2);
        if (minute < 0) return fail("ISO 8601 time in '%s': expected hh:mm", start);
        if (*q == ':') {
            ++q;
            second = fixed_digits(q, 2);
            if (second < 0) return fail("ISO 8601 time in '%s': expected hh:mm:ss", start);
            // A decimal point or comma starts the fraction of the second.
            if ((*q == '.' || *q == ',') && is_digit(q[1])) {
                long scale = 100000;
                for (++q; is_digit(*q); ++q, scale /= 10) usec_ += (*q - '0') * scale;
            } else if (*q == '.') {
                return fail("ISO 8601 time in '%s': expected digits after the decimal point",
                            start);
            }
        } else if ((*q == '.' || *q == ',') && is_digit(q[1])) {
            return fail("ISO 8601 time in '%s': only seconds take a fraction (hh:mm:ss.fff)",
                        start);
        }
        if (hour > 23 || minute > 59 || second > 60)
            return fail("ISO 8601 time in '%s': %02d:%02d:%02d is not a time of day", start, hour,
                        minute, second);
        p = q;
    }

    bool zoned = false;
    int64_t zone = 0;  // seconds east of UTC
    if (has_time && (*p == 'Z' || *p == 'z')) {
        zoned = true;
        ++p;
    } else if (has_time && (*p == '+' || *p == '-') && is_digit(p[1])) {
        const char *hours = p + 1;
        const char *z = hours;
        while (is_digit(*z)) ++z;
        const ptrdiff_t hour_digits = z - hours;
        const char *minutes = nullptr;
        ptrdiff_t minute_digits = 0;
        if (*z == ':') {
            minutes = ++z;
            while (is_digit(*z)) ++z;
            minute_digits = z - minutes;
        }
        const int len = quoted_length(p, z);
        if (minutes == nullptr && unit_word_at(z)) {
            // "+6h", "-1 d": the first offset, read with the others below.
        } else if (minutes != nullptr ? hour_digits == 2 && minute_digits == 2
                                      : hour_digits == 2 || hour_digits == 4) {
            const int zh = two_digits(hours);
            const int zm = minutes != nullptr ? two_digits(minutes)
                           : hour_digits == 4 ? two_digits(hours + 2)
                                              : 0;
            if (zh > 23 || zm > 59)
                return fail(
                    "ISO 8601 time in '%s': bad zone offset '%.*s' (+hh, +hhmm or +hh:mm, "
                    "hours to 23, minutes to 59)",
                    start, len, p);
            zone = (*p == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
            zoned = true;
            p = z;
        } else if (minutes == nullptr) {
            return fail(
                "ISO 8601 time in '%s': '%.*s' is no zone (+hh, +hhmm or +hh:mm), and an offset "
                "needs its unit (%.*ss for seconds)",
                start, len, p, len, p);
        } else {
            return fail(
                "ISO 8601 time in '%s': bad zone offset '%.*s' (+hh, +hhmm or +hh:mm, hours to "
                "23, minutes to 59)",
                start, len, p);
        }
    }

    struct tm &tm = tv_->tm;
    if (zoned) {
        const int64_t days = days_from_civil(year, mon, mday);
        const time_t t =
            static_cast<time_t>(days * 86400 + hour * 3600 + minute * 60 + second - zone);
        struct tm when {};
        if (!localtime_r(&t, &when)) return fail("%s", out_of_range_message);
        tm = when;
    } else {
        tm.tm_year = year - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = mday;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
    }
    time_given_ = date_given_ = true;
    iso_form_ = has_time ? "time" : "date";
    pos_ = p;
    next();
    return true;
}

bool time_parser::parse(const struct tm &now_tm) {
    struct tm &tm = tv_->tm;
    switch (next()) {
        case tok::plus:
        case tok::minus:
            break;
        case tok::start:
        case tok::end:
            tv_->type = kind_ == tok::start ? TIME_START_RELATIVE : TIME_END_RELATIVE;
            tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
            tm.tm_mday = tm.tm_mon = tm.tm_year = 0;
            [[fallthrough]];
        case tok::now:
            next();
            if (kind_ == tok::plus || kind_ == tok::minus) break;
            if (tv_->type != TIME_ABSOLUTE)
                return fail("'start' or 'end' MUST be followed by +|- offset");
            if (kind_ != tok::eof)
                return fail("if 'now' is followed by a token it must be +|- offset");
            break;
        case tok::number:
            if (token_len_ == 4 && *pos_ == '-' && is_digit(pos_[1])) {
                if (!iso_time()) return false;
                break;
            }
            if (!time_of_day() || !date()) return false;
            if (!time_given_ && date_given_) {
                // The time of day may follow the date; without one it is 00:00:00,
                // and a sign after the date starts the offsets.
                if (kind_ == tok::number) {
                    if (!time_of_day()) return false;
                } else {
                    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
                }
            }
            break;
        case tok::month:
            if (!date()) return false;
            if (kind_ == tok::number && !time_of_day()) return false;
            break;
        case tok::midnight:
        case tok::noon:
        case tok::teatime:
            tm.tm_hour = kind_ == tok::midnight ? 0 : kind_ == tok::noon ? 12 : 16;
            tm.tm_min = tm.tm_sec = 0;
            next();
            if (!date()) return false;
            break;
        default:
            return fail("unparsable time: %s%s", token_.get(), pos_);
    }

    if (kind_ == tok::plus || kind_ == tok::minus) {
        table_ = time_multipliers;
        while (kind_ == tok::plus || kind_ == tok::minus || kind_ == tok::number)
            if (!offset_term(kind_ != tok::number)) return false;
    }
    if (kind_ != tok::eof) return fail("unparsable trailing text: '...%s%s'", token_.get(), pos_);

    if (tv_->type == TIME_ABSOLUTE) {
        // An unchanged clock reading keeps its own daylight-saving flag: in
        // the hour repeated when clocks go back, "unknown" could pick the
        // other occurrence.
        if (tm.tm_isdst < 0 && tm.tm_sec == now_tm.tm_sec && tm.tm_min == now_tm.tm_min &&
            tm.tm_hour == now_tm.tm_hour && tm.tm_mday == now_tm.tm_mday &&
            tm.tm_mon == now_tm.tm_mon && tm.tm_year == now_tm.tm_year)
            tm.tm_isdst = now_tm.tm_isdst;
        if (local_mktime(&tm) == -1) return fail("%s", out_of_range_message);
    }
    return true;
}

char *parse_time(const char *spec, zyl_time_value_t *tv, long *usec) {
    if (usec) *usec = 0;
    if (!spec) spec = "";
    if (!tv) {
        fail("unparsable time: %s", spec);
        return errmsg;
    }
    time_t now = parsetime_clock();
    time_parser parser(tv);
    if (!parser.init(spec)) {
        fail("Failed to allocate memory");
        return errmsg;
    }
    tv->type = TIME_ABSOLUTE;
    tv->offset = 0;
    struct tm now_tm {};
    if (!localtime_r(&now, &now_tm)) {
        fail("%s", out_of_range_message);
        return errmsg;
    }
    tv->tm = now_tm;
    tv->tm.tm_isdst = -1;  // decided by local_mktime after the calendar arithmetic
    if (!parser.parse(now_tm)) return errmsg;
    if (usec) *usec = parser.usec();
    return nullptr;
}

// mktime(tm) + offset; false when out of range.
bool resolve(struct tm *tm, int64_t offset, time_t *out) {
    time_t t = local_mktime(tm);
    if (t == -1) return false;
    return !__builtin_add_overflow(t, offset, out);
}

// base shifted by the calendar adjustments and offset of a relative value.
bool resolve_relative(time_t base, const zyl_time_value_t *rel, time_t *out) {
    struct tm tm {};
    if (!localtime_r(&base, &tm)) return false;
    if (rel->tm.tm_mday || rel->tm.tm_mon || rel->tm.tm_year) {
        if (!add_checked(tm.tm_mday, rel->tm.tm_mday) || !add_checked(tm.tm_mon, rel->tm.tm_mon) ||
            !add_checked(tm.tm_year, rel->tm.tm_year))
            return false;
        // Same clock time on the other day: that day decides daylight saving.
        tm.tm_isdst = -1;
    }
    return resolve(&tm, rel->offset, out);
}

int proc_start_end(zyl_time_value_t *start_tv, zyl_time_value_t *end_tv, time_t *start,
                   time_t *end) {
    if (start_tv->type == TIME_END_RELATIVE && end_tv->type == TIME_START_RELATIVE) {
        zyl_set_error("the start and end times cannot be specified relative to each other");
        return -1;
    }
    if (start_tv->type == TIME_START_RELATIVE) {
        zyl_set_error("the start time cannot be specified relative to itself");
        return -1;
    }
    if (end_tv->type == TIME_END_RELATIVE) {
        zyl_set_error("the end time cannot be specified relative to itself");
        return -1;
    }
    time_t s = 0;
    time_t e = 0;
    bool ok;
    if (start_tv->type == TIME_END_RELATIVE)
        ok = resolve(&end_tv->tm, end_tv->offset, &e) && resolve_relative(e, start_tv, &s);
    else if (end_tv->type == TIME_START_RELATIVE)
        ok = resolve(&start_tv->tm, start_tv->offset, &s) && resolve_relative(s, end_tv, &e);
    else
        ok = resolve(&start_tv->tm, start_tv->offset, &s) &&
             resolve(&end_tv->tm, end_tv->offset, &e);
    if (!ok) {
        zyl_set_error("%s", out_of_range_message);
        return -1;
    }
    *start = s;
    *end = e;
    return 0;
}

// Returned should anything unexpected escape the parser.
thread_local char internal_error[] = "internal error in the time parser";

}  // namespace

char *parse_time_usec(const char *spec, zyl_time_value_t *tv, long *usec) {
    return parse_time(spec, tv, usec);
}

}  // namespace zyl

extern "C" {

ZYL_API char *zyl_parsetime(const char *spec, zyl_time_value_t *tv) {
    return zyl::guarded<char *>(zyl::internal_error,
                                [&] { return zyl::parse_time(spec, tv, nullptr); });
}

ZYL_API int zyl_proc_start_end(zyl_time_value_t *start_tv, zyl_time_value_t *end_tv, time_t *start,
                               time_t *end) {
    return zyl::guarded<int>(-1, [&] { return zyl::proc_start_end(start_tv, end_tv, start, end); });
}

}  // extern "C"
