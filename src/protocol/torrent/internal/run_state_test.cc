/*
 * Checks the saved state's exact JSON text, its round trip and its fallback to a fresh state, then
 * the window size and the seeding limits at their boundaries. The cases call the functions
 * directly and need no client.
 */
#include "protocol/torrent/internal/run_state.h"

#include <gtest/gtest.h>

#include <string>

namespace dovrik::torrent {
namespace {

const std::string kStateHex = "0123456789abcdef0123456789abcdef01234567";

core::Bytes B(std::string_view s) { return core::Bytes(s.begin(), s.end()); }
std::string S(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RunStateTest, FreshStateHasTheFixedMembersInOrder) {
  RunState s{.info_hash = kStateHex};
  // The whole text is compared, so a reordered member, or an optional one written while unset,
  // fails the test.
  EXPECT_EQ(S(EncodeState(s)), R"({"v":1,"infoHash":")" + kStateHex +
                                   R"(","uploaded":0,"downloaded":0,"seedSeconds":0})");
  s.completed = true;
  s.torrent_file = "/d/t.torrent";
  s.root_set = true;
  s.root = "Album (1)";
  s.uploaded = 7;
  // The comparison covers every member of RunState, so a set one that is lost on either way shows
  // up here.
  EXPECT_EQ(DecodeState(EncodeState(s), kStateHex), s);
}

TEST(RunStateTest, ForeignOrDamagedStatesRestartFresh) {
  RunState fresh{.info_hash = kStateHex};
  // In turn: empty, not JSON, not an object, another version, another hash, a counter of the wrong
  // type. The 5 in two of them differs from a fresh state's 0, so a state accepted by mistake
  // would not compare equal.
  for (std::string bad : {std::string(""), std::string("not json"), std::string("[1]"),
                          R"({"v":2,"infoHash":")" + kStateHex + R"(","uploaded":5})",
                          std::string(R"({"v":1,"infoHash":"ffff","uploaded":5})"),
                          R"({"v":1,"infoHash":")" + kStateHex + R"(","uploaded":"x"})"}) {
    EXPECT_EQ(DecodeState(B(bad), kStateHex), fresh) << bad;
  }
  RunState got = DecodeState(
      B(R"({"v":1,"infoHash":")" + kStateHex + R"(","uploaded":-5,"downloaded":9,"rootSet":true})"),
      kStateHex);
  EXPECT_EQ(got.uploaded, 0);
  EXPECT_EQ(got.downloaded, 9);
  EXPECT_TRUE(got.root_set);
}

TEST(RunStateTest, WindowFollowsPieceLength) {
  EXPECT_EQ(WindowPieces(1 << 20), 4);
  EXPECT_EQ(WindowPieces(256 << 10), 16);
  EXPECT_EQ(WindowPieces(64 << 10), 32);
  // One 16 MiB piece exceeds the 4 MiB window, so the quotient is 0 and the lower bound gives 4.
  EXPECT_EQ(WindowPieces(16 << 20), 4);
  EXPECT_EQ(WindowPieces(0), 32);
}

TEST(RunStateTest, SeedLimits) {
  core::TorrentSettings st;
  st.seed_ratio = 1.0;
  core::TorrentOptions never{.seed_ratio = -1};
  core::TorrentOptions zero{};
  EXPECT_TRUE(SeedingDone(SeedLimitsOf(st, &never), 0, 0));
  // The task's ratio of 0 leaves the settings' 1.0 in force: 0.5 is short of it, and 1.0 in the
  // next check reaches it.
  EXPECT_FALSE(SeedingDone(SeedLimitsOf(st, &zero), 0.5, 0));
  EXPECT_TRUE(SeedingDone(SeedLimitsOf(st, &zero), 1.0, 0));
  st.seed_ratio = 0;
  EXPECT_TRUE(SeedingDone(SeedLimitsOf(st, nullptr), 0, 0));
  st.seed_ratio = 2;
  core::TorrentOptions timed{.seed_time_minutes = 1};
  // The ratio 0.1 stays below 2, so time alone decides: one minute is not over at 59 seconds and
  // is at 60.
  EXPECT_FALSE(SeedingDone(SeedLimitsOf(st, &timed), 0.1, 59));
  EXPECT_TRUE(SeedingDone(SeedLimitsOf(st, &timed), 0.1, 60));
}

}  // namespace
}  // namespace dovrik::torrent
