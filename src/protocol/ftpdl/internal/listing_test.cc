/*
 * Runs tables of listing lines through ParseListLine and ParseMLSDLine and compares each field of
 * the result. Both tests share ListLineCase, and ListAt builds the expected times.
 */
#include "protocol/ftpdl/internal/listing.h"

#include <gtest/gtest.h>

namespace dovrik::ftpdl {
namespace {

// Converts to core::Time by the same steps as the parser, so that times can be compared exactly.
// The date is not checked; pass only real ones.
core::Time ListAt(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  auto t = sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s);
  return core::Time(duration_cast<core::Duration>(t.time_since_epoch()));
}

// When parses is false the remaining members are fillers that no check reads.
struct ListLineCase {
  const char* line;
  bool parses;
  const char* name;
  EntryType type;
  int64_t size;
  core::Time time;
};

TEST(FtpListing, ListLines) {
  // A fixed now makes the choice of year repeatable: December is still ahead and falls in 2025,
  // while March 1 stays in 2026.
  const core::Time now = ListAt(2026, 3, 10, 12, 0);
  for (const ListLineCase& c : {
           // The accepted lines cover a name with a blank, a missing group column, a link target
           // and both DOS year widths. The refused ones fail for different reasons: "total 12" is
           // too short and has too few columns, "c" is no known type letter, "Foo" is no month,
           // and month 13 is no date.
           ListLineCase{"-rw-r--r--    1 0        0        20971520 Dec 15 21:42 big.bin", true,
                    "big.bin", EntryType::kFile, 20971520, ListAt(2025, 12, 15, 21, 42)},
           ListLineCase{"drwxr-xr-x    2 ftp      ftp          4096 Mar 01 08:05 sub dir", true,
                    "sub dir", EntryType::kDir, 4096, ListAt(2026, 3, 1, 8, 5)},
           ListLineCase{"-rw-r--r--   1 owner   123 Jan  2  2019 no group.txt", true, "no group.txt",
                    EntryType::kFile, 123, ListAt(2019, 1, 2, 0, 0)},
           ListLineCase{"lrwxrwxrwx   1 root root 7 Mar 10 11:00 latest -> v1.2.3", true, "latest",
                    EntryType::kLink, 7, ListAt(2026, 3, 10, 11, 0)},
           ListLineCase{"01-02-06  03:04PM       <DIR>          Program Files", true, "Program Files",
                    EntryType::kDir, 0, ListAt(2006, 1, 2, 15, 4)},
           ListLineCase{"12-31-1999  12:30AM             1234 old.zip", true, "old.zip",
                    EntryType::kFile, 1234, ListAt(1999, 12, 31, 0, 30)},
           ListLineCase{"total 12", false, "", EntryType::kFile, 0, {}},
           ListLineCase{"crw-r--r--   1 root root 1, 3 Mar 10 11:00 null", false, "", EntryType::kFile, 0, {}},
           ListLineCase{"-rw-r--r--   1 root root 12 Foo 10 11:00 odd", false, "", EntryType::kFile, 0, {}},
           ListLineCase{"13-45-06  03:04PM  12 bad-date", false, "", EntryType::kFile, 0, {}},
           ListLineCase{"", false, "", EntryType::kFile, 0, {}},
       }) {
    SCOPED_TRACE(c.line);
    auto e = ParseListLine(c.line, now);
    // Has to be an ASSERT, because the checks below dereference the optional.
    ASSERT_EQ(e.has_value(), c.parses);
    if (!e) continue;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->size, c.size);
    EXPECT_EQ(e->time, c.time);
  }
}

TEST(FtpListing, MLSDLines) {
  for (const ListLineCase& c : {
           // These rows cover keys in mixed case, a dropped fraction (".250"), a link whose type
           // value itself contains "=", and a missing modify fact, which leaves the time at zero.
           // The last row has facts but no blank, hence no name.
           ListLineCase{"type=file;size=10;modify=20240102030405; a file.txt", true, "a file.txt",
                    EntryType::kFile, 10, ListAt(2024, 1, 2, 3, 4, 5)},
           ListLineCase{"Type=dir;Modify=20240102030405.250;Perm=el; sub dir", true, "sub dir",
                    EntryType::kDir, 0, ListAt(2024, 1, 2, 3, 4, 5)},
           ListLineCase{"type=OS.unix=slink:/x;size=1; link", true, "link", EntryType::kLink, 1, {}},
           ListLineCase{"type=cdir;modify=20240102030405; /pub", false, "", EntryType::kFile, 0, {}},
           ListLineCase{"type=pdir; ..", false, "", EntryType::kFile, 0, {}},
           ListLineCase{"size=10; untyped", false, "", EntryType::kFile, 0, {}},
           ListLineCase{"type=file;size=10;", false, "", EntryType::kFile, 0, {}},
       }) {
    SCOPED_TRACE(c.line);
    auto e = ParseMLSDLine(c.line);
    ASSERT_EQ(e.has_value(), c.parses);
    if (!e) continue;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->size, c.size);
    EXPECT_EQ(e->time, c.time);
  }
}

}  // namespace
}  // namespace dovrik::ftpdl
