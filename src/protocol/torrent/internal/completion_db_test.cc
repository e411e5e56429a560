#include "protocol/torrent/internal/completion_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/scoped_temp_dir.h"
#include "store/sqlite.h"

namespace dovrik::torrent {
namespace {

using Lookup = CompletionDB::Lookup;

const std::string kNS = "AAAAAAAAAAAAAAAAAAAA/0123456789abcdef0123456789abcdef01234567";
constexpr Lookup kNone{};
constexpr Lookup kComplete{.determined = true, .complete = true};
constexpr Lookup kIncomplete{.determined = true, .complete = false};

class CompletionDBTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    if (db_) {
      ASSERT_TRUE(db_->Close());
    }
    db_.reset();
    auto db = CompletionDB::Open(Dir(), &clock_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  std::string Dir() const { return tmp_.Path("torrents"); }
  Lookup Durable(uint32_t piece, const std::string& ns = kNS) {
    auto r = db_->GetDurable(ns, piece);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(Lookup{});
  }
  Lookup Current(uint32_t piece) {
    auto r = db_->Get(kNS, piece);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(Lookup{});
  }
  void Commit(std::vector<uint32_t>* flushed = nullptr) {
    auto r = db_->Commit(kNS, [&](const std::vector<uint32_t>& pieces) -> core::Result<void> {
      if (flushed) *flushed = pieces;
      return {};
    });
    ASSERT_TRUE(r) << r.error().Message();
  }

  platform::ScopedTempDir tmp_{"dovrik-completion"};
  core::FakeClock clock_;
  std::unique_ptr<CompletionDB> db_;
};

TEST_F(CompletionDBTest, CompleteRecordsWaitForTheFlush) {
  db_->MarkComplete(kNS, 3);
  db_->MarkComplete(kNS, 0);
  EXPECT_EQ(Current(3), kComplete);
  EXPECT_EQ(Durable(3), kNone);

  // A failing flush writes nothing and keeps the entries pending.
  auto failed = db_->Commit(kNS, [](const std::vector<uint32_t>&) -> core::Result<void> {
    return core::Fail(core::Error::New("fsync: input/output error"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fsync: input/output error");
  EXPECT_EQ(Durable(0), kNone);
  EXPECT_EQ(Durable(3), kNone);
  EXPECT_EQ(Current(0), kComplete);

  std::vector<uint32_t> flushed;
  Commit(&flushed);
  EXPECT_EQ(flushed, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(Durable(0), kComplete);
  EXPECT_EQ(Durable(3), kComplete);
  // Nothing left to commit: the flush is not asked again.
  flushed.clear();
  Commit(&flushed);
  EXPECT_TRUE(flushed.empty());

  // Pieces found lost are written "not complete" at once, a pending mark among them dropped.
  db_->MarkComplete(kNS, 5);
  ASSERT_TRUE(db_->MarkNotComplete(kNS, {3, 5}));
  EXPECT_EQ(Durable(3), kIncomplete);
  EXPECT_EQ(Current(5), kIncomplete);
  EXPECT_EQ(Durable(0), kComplete);
  EXPECT_EQ(db_->CompletedPieces(kNS, 6).value(),
            (std::vector<bool>{true, false, false, false, false, false}));
  Commit(&flushed);
  EXPECT_TRUE(flushed.empty());
}

TEST_F(CompletionDBTest, AChangeDuringAWriteKeepsItsNewerState) {
  db_->MarkComplete(kNS, 7);
  // Marked again while its files are being flushed: its new data may have missed that flush.
  auto r = db_->Commit(kNS, [&](const std::vector<uint32_t>&) -> core::Result<void> {
    db_->MarkComplete(kNS, 7);
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Durable(7), kNone);
  EXPECT_EQ(Current(7), kComplete);
  Commit();
  EXPECT_EQ(Durable(7), kComplete);
}

TEST_F(CompletionDBTest, RootsNamespacesAndForgetting) {
  const std::string a = "A/" + std::string(40, 'a');
  const std::string ab = "AB/" + std::string(40, 'b');
  auto none = db_->Root(a);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db_->SetRoot(a, ""));
  auto empty = db_->Root(a);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
  ASSERT_TRUE(db_->SetRoot(ab, "Album (2)"));
  for (const std::string& ns : {a, ab}) {
    db_->MarkComplete(ns, 0);
    ASSERT_TRUE(db_->Commit(ns, {}));
    db_->MarkComplete(ns, 1);  // still pending when forgotten
  }
  EXPECT_TRUE(db_->HasRecords(a));
  EXPECT_FALSE(db_->HasRecords(kNS));
  EXPECT_EQ(db_->Namespaces().value(), (std::vector<std::string>{a, ab}));

  ASSERT_TRUE(db_->ForgetPrefix("A/"));
  EXPECT_FALSE(db_->HasRecords(a));
  EXPECT_FALSE(db_->Root(a).value().has_value());
  EXPECT_EQ(db_->Get(a, 1).value(), kNone);
  EXPECT_TRUE(db_->HasRecords(ab));
  EXPECT_EQ(db_->Root(ab).value(), "Album (2)");
  EXPECT_EQ(db_->Get(ab, 1).value(), kComplete);
}

TEST_F(CompletionDBTest, FileLayoutModesAndRecordShapes) {
  db_->MarkComplete(kNS, 258);
  Commit();
  db_->MarkComplete(kNS, 12);  // never committed: its data was never flushed
  ASSERT_TRUE(db_->Close());
  db_.reset();

  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string file = Dir() + "/completion.bolt";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    auto conn = store::Conn::Open(file, false);
    ASSERT_TRUE(conn);
    auto st2 =
        conn->Query("SELECT hex(key), hex(value) FROM completion WHERE ns = ?1 ORDER BY key", kNS);
    ASSERT_TRUE(st2);
    std::vector<std::string> rows;
    ASSERT_TRUE(st2->Each([&](const store::Stmt& row) -> core::Result<void> {
      rows.push_back(row.Text(0) + "=" + row.Text(1));
      return {};
    }));
    EXPECT_EQ(rows, (std::vector<std::string>{"00000102=63"}));
    // "i" reads as not complete; records of another shape count as none.
    ASSERT_TRUE(conn->Exec("INSERT INTO completion VALUES ('" + kNS +
                           "', x'00000009', x'69');"
                           "INSERT INTO completion VALUES ('" + kNS +
                           "', x'0000000a', x'78');"
                           "INSERT INTO completion VALUES ('" +
                           kNS + "', x'0000000b', x'6363');"));
  }
  Reopen();
  EXPECT_EQ(Durable(258), kComplete);
  EXPECT_EQ(Durable(9), kIncomplete);
  EXPECT_EQ(Durable(10), kNone);
  EXPECT_EQ(Durable(11), kNone);
  EXPECT_EQ(Durable(12), kNone);
}

TEST_F(CompletionDBTest, DamagedFileIsSetAsideAndReplaced) {
  ASSERT_TRUE(db_->Close());
  db_.reset();
  const std::string file = Dir() + "/completion.bolt";
  const std::string garbage(8192, '\x5a');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << garbage;

  clock_.Set(core::Time(std::chrono::seconds(1'765'679'405)));
  std::time_t t = 1'765'679'405;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);

  Reopen();
  const std::string aside = file + ".corrupt-" + stamp;
  ASSERT_TRUE(std::filesystem::exists(aside));
  std::ifstream in(aside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  db_->MarkComplete(kNS, 0);
  Commit();
  EXPECT_EQ(Durable(0), kComplete);

  // A missing file is simply created.
  platform::ScopedTempDir other("dovrik-completion-new");
  auto fresh = CompletionDB::Open(other.Path("torrents"), &clock_);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(other.Path("torrents"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"completion.bolt"});
}

TEST_F(CompletionDBTest, AFileHeldElsewhereFailsTheOpen) {
  auto second = CompletionDB::Open(Dir(), &clock_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with("open piece completion database: timeout: "))
      << second.error().Message();
  // The holder is unharmed.
  db_->MarkComplete(kNS, 0);
  Commit();
  EXPECT_EQ(Durable(0), kComplete);
}

}  // namespace
}  // namespace dovrik::torrent
