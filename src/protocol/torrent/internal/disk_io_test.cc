/*
 * Drives the disk back end through libtorrent's disk interface against real files in a temporary
 * folder and compares what lands there, and what comes back, with the torrent's own hashes and
 * bytes. The fixture builds a torrent from generated content, registers it with Add, and issues
 * jobs through small helpers that return before the work is done. Completions are queued on ioc_
 * and run only while the test thread is inside Pump, so the counters and result strings they touch
 * need no lock. A test therefore issues jobs, pumps until its condition holds, and only then looks
 * at results or files.
 */
#include "protocol/torrent/internal/disk_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/chars.h"
#include "platform/beneath.h"
#include "platform/scoped_temp_dir.h"
#include "support/generated_content.h"

namespace dovrik::torrent {
namespace {
namespace lt = libtorrent;
namespace fs = std::filesystem;

// Pieces here are 64 KiB, so a full piece is four of these 16 KiB blocks, and block lists such as
// {0, 1, 2, 3} cover one whole piece.
constexpr int kBlock = lt::default_block_size;

// A file that can't be opened reads as an empty string, not as an error.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat so that a symbolic link counts as present even when its target is gone; fs::exists
// would follow it.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A torrent "T" of three files whose boundaries fall inside pieces, made from real content (real
// piece hashes), and the back end with eight workers writing it under save_ (a separate folder).
class DiskIOTest : public ::testing::Test {
 protected:
  // The torrent as parsed, next to the exact bytes its pieces are made of, so expected data can be
  // cut from memory without reading the seed files again.
  struct Made {
    std::shared_ptr<lt::torrent_info> ti;
    std::string stream;  // the bytes of every piece back to back, pad files as zeros
  };

  // Writes the source files under dir/T, hashes them, then encodes the torrent and parses it back,
  // so tests use the file layout a loaded torrent has. The flags choose the format: v1_only packs
  // the files back to back, while empty flags give a hybrid torrent with pad files.
  static Made MakeTorrent(const std::string& dir, lt::create_flags_t flags) {
    const std::vector<std::pair<std::string, int64_t>> sizes = {
        {"a.bin", 1'000'003}, {"sub/b.bin", 3'000'001}, {"c.bin", 700'001}};
    lt::file_storage files;
    // Running offset into the generated content: the three files start at 0, 1,000,003 and
    // 4,000,004, so each takes up where the one before it ended.
    uint64_t at = 0;
    for (const auto& [rel, size] : sizes) {
      fs::create_directories(fs::path(dir) / "T" / fs::path(rel).parent_path());
      std::ofstream(fs::path(dir) / "T" / rel, std::ios::binary)
          << testsupport::GeneratedBytes(7, at, static_cast<uint64_t>(size));
      at += static_cast<uint64_t>(size);
    }
    lt::add_files(files, (fs::path(dir) / "T").string());
    lt::create_torrent ct(files, 64 << 10, flags);
    // Takes dir and not dir/T, because the paths in the file list already begin with T.
    lt::set_piece_hashes(ct, dir);
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), ct.generate());
    Made m;
    m.ti = std::make_shared<lt::torrent_info>(buf, lt::from_span);
    const lt::file_storage& fst = m.ti->files();
    // Follows the order and the pad files of the parsed torrent, not of the sizes list, since
    // piece numbers count along that layout. Pad files have no file on disk to read, hence the
    // zeros.
    for (lt::file_index_t i : fst.file_range()) {
      m.stream += fst.pad_file_at(i) ? std::string(static_cast<size_t>(fst.file_size(i)), '\0')
                                     : FileText((fs::path(dir) / fst.file_path(i)).string());
    }
    return m;
  }

  void SetUp() override {
    // Has to be set before MakeDiskIO, which reads the worker count once.
    pack_.set_int(lt::settings_pack::aio_threads, 8);
    disk_ = MakeDiskIO(ioc_, pack_, counters_);
  }
  // The holder hands its storage back to the disk when it is reset, so it must go while the disk
  // still exists. A test that has already destroyed the disk leaves disk_ null, and nothing more
  // is done.
  void TearDown() override {
    holder_.reset();
    if (!disk_) return;
    disk_->abort(true);
    disk_.reset();
  }

  // Registers the torrent and keeps its storage in holder_. The torrent, path and priorities
  // passed on live in fixture members, because storage_params refers to them instead of copying.
  // An empty prio sets no priorities; otherwise the entries go by file index.
  void Add(const Made& m, std::vector<lt::download_priority_t> prio = {}) {
    made_ = m;
    prio_.assign(prio.begin(), prio.end());
    lt::storage_params p(m.ti->files(), nullptr, save_, lt::storage_mode_sparse, prio_,
                         m.ti->info_hashes().get_best());
    holder_ = disk_->new_torrent(p, m.ti);
  }
  const lt::file_storage& Files() const { return made_.ti->files(); }
  // Cuts piece p from the stream. The last piece is shorter: the v1 torrent has 4,700,005 bytes,
  // so piece 71 starts at 4,653,056 and has 46,949.
  std::string Piece(int p) const {
    return made_.stream.substr(static_cast<size_t>(p) * static_cast<size_t>(Files().piece_length()),
                               static_cast<size_t>(Files().piece_size(lt::piece_index_t(p))));
  }
  // Goes by the name in the torrent, so after a rename it still looks at the old path.
  std::string OnDisk(int file) const {
    return FileText(Files().file_path(lt::file_index_t(file), save_));
  }

  // Runs completions until done() holds; false after a minute.
  template <class Pred>
  bool Pump(Pred done) {
    // The steady clock keeps the limit right if the system time is changed. The condition is
    // tested before the limit, so a done() that already holds succeeds without running any
    // handler.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Waits in short steps so that the deadline is looked at again even when no completion
      // arrives.
      ioc_.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Writes block b of piece p from data (the caller's buffer is scribbled over at once, as a peer's
  // receive buffer is), counting completions and errors.
  void Write(int p, int b, const std::string& data) {
    // The last block of a short piece is cut to what is left: for piece 71, block 2 starts at
    // 32,768 and has 46,949 - 32,768 = 14,181 bytes instead of 16,384.
    lt::peer_request r{lt::piece_index_t(p), b * kBlock,
                       std::min<int>(kBlock, static_cast<int>(data.size()) - b * kBlock)};
    scratch_.assign(data.begin() + r.start, data.begin() + r.start + r.length);
    ++pending_;
    disk_->async_write(holder_, r, scratch_.data(), nullptr, [this](const lt::storage_error& e) {
      --pending_;
      if (e) errors_.push_back(e.ec.message());
    });
    // If the back end kept the pointer instead of copying the block before async_write returned,
    // these bytes would reach the file and the hash comparisons would fail.
    std::fill(scratch_.begin(), scratch_.end(), 'x');
  }
  // Issues the blocks in the given order without waiting. Blocks past the end are skipped, so the
  // same four-block order works for piece 71, whose block 3 would start at 49,152, beyond its
  // 46,949 bytes.
  void WritePiece(int p, const std::vector<int>& order) {
    const std::string data = Piece(p);
    for (int b : order) {
      if (b * kBlock < static_cast<int>(data.size())) Write(p, b, data);
    }
  }
  // The result goes in the slot of the piece number the handler reports, so out must have a slot
  // for every piece and must live until the completion has run.
  void Hash(int p, std::vector<lt::sha1_hash>& out) {
    ++pending_;
    disk_->async_hash(
        holder_, lt::piece_index_t(p), {}, lt::disk_interface::v1_hash,
        [this, &out](lt::piece_index_t piece, const lt::sha1_hash& h, const lt::storage_error& e) {
          --pending_;
          if (e) errors_.push_back(e.ec.message());
          out[static_cast<size_t>(static_cast<int>(piece))] = h;
        });
  }
  // On failure the holder is empty and out stays as it was, which lets a caller tell a refused
  // read by its untouched string. The string must outlive the completion.
  void Read(int p, int start, int length, std::string& out) {
    ++pending_;
    disk_->async_read(holder_, {lt::piece_index_t(p), start, length},
                      [this, &out](lt::disk_buffer_holder b, const lt::storage_error& e) {
                        --pending_;
                        if (e) errors_.push_back(e.ec.message());
                        if (b) out.assign(b.data(), static_cast<size_t>(b.size()));
                      });
  }
  // Writes the whole torrent and waits, so what follows starts with no job pending and no error
  // recorded.
  void WriteAll() {
    for (int p = 0; p < Files().num_pieces(); ++p) WritePiece(p, {0, 1, 2, 3});
    ASSERT_TRUE(Pump([&] { return pending_ == 0; }));
    ASSERT_TRUE(errors_.empty()) << errors_.front();
  }
  // Sorted, so that tests can compare with a fixed list whatever order the back end reports its
  // open files in.
  std::vector<int> OpenIndexes() {
    std::vector<int> out;
    for (const lt::open_file_state& s : disk_->get_status(holder_))
      out.push_back(static_cast<int>(s.file_index));
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::ScopedTempDir tmp_{"dovrik-disk-io"};
  // Built from tmp_, which must therefore stay declared before both paths.
  const std::string seed_ = tmp_.Path() + "/seed";
  const std::string save_ = tmp_.Path() + "/dl";
  lt::io_context ioc_;
  // Without this guard the io_context would stop as soon as it had no handler queued, and
  // completions posted by the workers after that would not run.
  boost::asio::executor_work_guard<lt::io_context::executor_type> work_{ioc_.get_executor()};
  lt::settings_pack pack_;
  lt::counters counters_;
  std::unique_ptr<lt::disk_interface> disk_;
  // Declared after disk_ so that it is destroyed first even without TearDown's reset.
  lt::storage_holder holder_;
  Made made_;
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio_;
  // One buffer shared by all writes, refilled by each call to Write while earlier writes may still
  // be queued.
  std::vector<char> scratch_;
  int pending_ = 0;
  std::vector<std::string> errors_;
};

TEST_F(DiskIOTest, HashesAndReadsSeeEveryWriteIssuedBeforeThemAcrossWorkers) {
  Add(MakeTorrent(seed_, lt::create_torrent::v1_only));
  const int n = Files().num_pieces();
  std::vector<lt::sha1_hash> hashes(static_cast<size_t>(n));
  std::vector<std::string> reads(static_cast<size_t>(n));
  // In order, backwards and with a gap: each issued at once, then a read across two blocks at an
  // odd offset and the hash, with nothing waited for in between.
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {0, 2, 1, 3}};
  for (int p = 0; p < n; ++p) {
    WritePiece(p, orders[static_cast<size_t>(p) % orders.size()]);
    // Covers bytes 1,000 to 22,383 of the piece, so it starts inside block 0 and ends inside block
    // 1, past the boundary at 16,384. Even the short last piece is long enough for it.
    Read(p, 1000, kBlock + 5000, reads[static_cast<size_t>(p)]);
    Hash(p, hashes);
  }
  ASSERT_TRUE(Pump([&] { return pending_ == 0; }));
  ASSERT_TRUE(errors_.empty()) << errors_.front();
  for (int p = 0; p < n; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(hashes[static_cast<size_t>(p)], made_.ti->hash_for_piece(lt::piece_index_t(p)));
    EXPECT_TRUE(reads[static_cast<size_t>(p)] == Piece(p).substr(1000, kBlock + 5000));
  }
  for (int f = 0; f < 3; ++f) {
    EXPECT_TRUE(OnDisk(f) == FileText(Files().file_path(lt::file_index_t(f), seed_))) << f;
  }

  // A block overwritten after the piece's blocks went by in order: the hash is of what is there
  // now, not of what went by first; written back, the piece passes again.
  std::string changed = Piece(5);
  // Flips one bit in block 1, the only block of the changed piece that is written again.
  changed[kBlock + 7] ^= 1;
  WritePiece(5, {0, 1, 2, 3});
  Write(5, 1, changed);
  Hash(5, hashes);
  ASSERT_TRUE(Pump([&] { return pending_ == 0; }));
  EXPECT_EQ(hashes[5], lt::hasher(changed.data(), static_cast<int>(changed.size())).final());
  EXPECT_NE(hashes[5], made_.ti->hash_for_piece(lt::piece_index_t(5)));
  Write(5, 1, Piece(5));
  Hash(5, hashes);
  ASSERT_TRUE(Pump([&] { return pending_ == 0; }));
  EXPECT_EQ(hashes[5], made_.ti->hash_for_piece(lt::piece_index_t(5)));
  ASSERT_TRUE(errors_.empty()) << errors_.front();
}

// Checks three results for each piece: the v1 hash over data and padding, the v2 hash of each
// block over file data only, and the single-block v2 hash.
TEST_F(DiskIOTest, HybridHashesCoverPadFilesAndTheV2Blocks) {
  Add(MakeTorrent(seed_, {}));
  ASSERT_TRUE(Files().v2());
  ASSERT_GT(Files().num_files(), 3);  // pad files between the three
  WriteAll();
  for (int p = 0; p < Files().num_pieces(); ++p) {
    SCOPED_TRACE(p);
    const lt::piece_index_t piece(p);
    // The back end fills this buffer after async_hash has returned, so it has to stay alive until
    // the Pump below. Its size counts only blocks with file data: a.bin's last piece holds
    // 1,000,003 - 15 * 65,536 = 16,963 bytes, which makes two blocks, the second of 579 bytes.
    std::vector<lt::sha256_hash> blocks(static_cast<size_t>(Files().blocks_in_piece2(piece)));
    lt::sha1_hash v1;
    bool done = false;
    disk_->async_hash(holder_, piece, blocks, lt::disk_interface::v1_hash,
                      [&](lt::piece_index_t, const lt::sha1_hash& h, const lt::storage_error& e) {
                        EXPECT_FALSE(e) << e.ec.message();
                        v1 = h;
                        done = true;
                      });
    lt::sha256_hash last;
    // The last block is the one that may be short, so async_hash2 is asked for that one; its
    // offset is in bytes from the start of the piece.
    const int last_at = (static_cast<int>(blocks.size()) - 1) * kBlock;
    bool done2 = false;
    disk_->async_hash2(
        holder_, piece, last_at, {},
        [&](lt::piece_index_t, const lt::sha256_hash& h, const lt::storage_error& e) {
          EXPECT_FALSE(e) << e.ec.message();
          last = h;
          done2 = true;
        });
    ASSERT_TRUE(Pump([&] { return done && done2; }));
    EXPECT_EQ(v1, made_.ti->hash_for_piece(piece));
    // Drops the padding, which the v1 hash covers but the v2 block hashes don't. Without this cut
    // the last block of a padded piece would be hashed with zeros after its data.
    const std::string data = Piece(p).substr(0, static_cast<size_t>(Files().piece_size2(piece)));
    for (size_t b = 0; b < blocks.size(); ++b) {
      const std::string block = data.substr(b * kBlock, kBlock);
      EXPECT_EQ(blocks[b], lt::hasher256(block.data(), static_cast<int>(block.size())).final());
    }
    EXPECT_EQ(last, blocks.back());
  }
}

TEST_F(DiskIOTest, RenameReleaseAndDeleteWithFilesOpen) {
  Add(MakeTorrent(seed_, lt::create_torrent::v1_only));
  // Piece 0 lies wholly inside a.bin, so exactly one file is open when the rename comes.
  WritePiece(0, {0, 1, 2, 3});
  ASSERT_TRUE(Pump([&] { return pending_ == 0; }));
  EXPECT_EQ(OpenIndexes(), std::vector<int>{0});

  // Renamed while open: the bytes written after the rename land in the renamed file, and the old
  // name never comes back.
  std::string renamed_to;
  lt::storage_error rename_err;
  disk_->async_rename_file(
      holder_, lt::file_index_t(0), "moved/a2.bin",
      [&](const std::string& name, lt::file_index_t, const lt::storage_error& e) {
        renamed_to = name;
        rename_err = e;
      });
  // Rounds up to the number of pieces that touch the first file: (1,000,003 + 65,535) / 65,536 =
  // 16. Pieces 1 to 15 are issued right behind the rename, without waiting for it.
  const int a_pieces = static_cast<int>((Files().file_size(lt::file_index_t(0)) + 65535) / 65536);
  for (int p = 1; p < a_pieces; ++p) WritePiece(p, {0, 1, 2, 3});
  ASSERT_TRUE(Pump([&] { return pending_ == 0 && !renamed_to.empty(); }));
  ASSERT_FALSE(rename_err) << rename_err.ec.message();
  ASSERT_TRUE(errors_.empty()) << errors_.front();
  EXPECT_FALSE(Exists(save_ + "/T/a.bin"));
  EXPECT_TRUE(FileText(save_ + "/moved/a2.bin") ==
              FileText(Files().file_path(lt::file_index_t(0), seed_)));
  // Piece 15 has only 16,963 bytes in the first file and runs on into the second, which is why
  // index 1 is open too.
  EXPECT_EQ(OpenIndexes(), (std::vector<int>{0, 1}));

  bool released = false;
  disk_->async_release_files(holder_, [&] { released = true; });
  ASSERT_TRUE(Pump([&] { return released; }));
  EXPECT_TRUE(OpenIndexes().empty());

  // Deleting removes the files under their current names and the folders they leave empty, and
  // nothing else.
  std::ofstream(save_ + "/keep.txt") << "mine";
  bool deleted = false;
  disk_->async_delete_files(holder_, lt::session_handle::delete_files,
                            [&](const lt::storage_error& e) {
                              EXPECT_FALSE(e) << e.ec.message();
                              deleted = true;
                            });
  ASSERT_TRUE(Pump([&] { return deleted; }));
  EXPECT_FALSE(Exists(save_ + "/moved"));
  EXPECT_FALSE(Exists(save_ + "/T"));
  EXPECT_TRUE(Exists(save_ + "/keep.txt"));
}

// The middle file is not wanted, yet WriteAll writes all its bytes. They have to stay readable and
// hashable while the file itself doesn't exist, and move into it once its priority is raised.
TEST_F(DiskIOTest, FilesAtPriorityZeroWaitInThePartFileUntilChosen) {
  Add(MakeTorrent(seed_, lt::create_torrent::v1_only),
      {lt::default_priority, lt::dont_download, lt::default_priority});
  WriteAll();
  // The part file's name is a dot, the 20-byte info hash in lower-case hex, and .parts, directly
  // in the save folder.
  const std::string part =
      save_ + "/." +
      core::HexLower(std::string_view(made_.ti->info_hashes().get_best().data(), 20)) + ".parts";
  EXPECT_FALSE(Exists(Files().file_path(lt::file_index_t(1), save_)));
  EXPECT_TRUE(Exists(part));
  std::vector<lt::sha1_hash> hashes(static_cast<size_t>(Files().num_pieces()));
  // Pieces 15 and 61 straddle the edges of the middle file, so their hashes join bytes from an
  // ordinary file with bytes from the part file.
  for (int p = 0; p < Files().num_pieces(); ++p) Hash(p, hashes);
  ASSERT_TRUE(Pump([&] { return pending_ == 0; }));
  for (int p = 0; p < Files().num_pieces(); ++p)
    EXPECT_EQ(hashes[static_cast<size_t>(p)], made_.ti->hash_for_piece(lt::piece_index_t(p))) << p;

  bool set = false;
  disk_->async_set_file_priority(
      holder_, lt::aux::vector<lt::download_priority_t, lt::file_index_t>(3, lt::default_priority),
      [&](const lt::storage_error& e, lt::aux::vector<lt::download_priority_t, lt::file_index_t>) {
        EXPECT_FALSE(e) << e.ec.message();
        set = true;
      });
  ASSERT_TRUE(Pump([&] { return set; }));
  EXPECT_TRUE(OnDisk(1) == FileText(Files().file_path(lt::file_index_t(1), seed_)));
  std::string read;
  // Piece 20 starts at 1,310,720, well inside the middle file, so this read must now be served
  // from the file that has just been filled.
  Read(20, 0, kBlock, read);
  ASSERT_TRUE(Pump([&] { return pending_ == 0; }));
  EXPECT_TRUE(read == Piece(20).substr(0, kBlock));
  ASSERT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(DiskIOTest, ResumeCheckAsksForAFullCheckOnlyWhenTheFilesDisagree) {
  Add(MakeTorrent(seed_, lt::create_torrent::v1_only));
  const int n = Files().num_pieces();
  // Runs one check to its end. If no completion arrives, it returns fatal_disk_error, which no
  // expectation below accepts.
  auto check = [&](const lt::add_torrent_params* resume) {
    std::optional<lt::status_t> got;
    disk_->async_check_files(holder_, resume, {},
                             [&](lt::status_t s, const lt::storage_error&) { got = s; });
    EXPECT_TRUE(Pump([&] { return got.has_value(); }));
    return got.value_or(lt::status_t::fatal_disk_error);
  };
  lt::add_torrent_params all;
  all.have_pieces.resize(n, true);
  lt::add_torrent_params first;
  first.have_pieces.resize(n, false);
  first.have_pieces.set_bit(lt::piece_index_t(0));

  EXPECT_EQ(check(nullptr), lt::status_t::no_error) << "nothing on disk, no resume data";
  WriteAll();
  EXPECT_EQ(check(nullptr), lt::status_t::need_full_check) << "files on disk, no resume data";
  EXPECT_EQ(check(&all), lt::status_t::no_error) << "every piece, files whole";
  // Cuts the last file from 700,001 bytes to 1,000, so resume data that claims every piece no
  // longer fits what is on disk.
  ASSERT_EQ(::truncate(Files().file_path(lt::file_index_t(2), save_).c_str(), 1000), 0);
  EXPECT_EQ(check(&all), lt::status_t::need_full_check) << "every piece, the last file short";
  // Piece 0 needs only the first 65,536 bytes of the first file, so the shortened last file
  // doesn't matter to this resume data.
  EXPECT_EQ(check(&first), lt::status_t::no_error) << "the first piece, its file whole";
}

// Links planted in the torrent's folder, one in place of a file and one in place of a folder, lead
// no write, read or removal out of it, with openat2 and with the walk that stands in for it: the
// files they point to keep their bytes, the file beside them is written.
TEST_F(DiskIOTest, LinksPlantedInTheTorrentsFolderAreNeverFollowed) {
  struct Resolution {
    const char* name;
    int force;
  };
  for (const Resolution& r : {Resolution{"openat2", 1}, Resolution{"the walk", 0}}) {
    SCOPED_TRACE(r.name);
    platform::ForceOpenat2ForTesting(-1);
    // Asked before this round's own value is set. Where openat2 isn't available its round is
    // skipped and only the walk is tested.
    if (r.force == 1 && !platform::HaveOpenat2()) continue;
    platform::ForceOpenat2ForTesting(r.force);
    // The storage of the round before is given back before its folder is removed, and the links
    // are planted before Add, so the back end meets them the first time it opens these paths.
    holder_.reset();
    errors_.clear();
    fs::remove_all(save_);
    const std::string outside = tmp_.Path() + "/outside-" + std::to_string(r.force);
    fs::create_directories(outside + "/dir");
    std::ofstream(outside + "/victim") << "precious";
    std::ofstream(outside + "/dir/b.bin") << "theirs";
    fs::create_directories(save_ + "/T");
    fs::create_symlink(outside + "/victim", save_ + "/T/a.bin");
    fs::create_symlink(outside + "/dir", save_ + "/T/sub");
    Add(MakeTorrent(seed_, lt::create_torrent::v1_only));

    for (int p = 0; p < Files().num_pieces(); ++p) WritePiece(p, {0, 1, 2, 3});
    std::string read;
    Read(0, 0, kBlock, read);
    ASSERT_TRUE(Pump([&] { return pending_ == 0; }));
    ASSERT_FALSE(errors_.empty());
    // Writes that touch only c.bin succeed, and each one that fails must do so with ELOOP, the
    // error for a link where none may be followed. Another message would mean it failed for some
    // other reason.
    for (const std::string& e : errors_) EXPECT_EQ(e, std::strerror(ELOOP));
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(fs::exists(save_ + "/T/c.bin"));

    bool deleted = false;
    // The handler ignores the error it is given; what counts is which files are left afterwards.
    disk_->async_delete_files(holder_, lt::session_handle::delete_files,
                              [&](const lt::storage_error&) { deleted = true; });
    ASSERT_TRUE(Pump([&] { return deleted; }));
    EXPECT_FALSE(fs::exists(save_ + "/T/c.bin"));
    EXPECT_EQ(FileText(outside + "/victim"), "precious");
    EXPECT_EQ(FileText(outside + "/dir/b.bin"), "theirs");
    std::vector<std::string> in_dir;
    for (const auto& e : fs::directory_iterator(outside + "/dir")) in_dir.push_back(e.path());
    // Compares the whole listing, so a file newly created behind the link would show as well as a
    // missing one.
    EXPECT_EQ(in_dir, std::vector<std::string>{outside + "/dir/b.bin"});
  }
  platform::ForceOpenat2ForTesting(-1);
}

// The library's torrent owns the holder of its storage, and the storage keeps the torrent alive:
// when the disk goes first, the torrent goes with its storage and hands the storage back from
// inside the disk's destruction.
TEST_F(DiskIOTest, ATorrentThatGoesWithItsStorageHandsItBackSafely) {
  Made m = MakeTorrent(seed_, lt::create_torrent::v1_only);
  // Stands in for the library's torrent: it owns the holder, while the storage in the disk owns it
  // in turn.
  struct Owner {
    lt::storage_holder holder;
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> seen = owner;
  lt::storage_params p(m.ti->files(), nullptr, save_, lt::storage_mode_sparse, prio_,
                       m.ti->info_hashes().get_best());
  owner->holder = disk_->new_torrent(p, owner);
  // Drops the test's own reference, leaving the storage's as the last one. The object can then go
  // only when the disk lets go of its storage.
  owner.reset();
  ASSERT_FALSE(seen.expired()) << "the storage keeps its torrent";
  disk_->abort(true);
  disk_.reset();
  // Expired means the owner was destroyed, and its holder with it, during the reset above.
  // TearDown then finds disk_ null and leaves it alone.
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace dovrik::torrent
