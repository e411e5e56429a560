// The HTTP side of failure classification: reason phrases, status errors, Retry-After and HTTP
// dates.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "core/classify.h"
#include "core/http_date.h"
#include "core/text.h"

namespace dovrik::core {

namespace {

// The longest wait ParseRetryAfter returns, for a count of seconds and for a date alike.
constexpr Duration kMaxRetryAfter = std::chrono::hours(1);

// A small cursor over a date text; every step fails the whole parse on a mismatch.
class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner. A step that fails leaves the position
  // where it was.
  explicit Scanner(std::string_view text) : rest_(text) {}

  // Case matters here, unlike in Name: a date ending in "gmt" is refused.
  bool Literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }

  // Exactly n digits.
  bool Digits(size_t n, int& out) {
    // The text is consumed only when all n digits match, but out may hold a partial number after a
    // failure, so it counts only when the result is true.
    if (rest_.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') return false;
      out = out * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return true;
  }

  // One of names, ignoring ASCII case; out is its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& out) {
    for (size_t i = 0; i < N; ++i) {
      // The length check comes first so that a text shorter than the name cannot match. Only a
      // prefix is compared: "Sunday" matches "Sun" and leaves "day" for the next step to refuse.
      if (rest_.size() >= names[i].size() &&
          EqualFoldAscii(rest_.substr(0, names[i].size()), names[i])) {
        rest_.remove_prefix(names[i].size());
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // "08:49:37"
  bool Clock(int& h, int& m, int& s) {
    // Checks the shape only: "99:99:99" passes here and is refused later by Assemble.
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, s);
  }

  // Asked last by each format, so that trailing text makes the parse fail.
  bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The parsers drop the weekday index, so the order of the two day tables does not affect the
// resulting time.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// The order matters: the index found here becomes Parts::month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// month counts from 0, as an index into kMonths; the other fields hold the calendar values.
struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

Result<Time> Assemble(const Parts& p) {
  using namespace std::chrono;
  // Index 10, "Nov", becomes month 11 here.
  year_month_day date{year(p.year), month(static_cast<unsigned>(p.month + 1)),
                      day(static_cast<unsigned>(p.day))};
  // ok() checks the day against its month and year, so 31 Feb is refused, and 29 Feb outside a
  // leap year too. A second of 60 is also refused.
  if (!date.ok() || p.hour > 23 || p.minute > 59 || p.second > 59) {
    return Fail(Error::New("date out of range"));
  }
  // sys_days is midnight UTC of the date, to which the time of day is added without any time zone
  // step.
  return Time(sys_days(date)) + hours(p.hour) + minutes(p.minute) + seconds(p.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ImfFixdate(std::string_view text, Parts& p) {
  Scanner s(text);
  int weekday;
  // The chain stops at the first mismatch, which may leave p partly filled. The weekday has to be
  // a known name but is not compared with the date.
  return s.Name(kShortDays, weekday) && s.Literal(", ") && s.Digits(2, p.day) && s.Literal(" ") &&
         s.Name(kMonths, p.month) && s.Literal(" ") && s.Digits(4, p.year) && s.Literal(" ") &&
         s.Clock(p.hour, p.minute, p.second) && s.Literal(" GMT") && s.Done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 69 on is in the 1900s.
bool Rfc850(std::string_view text, Parts& p) {
  Scanner s(text);
  int weekday, yy;
  if (!(s.Name(kLongDays, weekday) && s.Literal(", ") && s.Digits(2, p.day) && s.Literal("-") &&
        s.Name(kMonths, p.month) && s.Literal("-") && s.Digits(2, yy) && s.Literal(" ") &&
        s.Clock(p.hour, p.minute, p.second) && s.Literal(" GMT") && s.Done())) {
    return false;
  }
  // 94 gives 1994, 69 gives 1969 and 68 gives 2068.
  p.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return true;
}

// "Sun Nov  6 08:49:37 1994": the day is padded with a space.
bool Asctime(std::string_view text, Parts& p) {
  Scanner s(text);
  int weekday;
  if (!(s.Name(kShortDays, weekday) && s.Literal(" ") && s.Name(kMonths, p.month) &&
        s.Literal(" "))) {
    return false;
  }
  // One space is already consumed. In "Nov  6" a second one follows and a single digit is read; in
  // "Nov 16" there is none and two digits are required, so "Nov 6" with one space fails.
  if (!(s.Literal(" ") ? s.Digits(1, p.day) : s.Digits(2, p.day))) return false;
  return s.Literal(" ") && s.Clock(p.hour, p.minute, p.second) && s.Literal(" ") &&
         s.Digits(4, p.year) && s.Done();
}

}  // namespace

Result<Time> ParseHTTPDate(std::string_view text) {
  Parts p;
  // The three formats can share p because a successful one writes all six fields, overwriting
  // whatever a failed attempt left. "Sunday, 06-Nov-94 ..." fails the first at the comma and
  // matches the second.
  if (ImfFixdate(text, p) || Rfc850(text, p) || Asctime(text, p)) return Assemble(p);
  return Fail(Errorf("not an HTTP date: {}", Quote(text)));
}

Duration ParseRetryAfter(std::string_view value, Time now) {
  // A result of zero means there is no wait to respect, whether the value is empty, malformed,
  // negative or already past.
  value = TrimSpace(value);
  if (value.empty()) return Duration::zero();
  // A decimal integer with an optional sign; one beyond 64 bits asks for nothing.
  std::string_view digits = value;
  bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  // A lone sign leaves no digits and falls through to the date parser, which refuses it, so the
  // result is zero.
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // from_chars reports a number too large for uint64_t through ec. Such a value gives zero
    // rather than the cap: "7200" yields one hour, but a 1 followed by twenty zeros yields
    // nothing.
    bool fits = ec == std::errc() && seconds <= uint64_t{INT64_MAX} + (negative ? 1 : 0);
    if (!fits || negative || seconds == 0) return Duration::zero();
    // Capped while still a plain integer, so a huge count is never converted to a Duration.
    if (seconds > 3600) return kMaxRetryAfter;
    return std::chrono::seconds(seconds);
  }
  auto date = ParseHTTPDate(value);
  if (!date) return Duration::zero();
  Duration delay = *date - now;
  // A date equal to now or earlier asks for no wait.
  if (delay <= Duration::zero()) return Duration::zero();
  return std::min(delay, kMaxRetryAfter);
}

std::shared_ptr<TaskError> HTTPStatusError(int status, std::string_view retry_after,
                                           std::string_view host, std::string_view op,
                                           const Clock& clock) {
  // The status class supplies the error kind and the default for retryable; a usable Retry-After
  // can only turn retryable on below, never off.
  HTTPStatusClass cls = HTTPStatusKind(status);
  auto err = NewError(cls.kind, std::string(op), fmt::format("{} {}", status, StatusText(status)));
  err->retryable = cls.retryable;
  err->code = status;
  err->host = std::string(host);
  err->at = clock.Now();
  Duration delay = ParseRetryAfter(retry_after, clock.Now());
  if (delay > Duration::zero()) {
    err->retry_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    // For these statuses a positive delay makes the error retryable whatever its class says. With
    // other statuses the delay is recorded but the class decides.
    if (status == 301 || status == 302 || status == 429 || status == 503) err->retryable = true;
  }
  return err;
}

// The views point to string literals and stay valid for the whole run. An unlisted status gives
// "".
std::string_view StatusText(int status) {
  struct Row {
    int status;
    std::string_view text;
  };
  static constexpr Row kRows[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Row& row : kRows) {
    if (row.status == status) return row.text;
  }
  return "";
}

std::string FormatHTTPDate(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  // gmtime_r fills the caller's tm, so concurrent calls share no buffer.
  gmtime_r(&secs, &tm);
  // tm_wday counts from Sunday as 0, so this table starts with Sunday, unlike kShortDays above.
  // The names are fixed here to keep the output independent of the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900, and tm_mon from 0, which suits the table index.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace dovrik::core
