/*
 * Walks a tar.gz or zip archive by putting a visitor where the extractor would put its file
 * writer. For tar.gz, data is pulled from the descriptor through the gzip decoder and a byte cap
 * into the tar reader, which calls WalkWriter once per entry. For zip, the directory is read
 * first, then its entries are walked and passed to the visitor by a callback. The readers refer to
 * each other and to the visitor by reference, so they live on the stack of one call and end with
 * it.
 */
#include "archive/entry_walk.h"

#include <sys/stat.h>

#include "archive/archive.h"
#include "archive/internal/decoders.h"
#include "archive/internal/extractor.h"
#include "archive/internal/reader.h"
#include "archive/internal/stream_reader.h"
#include "archive/internal/zip_reader.h"

namespace dovrik::archive {

const core::Error ErrGzipHeader = core::Error::New("archive: invalid gzip header");

namespace {

using internal::FileTime;
using internal::Reader;

// A tar entry's data, already positioned by the tar reader.
class ReadyData final : public EntryData {
 public:
  explicit ReadyData(Reader* r) : r_(r) {}
  core::Result<void> Open() override { return {}; }
  core::Result<size_t> Read(char* buf, size_t n) override {
    // Folders, links and skipped entries carry no reader, so their data reads as empty.
    if (r_ == nullptr) return 0;
    return r_->Read(buf, n);
  }

 private:
  Reader* r_;
};

// Ends the stream after max bytes, so a huge decompressed stream is never read past its cap.
class CappedReader final : public Reader {
 public:
  CappedReader(Reader& r, int64_t max) : r_(r), left_(max) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // Returning 0 is how a Reader reports its end, so the tar reader sees a cut stream here. With
    // max 10 and reads of 8, the calls give 8, then 2, then 0.
    if (left_ <= 0) return 0;
    auto got = r_.Read(buf, static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n))));
    // Only what was really delivered counts, since a read may return less than was asked for.
    if (got) left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  Reader& r_;
  int64_t left_;
};

// Hands the tar reader's entries to the visitor, unwritten.
class WalkWriter final : public internal::EntryWriter {
 public:
  WalkWriter(const EntryVisitor& visit, int64_t max_files) : visit_(visit), max_files_(max_files) {}
  core::Result<void> File(std::string_view name, uint32_t mode, int64_t size, FileTime,
                          Reader& data) override {
    ReadyData d(&data);
    // The mask drops file type bits in the tar mode before S_IFREG is set: 0644 becomes 0100644.
    return visit_(WalkEntry{std::string(name), S_IFREG | (mode & 07777), size}, d);
  }
  core::Result<void> Dir(std::string_view name, uint32_t mode) override {
    ReadyData d(nullptr);
    return visit_(WalkEntry{std::string(name), S_IFDIR | (mode & 07777), -1}, d);
  }
  core::Result<void> Symlink(std::string_view name, std::string_view) override {
    ReadyData d(nullptr);
    return visit_(WalkEntry{std::string(name), S_IFLNK | 0777, -1}, d);
  }
  core::Result<void> Skip(std::string_view name, std::string_view) override {
    ReadyData d(nullptr);
    return visit_(WalkEntry{std::string(name), 0, -1}, d);
  }
  core::Result<void> Declare(int64_t) override { return {}; }
  const core::Context& Ctx() const override { return ctx_; }
  const Options& Opts() const override { return opts_; }
  int64_t MaxFiles() const override { return max_files_; }

 private:
  // Held by reference: the visitor must outlive the writer.
  const EntryVisitor& visit_;
  int64_t max_files_;
  core::Context ctx_ = core::Context::Background();
  Options opts_;
};

}  // namespace

core::Result<void> WalkTarGz(int fd, int64_t max_bytes, const EntryVisitor& visit) {
  internal::FdReader file(fd, "");
  std::string stored_name;
  auto gz = internal::NewGzipReader(file, stored_name);
  if (!gz) return core::Fail(core::Wrap(ErrGzipHeader, gz.error().Message()));
  CappedReader capped(**gz, max_bytes);
  WalkWriter writer(visit, 0);
  auto done = internal::ExtractTar(writer, capped);
  if (!done) return core::Fail(internal::MapStreamError(done.error()));
  return {};
}

core::Result<void> WalkZip(int fd, int64_t size, int64_t max_entries, const EntryVisitor& visit) {
  auto entries = internal::ReadZipDirectory(fd, size, max_entries);
  if (!entries) {
    // A limit keeps its identity so that callers can tell it from damage; other failures become
    // ErrCorrupted and carry over only their text.
    if (core::Is(entries.error(), ErrLimit)) return core::Fail(entries.error());
    return core::Fail(core::Annotate(ErrCorrupted, entries.error().Message()));
  }
  WalkWriter writer(visit, max_entries);
  return internal::WalkZipEntries(
      writer, fd, size, *entries, true, [&](const internal::ZipEntry& e, EntryData& data) {
        return visit(
            WalkEntry{e.name, e.mode,
                      (e.mode & S_IFMT) == S_IFREG ? static_cast<int64_t>(e.uncompressed) : -1},
            data);
      });
}

}  // namespace dovrik::archive
