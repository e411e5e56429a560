#include "core/classify.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/context.h"
#include "core/http_date.h"

namespace dovrik::core {
namespace {

Error TlsErr(TLSFailure why) { return Error(std::make_shared<TLSError>(why, "tls: failed")); }

Error DnsErr(bool timed_out) {
  auto e = std::make_shared<DNSError>();
  e->name = "files.example.com";
  e->server = "127.0.0.53:53";
  e->reason = timed_out ? "i/o timeout" : "no such host";
  e->timed_out = timed_out;
  e->not_found = !timed_out;
  return Error(e);
}

Error NetErr(std::string op, Error cause, bool timeout = false) {
  auto e = std::make_shared<NetError>();
  e->op = std::move(op);
  e->addr = "127.0.0.1:8080";
  e->err = std::move(cause);
  e->timeout = timeout;
  return Error(e);
}

TEST(ClassifyNetError, EveryRuleInOrder) {
  const struct {
    const char* name;
    Error err;
    ErrorKind kind;
    bool retryable;
  } rows[] = {
      {"1 canceled", Wrap(ErrCanceled, "read body"), ErrorKind::kCanceled, false},
      {"1 canceled before reset", Join({SysErr("read", ECONNRESET), ErrCanceled}),
       ErrorKind::kCanceled, false},
      {"2 verify", TlsErr(TLSFailure::kVerifyFailed), ErrorKind::kTLS, false},
      {"2 unknown authority", Wrap(TlsErr(TLSFailure::kUnknownAuthority), "get"), ErrorKind::kTLS,
       false},
      {"2 host name", TlsErr(TLSFailure::kHostnameMismatch), ErrorKind::kTLS, false},
      {"2 invalid certificate", TlsErr(TLSFailure::kInvalidCertificate), ErrorKind::kTLS, false},
      {"2 record header", TlsErr(TLSFailure::kRecordHeader), ErrorKind::kTLS, false},
      {"2 alert", NetErr("remote error", TlsErr(TLSFailure::kAlert)), ErrorKind::kTLS, false},
      {"3 dns timed out", NetErr("dial tcp", DnsErr(true)), ErrorKind::kTimeout, true},
      {"3 dns", NetErr("dial tcp", DnsErr(false)), ErrorKind::kDNS, true},
      {"4 EACCES", SysErr("open /srv/x", EACCES), ErrorKind::kPermission, false},
      {"4 EPERM", Wrap(SysErr("rename", EPERM), "finish"), ErrorKind::kPermission, false},
      {"5 ENOSPC", SysErr("write", ENOSPC), ErrorKind::kDiskFull, true},
      {"5 EDQUOT", SysErr("write", EDQUOT), ErrorKind::kDiskFull, true},
      {"6 ENETDOWN", NetErr("dial tcp", SysErr("connect", ENETDOWN)), ErrorKind::kOffline, true},
      {"6 ENETUNREACH", NetErr("dial tcp", SysErr("connect", ENETUNREACH)), ErrorKind::kOffline,
       true},
      {"6 EHOSTUNREACH", NetErr("dial tcp", SysErr("connect", EHOSTUNREACH)), ErrorKind::kOffline,
       true},
      {"7 ECONNRESET", NetErr("read", SysErr("read", ECONNRESET)), ErrorKind::kNetwork, true},
      {"7 ECONNABORTED", SysErr("read", ECONNABORTED), ErrorKind::kNetwork, true},
      {"7 EPIPE", SysErr("write", EPIPE), ErrorKind::kNetwork, true},
      {"8 ECONNREFUSED", NetErr("dial tcp", SysErr("connect", ECONNREFUSED)),
       ErrorKind::kConnectionRefused, true},
      {"9 context deadline", Wrap(ErrDeadlineExceeded, "probe"), ErrorKind::kTimeout, true},
      {"10 i/o deadline", NetErr("read", ErrIODeadline), ErrorKind::kTimeout, true},
      {"11 net timeout", NetErr("dial tcp", Error::New("took too long"), true), ErrorKind::kTimeout,
       true},
      {"11 ETIMEDOUT", NetErr("dial tcp", SysErr("connect", ETIMEDOUT)), ErrorKind::kTimeout, true},
      {"12 unexpected EOF", Wrap(ErrUnexpectedEOF, "read body"), ErrorKind::kNetwork, true},
      {"12 EOF", ErrEOF, ErrorKind::kNetwork, true},
      {"12 closed connection", NetErr("read", ErrNetClosed), ErrorKind::kNetwork, true},
      {"13 proxyconnect any case", Error::New("ProxyConnect tcp: dial refused"), ErrorKind::kProxy,
       true},
      {"13 socks", Error::New("socks connect tcp 127.0.0.1:1080: unreachable"), ErrorKind::kProxy,
       true},
      {"13 proxy authentication", Error::New("407 Proxy Authentication Required"),
       ErrorKind::kProxy, true},
      {"14 certificate", Error::New("bad Certificate presented"), ErrorKind::kTLS, false},
      {"15 x509", Error::New("X509: unknown issuer"), ErrorKind::kTLS, false},
      {"16 unknown code, no space left",
       Wrap(SysErr("write", 9999), "write: no space left on device"), ErrorKind::kDiskFull, true},
      {"16 disk full", Error::New("Disk Full while writing"), ErrorKind::kDiskFull, true},
      {"17 unknown code", SysErr("read", EIO), ErrorKind::kNetwork, true},
      {"17 anything", Error::New("strange"), ErrorKind::kNetwork, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto te = ClassifyNetError(row.err, "download", "files.example.com");
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, row.kind) << ToString(te->kind);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_EQ(te->op, "download");
    EXPECT_EQ(te->host, "files.example.com");
    EXPECT_EQ(te->message, row.err.Message());
    EXPECT_EQ(te->code, 0);
    EXPECT_EQ(te->retry_after_ms, 0);
    EXPECT_TRUE(te->err == row.err);
    EXPECT_GT(te->at.time_since_epoch().count(), 0);
  }
}

TEST(ClassifyNetError, KeepsATaskErrorFoundInTheChain) {
  EXPECT_EQ(ClassifyNetError(Error(), "op", "host"), nullptr);
  auto io = NewError(ErrorKind::kIO, "write part", "short write");
  io->host = "origin.example";
  auto got = ClassifyNetError(Wrap(Wrap(Error(io), "segment 2"), "transfer"), "probe", "other");
  EXPECT_EQ(got, io);  // the same record, its op and host untouched
  EXPECT_EQ(got->op, "write part");
  EXPECT_EQ(got->host, "origin.example");
}

TEST(ClassifyNetError, DetailTexts) {
  EXPECT_EQ(SysErr("connect", ECONNREFUSED).Message(), "connect: Connection refused");
  EXPECT_EQ(SysErr("", ENOSPC).Message(), "No space left on device");
  EXPECT_EQ(DnsErr(false).Message(), "lookup files.example.com on 127.0.0.53:53: no such host");
  EXPECT_EQ(NetErr("dial tcp", SysErr("connect", ECONNREFUSED)).Message(),
            "dial tcp 127.0.0.1:8080: connect: Connection refused");
  EXPECT_TRUE(IsCrossDevice(EXDEV));
  EXPECT_FALSE(IsCrossDevice(ENOSPC));
}

TEST(HTTPStatusError, StatusKindsMessagesAndRetryAfter) {
  FakeClock clock;
  const struct {
    int status;
    const char* retry_after;
    ErrorKind kind;
    bool retryable;
    int64_t retry_after_ms;
    const char* message;
  } rows[] = {
      {503, "120", ErrorKind::kServerError, true, 120'000, "503 Service Unavailable"},
      {503, "", ErrorKind::kServerError, true, 0, "503 Service Unavailable"},
      {301, "5", ErrorKind::kHTTP, true, 5'000, "301 Moved Permanently"},
      {301, "", ErrorKind::kHTTP, false, 0, "301 Moved Permanently"},
      {302, "0", ErrorKind::kHTTP, false, 0, "302 Found"},
      {302, "1", ErrorKind::kHTTP, true, 1'000, "302 Found"},
      {429, "Tue, 14 Nov 2023 22:23:20 GMT", ErrorKind::kRateLimited, true, 10 * 60'000,
       "429 Too Many Requests"},
      {404, "30", ErrorKind::kNotFound, false, 30'000, "404 Not Found"},
      {403, "", ErrorKind::kForbidden, false, 0, "403 Forbidden"},
      {401, "", ErrorKind::kAuthRequired, false, 0, "401 Unauthorized"},
      {407, "", ErrorKind::kAuthRequired, false, 0, "407 Proxy Authentication Required"},
      {408, "", ErrorKind::kTimeout, true, 0, "408 Request Timeout"},
      {416, "", ErrorKind::kRangeNotSatisfiable, false, 0, "416 Requested Range Not Satisfiable"},
      {410, "", ErrorKind::kNotFound, false, 0, "410 Gone"},
      {599, "", ErrorKind::kServerError, true, 0, "599 "},
      {499, "", ErrorKind::kHTTP, false, 0, "499 "},
  };
  // FakeClock starts at 2023-11-14 22:13:20 UTC: the date above is ten minutes later.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    auto te = HTTPStatusError(row.status, row.retry_after, "cdn.example", "probe", clock);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_EQ(te->code, row.status);
    EXPECT_EQ(te->retry_after_ms, row.retry_after_ms);
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(te->host, "cdn.example");
    EXPECT_EQ(te->op, "probe");
    EXPECT_FALSE(te->err);
    EXPECT_EQ(te->at, clock.Now());
  }
  EXPECT_EQ(HTTPStatusError(503, "120", "h", "op")->Message(),
            "server_error (503): 503 Service Unavailable");
}

TEST(ParseRetryAfter, SecondsAndDates) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  FakeClock clock;  // 2023-11-14 22:13:20 UTC
  const struct {
    const char* value;
    Duration want;
  } rows[] = {
      {"", Duration::zero()},
      {"   ", Duration::zero()},
      {"120", seconds(120)},
      {" 12\t", seconds(12)},
      {"+30", seconds(30)},
      {"3600", hours(1)},
      {"3601", hours(1)},
      {"7200", hours(1)},
      {"0", Duration::zero()},
      {"-5", Duration::zero()},
      {"9223372036854775807", hours(1)},
      {"9223372036854775808", Duration::zero()},
      {"99999999999999999999999", Duration::zero()},
      {"1.5", Duration::zero()},
      {"soon", Duration::zero()},
      {"Tue, 14 Nov 2023 22:23:20 GMT", minutes(10)},
      {"Tuesday, 14-Nov-23 22:23:20 GMT", minutes(10)},
      {"Tue Nov 14 22:23:20 2023", minutes(10)},
      {"Tue, 14 Nov 2023 22:13:21 GMT", seconds(1)},
      {"Wed, 15 Nov 2023 01:00:00 GMT", hours(1)},
      {"Tue, 14 Nov 2023 22:00:00 GMT", Duration::zero()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", Duration::zero()},
      {"Tue, 14 Nov 2023 22:23:20 CET", Duration::zero()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(ParseRetryAfter(row.value, clock.Now()), row.want);
  }
}

TEST(ParseHTTPDate, ThreeFormsAndRefusals) {
  using namespace std::chrono;
  const Time want = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994", "sun, 06 NOV 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(text);
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t.has_value()) << ErrorText(t);
    EXPECT_EQ(*t, want);
  }
  // Written in the first form; sub-second parts are dropped.
  EXPECT_EQ(FormatHTTPDate(want + milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(Time(sys_days(year(2005) / January / 7))), "Fri, 07 Jan 2005 00:00:00 GMT");
  auto y2k = ParseHTTPDate("Friday, 07-Jan-05 00:00:00 GMT");
  ASSERT_TRUE(y2k.has_value());
  EXPECT_EQ(*y2k, Time(sys_days(year(2005) / January / 7)));
  auto asctime_two_digits = ParseHTTPDate("Thu Dec 16 23:59:59 2021");
  ASSERT_TRUE(asctime_two_digits.has_value());
  for (const char* text : {"", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                           "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT",
                           "Sun, 06 Foo 1994 08:49:37 GMT", "Sonntag, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov 6 08:49:37 1994", "1994-11-06T08:49:37Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseHTTPDate(text).has_value());
  }
  EXPECT_EQ(ErrorText(ParseHTTPDate("soon")), R"(not an HTTP date: "soon")");
}

}  // namespace
}  // namespace dovrik::core
