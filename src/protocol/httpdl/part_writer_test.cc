// The one writer of a part file: pieces handed over by many connections at once end up where they
// belong, each segment's bytes are committed only once they are in the file, and a failed write
// reaches its connection with nothing committed.
#include "protocol/httpdl/part_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"
#include "support/generated_content.h"

namespace dovrik::httpdl {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PartWriter, ManyConnectionsCommitOnlyWhatIsWritten) {
  constexpr int64_t kSize = 1 << 20;
  platform::ScopedTempDir tmp;
  const std::string path = tmp.Path() + "/t.part";
  auto pf = segfile::PartFile::Create(path, kSize, "sparse");
  ASSERT_TRUE(pf) << pf.error().Message();
  segfile::Planner planner(kSize, 65536, {});
  planner.Split(8);
  const std::string want = testsupport::GeneratedBytes(3, 0, kSize);

  // While the connections write, a reader checks over and over that what each segment has
  // committed is already in the file.
  std::vector<segfile::Segment*> segs;
  while (auto* s = planner.Acquire(false)) segs.push_back(s);
  ASSERT_EQ(segs.size(), 8u);
  int bad_commits = 0;
  int looks = 0;
  {
    PartWriter writer(**pf, nullptr);
    std::atomic<bool> writing{true};
    std::jthread checker([&] {
      while (writing.load()) {
        std::vector<int64_t> pos;
        for (auto* s : segs) pos.push_back(s->Pos());
        const std::string file = ReadAll(path);
        for (size_t i = 0; i < segs.size(); ++i) {
          const auto start = static_cast<size_t>(segs[i]->Start());
          const auto n = static_cast<size_t>(pos[i]) - start;
          if (file.compare(start, n, want, start, n) != 0) ++bad_commits;
        }
        ++looks;
      }
    });
    {
      std::vector<std::jthread> conns;
      for (auto* seg : segs) {
        // The first connection starts the writing thread half way, while the others write
        // their own buffers.
        const bool starter = seg == segs[0];
        conns.emplace_back([&writer, &want, seg, starter] {
          PartWriter::Ticket ticket;
          // Two buffers, as a connection reads into one while the writer has the other; pieces
          // of odd sizes so that runs from neighbouring segments meet anywhere.
          std::string bufs[2];
          int turn = 0;
          for (int64_t at = seg->Start(); at < seg->End();) {
            EXPECT_TRUE(ticket.Wait());
            auto claim = seg->Claim(7919 + at % 3);
            ASSERT_EQ(claim.offset, at);
            bufs[turn] = want.substr(static_cast<size_t>(at), static_cast<size_t>(claim.length));
            writer.Submit(ticket, seg, at, bufs[turn]);
            at += claim.length;
            if (starter && at >= seg->Start() + (seg->End() - seg->Start()) / 2) writer.Start();
            turn ^= 1;
          }
          EXPECT_TRUE(ticket.Wait());
        });
      }
    }
    writing = false;
  }
  EXPECT_GT(looks, 0);
  EXPECT_EQ(bad_commits, 0);
  for (auto* s : segs) EXPECT_TRUE(s->Complete()) << s->Start();
  EXPECT_EQ(planner.DonePrefix(), kSize);
  EXPECT_TRUE(ReadAll(path) == want);
}

TEST(PartWriter, UntilStartedAConnectionWritesItsOwnBuffers) {
  platform::ScopedTempDir tmp;
  const std::string path = tmp.Path() + "/t.part";
  auto pf = segfile::PartFile::Create(path, 200, "sparse");
  ASSERT_TRUE(pf) << pf.error().Message();
  segfile::Planner planner(200, 65536, {});
  segfile::Segment* seg = planner.Acquire(false);
  ASSERT_NE(seg, nullptr);
  PartWriter writer(**pf, nullptr);
  PartWriter::Ticket ticket;
  const std::string first(100, 'a');
  const std::string second(100, 'b');
  ASSERT_EQ(seg->Claim(100).length, 100);
  writer.Submit(ticket, seg, 0, first);
  // Written and committed before Submit returned: the buffer is the connection's again.
  EXPECT_FALSE(ticket.InFlight());
  EXPECT_EQ(seg->Pos(), 100);
  EXPECT_EQ(ReadAll(path).substr(0, 100), first);
  EXPECT_TRUE(ticket.Wait());

  writer.Start();
  ASSERT_EQ(seg->Claim(100).length, 100);
  writer.Submit(ticket, seg, 100, second);
  EXPECT_TRUE(ticket.Wait());
  EXPECT_FALSE(ticket.InFlight());
  EXPECT_EQ(seg->Pos(), 200);
  EXPECT_EQ(ReadAll(path), first + second);
}

TEST(PartWriter, AFailedWriteCommitsNothing) {
  platform::ScopedTempDir tmp;
  const std::string path = tmp.Path() + "/t.part";
  auto pf = segfile::PartFile::Create(path, 100, "sparse");
  ASSERT_TRUE(pf) << pf.error().Message();
  segfile::Planner planner(200, 65536, {});  // the plan is longer than the part file
  segfile::Segment* seg = planner.Acquire(false);
  ASSERT_NE(seg, nullptr);
  PartWriter writer(**pf, nullptr);
  PartWriter::Ticket ticket;
  const std::string data(150, 'x');
  ASSERT_EQ(seg->Claim(150).length, 150);
  writer.Submit(ticket, seg, 0, data);
  auto waited = ticket.Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(core::AsTaskError(waited.error())->message,
            "write [0,150) outside part file of 100 bytes");
  EXPECT_EQ(seg->Pos(), 0);
  EXPECT_TRUE(ticket.Wait());  // the error is told once
}

}  // namespace
}  // namespace dovrik::httpdl
