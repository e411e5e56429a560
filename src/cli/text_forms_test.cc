#include "cli/text_forms.h"

#include "cli/output.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/task.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HumanBytes, UnitsAndDecimals) {
  struct Row {
    int64_t n;
    std::string want;
  } rows[] = {
      {.n = 0, .want = "0 B"},
      {.n = 1023, .want = "1023 B"},
      {.n = 1024, .want = "1.0 KiB"},
      {.n = 1536, .want = "1.5 KiB"},
      {.n = 1048575, .want = "1024 KiB"},  // 1023.999 is 100 or more: no decimal
      {.n = 102400, .want = "100 KiB"},
      {.n = 123456789, .want = "118 MiB"},
      {.n = int64_t{1} << 30, .want = "1.0 GiB"},
      {.n = std::numeric_limits<int64_t>::max(), .want = "8.0 EiB"},
      {.n = -1, .want = "?"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(HumanBytes(row.n), row.want);
  }
  EXPECT_EQ(HumanSpeed(0), "-");
  EXPECT_EQ(HumanSpeed(-5), "-");
  EXPECT_EQ(HumanSpeed(10 << 20), "10.0 MiB/s");
}

TEST(HumanDuration, RoundsToSecondsAndPicksTwoUnits) {
  struct Row {
    core::Duration d;
    std::string want;
  } rows[] = {
      {.d = seconds(59), .want = "59s"},       {.d = seconds(60), .want = "1m00s"},
      {.d = seconds(187), .want = "3m07s"},    {.d = seconds(3600), .want = "1h00m"},
      {.d = seconds(86399), .want = "23h59m"}, {.d = seconds(86400), .want = "1d00h"},
      {.d = seconds(97200), .want = "1d03h"},  {.d = milliseconds(1500), .want = "2s"},
      {.d = milliseconds(1499), .want = "1s"}, {.d = milliseconds(59500), .want = "1m00s"},
      {.d = seconds(-3), .want = "0s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(HumanDuration(row.d), row.want);
  }
}

TEST(TaskTexts, ProgressEtaStatusPriority) {
  core::Task active;
  active.status = core::Status::kActive;
  active.size = 200;
  active.downloaded = 199;
  active.eta = 102;
  EXPECT_EQ(HumanProgress(active), "99%");  // the fraction is dropped, never rounded up
  EXPECT_EQ(HumanETA(active), "1m42s");
  active.eta = -1;
  EXPECT_EQ(HumanETA(active), "-");

  core::Task sizeless;
  sizeless.size = -1;
  sizeless.status = core::Status::kActive;
  EXPECT_EQ(HumanProgress(sizeless), "-");
  sizeless.status = core::Status::kCompleted;
  EXPECT_EQ(HumanProgress(sizeless), "100%");
  sizeless.eta = 5;
  EXPECT_EQ(HumanETA(sizeless), "-");  // only active tasks have an ETA

  core::Task waiting;
  waiting.status = core::Status::kWaiting;
  EXPECT_EQ(StatusText(waiting), "waiting");
  waiting.wait_reason = core::WaitReason::kNetwork;
  EXPECT_EQ(StatusText(waiting), "waiting (network)");
  waiting.status = core::Status::kPaused;
  EXPECT_EQ(StatusText(waiting), "paused");

  EXPECT_EQ(PriorityName(0), "low");
  EXPECT_EQ(PriorityName(1), "normal");
  EXPECT_EQ(PriorityName(2), "high");
  EXPECT_EQ(PriorityName(3), "critical");
  EXPECT_EQ(PriorityName(7), "normal");
}

TEST(Truncate, CountsCodePoints) {
  std::string forty(40, 'n');
  EXPECT_EQ(Truncate(forty, 32), std::string(31, 'n') + "…");
  EXPECT_EQ(Truncate("ébène", 5), "ébène");
  EXPECT_EQ(Truncate("ébènes", 5), "ébèn…");
  EXPECT_EQ(Truncate("abc", 1), "abc");  // below 2 nothing is cut
  EXPECT_EQ(Truncate("abc", 2), "a…");
}

TEST(TruncateMiddle, KeepsBothEndsAndCountsCodePoints) {
  struct Row {
    const char* in;
    int n;
    const char* want;
  } rows[] = {
      {"The Series S01E017.mkv", 16, "The Ser…E017.mkv"},
      {"The Series - A Long Title.mkv", 17, "The Seri…itle.mkv"},
      {"Show - 017.mkv", 12, "Show …17.mkv"},
      {"Show - 018.mkv", 12, "Show …18.mkv"},
      {"ébènes-à-cœur", 6, "éb…œur"},
      {"short", 5, "short"},
      {"abc", 1, "abc"},
      {"abc", 2, "…c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    std::string got = TruncateMiddle(row.in, row.n);
    EXPECT_EQ(got, row.want);
    EXPECT_LE(CharCount(got), static_cast<size_t>(std::max(row.n, 3)));
  }
}

TEST(TaskErrorText, NamesTheUsersFolderAndTheCause) {
  struct Row {
    const char* name;
    core::ErrorKind kind;
    const char* op;
    const char* message;
    const char* host;
    std::string want;
  } rows[] = {
      {"staging folder on a read-only disk", core::ErrorKind::kIO, "write",
       "create folder /mnt/usb/.dovrik/06h8frnm3m001n5c49vg: Read-only file system", "",
       "cannot write in /mnt/usb: the disk is read-only"},
      {"no permission", core::ErrorKind::kPermission, "write",
       "create folder /mnt/usb/.dovrik/06h8frnm3m001n5c49vg: Permission denied", "",
       "cannot write in /mnt/usb: no permission to write there"},
      {"disk full", core::ErrorKind::kDiskFull, "write",
       "write /mnt/usb/.dovrik/06h8frnm3m001n5c49vg/part: No space left on device", "",
       "cannot write in /mnt/usb: the disk is full"},
      {"the reserve takes most of the disk", core::ErrorKind::kDiskFull, "write",
       "not enough free disk space: need 268436480 bytes, 1048576 available (268435456 bytes of "
       "them kept free by downloads.minFreeDiskMb)",
       "",
       "not enough free disk space in /mnt/usb: the download needs 1.0 KiB and the setting "
       "downloads.minFreeDiskMb keeps 256 MiB free, but 1.0 MiB are free (lower the setting to "
       "use more of the disk)"},
      {"no reserve", core::ErrorKind::kDiskFull, "write",
       "not enough free disk space: need 5000000 bytes, 1048576 available", "",
       "not enough free disk space in /mnt/usb: 4.8 MiB needed, 1.0 MiB free"},
      {"refused", core::ErrorKind::kConnectionRefused, "connect",
       "dial tcp 127.0.0.1:28999: connect: Connection refused", "127.0.0.1",
       "127.0.0.1:28999 refused the connection (no server answers there)"},
      {"refused without an address", core::ErrorKind::kConnectionRefused, "connect",
       "connect: Connection refused", "files.example",
       "files.example refused the connection (no server answers there)"},
      {"unknown name", core::ErrorKind::kDNS, "dial",
       "dial tcp: lookup nohost.invalid: no such host", "nohost.invalid",
       "the server name nohost.invalid was not found"},
      {"other kinds as they are", core::ErrorKind::kNotFound, "get", "HTTP 404", "x.example",
       "not_found: HTTP 404"},
      {"an io failure that is no write", core::ErrorKind::kIO, "move",
       "no free file name for the download", "", "io: no free file name for the download"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Task task;
    task.dir = "/mnt/usb";
    auto err = std::make_shared<core::TaskError>();
    err->kind = row.kind;
    err->op = row.op;
    err->message = row.message;
    err->host = row.host;
    task.error = err;
    EXPECT_EQ(TaskErrorText(task), row.want);
  }
  EXPECT_EQ(TaskErrorText(core::Task{}), "");
}

TEST(ParseSize, Table) {
  struct Row {
    const char* in;
    int64_t want = 0;
    std::string error;
  } rows[] = {
      {.in = "2M", .want = 2097152},
      {.in = "1.5 MiB/s", .want = 1572864},
      {.in = "500k", .want = 512000},
      {.in = "10", .want = 10},
      {.in = "5Mb", .want = 5242880},
      {.in = "0", .want = 0},
      {.in = " 1G ", .want = 1073741824},
      {.in = "1T", .want = 1099511627776},
      {.in = "1.9", .want = 1},
      {.in = "3kB", .want = 3072},
      {.in = "-5",
       .error = "invalid size \"-5\" (use a number with an optional K, M, G or T suffix)"},
      {.in = "1e3",
       .error = "invalid size \"1e3\" (use a number with an optional K, M, G or T suffix)"},
      {.in = "3 P",
       .error = "invalid size \"3 P\" (use a number with an optional K, M, G or T suffix)"},
      {.in = "k", .error = "invalid size \"k\""},
      {.in = "1.2.3", .error = "invalid size \"1.2.3\""},
      {.in = "  ", .error = "invalid size \"\""},
      {.in = "/s", .error = "invalid size \"/s\""},
      {.in = "٣M", .error = "invalid size \"٣M\""},  // a digit, but not one that can be read
      {.in = "9000000T", .error = "size \"9000000T\" is too large"},
      {.in = "8589934592G", .error = "size \"8589934592G\" is too large"},  // exactly 2^63
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseSize(row.in);
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), row.error);
    }
  }
}

TEST(ParsePriority, NamesAndDigits) {
  EXPECT_EQ(ParsePriority(" High ").value(), 2);
  EXPECT_EQ(ParsePriority("0").value(), 0);
  EXPECT_EQ(ParsePriority("CRITICAL").value(), 3);
  EXPECT_EQ(ParsePriority("normal").value(), 1);
  EXPECT_EQ(ParsePriority(" urgent ").error().Message(),
            "invalid priority \" urgent \" (low, normal, high or critical)");
  EXPECT_FALSE(ParsePriority("4").has_value());
}

TEST(ParseChecksum, Table) {
  std::string hex(64, 'A');
  struct Row {
    std::string in;
    std::string algo;
    std::string value;
    std::string error;
  } rows[] = {
      {.in = "SHA-256:" + hex, .algo = "sha256", .value = std::string(64, 'a')},
      {.in = " md5 : 9e107d9d372bb6826bd81d3542a419d6 ",
       .algo = "md5",
       .value = "9e107d9d372bb6826bd81d3542a419d6"},
      {.in = "sha1:L9ThxnotKPzthJ7hu3bnORuT6xI=",
       .algo = "sha1",
       .value = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {.in = "sha256:",
       .error = "invalid checksum \"sha256:\" (expected algo:value, e.g. sha256:9f86d0…)"},
      {.in = "sha256",
       .error = "invalid checksum \"sha256\" (expected algo:value, e.g. sha256:9f86d0…)"},
      {.in = ":abc",
       .error = "invalid checksum \":abc\" (expected algo:value, e.g. sha256:9f86d0…)"},
      {.in = "whirlpool:abcd",
       .error = "unsupported checksum algorithm \"whirlpool\" (supported: blake2b-256, "
                "blake2b-512, crc32, crc32c, md5, sha1, sha224, sha256, sha384, sha512)"},
      {.in = "sha256:abcd",
       .error = "invalid sha256 checksum \"abcd\" (expected 64 hexadecimal digits, or the base64 "
                "of 32 bytes)"},
      {.in = "crc32: 0x12 ",
       .error = "invalid crc32 checksum \"0x12\" (expected 8 hexadecimal digits, or the base64 of "
                "4 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseChecksum(row.in);
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->algo, row.algo);
      EXPECT_EQ(got->value, row.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), row.error);
    }
  }
}

TEST(ParseHeaders, CanonicalNamesAndRefusals) {
  EXPECT_FALSE(ParseHeaders({}).value().has_value());
  auto got =
      ParseHeaders({"accept-language: fr", "X-TOKEN:a:b", "ACCEPT-LANGUAGE:  de  ", "Empty:"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, (std::map<std::string, std::string>{
                       {"Accept-Language", "de"}, {"X-Token", "a:b"}, {"Empty", ""}}));
  for (const char* bad :
       {"no colon", "Bad Name: x", ": x", "Tab\tName: x", "X: a\r\nInjected: 1", "X: a\nb"}) {
    SCOPED_TRACE(bad);
    auto refused = ParseHeaders({"Ok: 1", bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(),
              "invalid header " + core::Quote(bad) + " (expected 'Name: value')");
  }
}

TEST(ParseStatuses, OrderRepeatsAndRefusals) {
  using core::Status;
  EXPECT_TRUE(ParseStatuses("  ").value().empty());
  EXPECT_EQ(ParseStatuses("Active, ,failed").value(),
            (std::vector<Status>{Status::kActive, Status::kFailed}));
  EXPECT_EQ(ParseStatuses("paused,queued,paused").value(),
            (std::vector<Status>{Status::kPaused, Status::kQueued, Status::kPaused}));
  EXPECT_EQ(ParseStatuses("active, done ").error().Message(), "invalid status \" done \"");
}

}  // namespace
}  // namespace dovrik::cli
