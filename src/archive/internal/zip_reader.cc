/*
 * Extracts a zip by giving an entry with data a chain of readers that pull from one another: a
 * bounded slice of the file, then decryption if the entry is encrypted, then the decompressor,
 * then a check of size and CRC-32. ExtractZip reads the central directory, checks the declared
 * sizes before anything is written and walks the entries; ZipEntryData builds the chain on first
 * use. ReadZipPrefix builds a shorter chain over a read callback, without decryption or the final
 * check. Errors travel up in their internal form until MapZipError turns them into the public
 * sentinels.
 */
#include "archive/internal/zip_reader.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <functional>

#include "archive/archive.h"
#include "archive/internal/decoders.h"
#include "archive/internal/zip_crypto.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::archive::internal {

// Internal to the package: MapZipError turns it into ErrWrongPassword for an encrypted entry and
// into ErrCorrupted for a plain one.
const core::Error ErrChecksumMismatch = core::Error::New("checksum mismatch");

namespace {

constexpr size_t kSymlinkMax = 4097;

// Exactly `length` bytes of the file from `offset`, read by position.
class SectionReader final : public Reader {
 public:
  SectionReader(int fd, int64_t offset, uint64_t length) : fd_(fd), pos_(offset), left_(length) {}
  // pread takes the position as an argument, so the descriptor's own offset is neither used nor
  // moved. A call may return fewer than n bytes. 0 means the section is used up, while a file that
  // ends before the section does gives ErrUnexpectedEnd.
  core::Result<size_t> Read(char* buf, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (n == 0) return 0;
    while (true) {
      ssize_t got = ::pread(fd_, buf, n, pos_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return core::Fail(platform::Errno("read", ""));
      if (got == 0) return core::Fail(ErrUnexpectedEnd);
      pos_ += got;
      left_ -= static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  int64_t pos_;
  uint64_t left_;
};

// Exactly `length` bytes from `offset` through a random-access reader, in pieces of at most
// kStreamBuffer bytes.
class ReadAtReader final : public Reader {
 public:
  ReadAtReader(const ReadAtFunc& read_at, int64_t offset, uint64_t length)
      : read_at_(read_at), pos_(offset), left_(length) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // The cap at kStreamBuffer bounds piece_, whatever size the caller asks for; callers therefore
    // have to loop for more.
    n = static_cast<size_t>(std::min<uint64_t>({n, left_, kStreamBuffer}));
    if (n == 0) return 0;
    if (!read_at_(pos_, n, piece_)) return core::Fail(ErrUnexpectedEnd);
    std::copy_n(piece_.data(), n, buf);
    pos_ += static_cast<int64_t>(n);
    left_ -= n;
    return n;
  }

 private:
  // Held by reference, so the function must outlive this reader.
  const ReadAtFunc& read_at_;
  int64_t pos_;
  uint64_t left_;
  std::string piece_;
};

// Returns its error from every read.
class ErrReader final : public Reader {
 public:
  explicit ErrReader(core::Error err) : err_(std::move(err)) {}
  core::Result<size_t> Read(char*, size_t) override { return core::Fail(err_); }

 private:
  core::Error err_;
};

}  // namespace

// An opened entry: the chain of readers it owns, the last one being what the writer reads.
struct EntryStream {
  // The first element is the raw source, and later ones are built on the Top() of their moment.
  // Holding them by pointer keeps their addresses fixed when the vector grows, which those links
  // depend on. Top() needs a non-empty chain, so the source must be added first.
  std::vector<std::unique_ptr<Reader>> chain;
  Reader& Top() { return *chain.back(); }
  template <class T>
  T& Add(std::unique_ptr<T> reader) {
    // Taken before the move, which leaves the pointer null. The reference stays valid as long as
    // the stream owns the reader.
    T& ref = *reader;
    chain.push_back(std::move(reader));
    return ref;
  }
};

namespace {

std::string Quoted(const ZipEntry& e) { return QuoteName(e.name); }

// Loops because a reader may return less than was asked for; an end before n bytes is
// ErrUnexpectedEnd, not a short success.
core::Result<void> ReadFull(Reader& r, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = r.Read(buf + have, n - have);
    if (!got) return core::Fail(got.error());
    if (*got == 0) return core::Fail(ErrUnexpectedEnd);
    have += *got;
  }
  return {};
}

// The decompressor of decrypted data, added to the stream's chain.
core::Result<void> AddDecompressor(EntryStream& s, const ZipEntry& e, uint16_t method) {
  Reader& in = s.Top();
  core::Result<std::unique_ptr<Reader>> decoder;
  switch (method) {
    case 0:
      // Stored data needs no decoder, so Top() stays the reader that yields the raw or decrypted
      // bytes.
      return {};
    case 8:
      decoder = NewDeflateReader(in);
      break;
    case 12:
      decoder = NewBzip2Reader(in);
      break;
    case 93:
      decoder = NewZstdReader(in);
      break;
    case 95:
      decoder = NewXZReader(in);
      // An xz decoder that cannot be set up is classed as damaged data, and the resulting
      // ErrReader means the general fallback below leaves it alone.
      if (!decoder) decoder = std::unique_ptr<Reader>(new ErrReader(core::Annotate(ErrCorrupted, decoder.error().Message())));
      break;
    default:
      return core::Fail(core::Annotate(
          ErrUnsupported, fmt::format("{} uses compression method {}", Quoted(e), method)));
  }
  // A decoder that fails to start does not fail the opening: its error is delivered by the first
  // read instead. An unknown method, in contrast, fails at once.
  if (!decoder) decoder = std::unique_ptr<Reader>(new ErrReader(decoder.error()));
  s.Add(std::move(*decoder));
  return {};
}

// The offset of the entry's data, after its local header.
core::Result<int64_t> DataOffset(const ReadAtFunc& read_at, const ZipEntry& e, int64_t size) {
  // The lengths of the name and extra field come from the local header, since they may differ from
  // those in the central directory. With local_offset 100, a name of 8 bytes and an extra field of
  // 28, the data starts at 100 + 30 + 8 + 28 = 166.
  std::string header;
  if (e.local_offset > static_cast<uint64_t>(size) ||
      !read_at(static_cast<int64_t>(e.local_offset), 30, header) ||
      std::string_view(header).substr(0, 4) != std::string_view("PK\x03\x04", 4)) {
    return core::Fail(BadDataError("zip: invalid local file header"));
  }
  std::string_view h(header);
  uint64_t start = e.local_offset + 30 + Le16(h, 26) + Le16(h, 28);
  // Subtracting start from size, once start is known not to exceed it, avoids the overflow that
  // start + compressed could hit with a huge declared size.
  if (start > static_cast<uint64_t>(size) || e.compressed > static_cast<uint64_t>(size) - start) {
    return core::Fail(BadDataError("zip: entry data outside the file"));
  }
  return static_cast<int64_t>(start);
}

core::Result<void> OpenZipCrypto(EntryStream& s, const ZipEntry& e, const std::string& password) {
  char header[12];
  if (!ReadFull(s.Top(), header, sizeof header)) {
    return core::Fail(core::Annotate(ErrCorrupted, "truncated encryption header"));
  }
  // The 12-byte header has to pass through the keys before the data does, because decrypting a
  // byte advances them. Its bytes are part of e.compressed and have already been taken from the
  // section, so the reader added below starts at the data.
  ZipCrypto keys(password);
  keys.Decrypt(header, sizeof header);
  auto check = static_cast<unsigned char>(header[11]);
  // The last header byte repeats the top byte of the CRC-32: 0x12 for 0x12345678. With flag bit 3
  // the high byte of the DOS time is accepted as well, as the CRC may not have been known when the
  // header was written. One byte lets some wrong passwords through, and those show up later as
  // decoding errors or a checksum mismatch.
  bool accepted = check == (e.crc32 >> 24) || ((e.flags & 0x08) && check == (e.dos_time >> 8));
  if (!accepted)
    return core::Fail(core::WithMessage(
        ErrWrongPassword, fmt::format("{} for {}", ErrWrongPassword.Message(), Quoted(e))));
  s.Add(std::make_unique<ZipCryptoReader>(s.Top(), keys));
  if (auto r = AddDecompressor(s, e, e.method); !r) return core::Fail(r.error());
  s.Add(std::make_unique<CheckReader>(s.Top(), e.crc32, true,
                                      static_cast<int64_t>(e.uncompressed), nullptr));
  return {};
}

core::Result<void> OpenWinZipAES(EntryStream& s, const ZipEntry& e, const std::string& password) {
  std::string_view field;
  // Walks records of a 2-byte id, a 2-byte length and the data. The loop condition keeps both Le16
  // reads inside the string, and a length running past the end stops the search, leaving the field
  // empty unless it was found earlier.
  for (size_t x = 0; x + 4 <= e.extra.size();) {
    uint16_t id = Le16(e.extra, x);
    size_t len = Le16(e.extra, x + 2);
    if (len > e.extra.size() - x - 4) break;
    std::string_view data(e.extra.data() + x + 4, len);
    if (id == 0x9901 && len >= 7 && data.substr(2, 2) == "AE") {
      field = data;
      break;
    }
    x += 4 + len;
  }
  if (field.empty()) {
    return core::Fail(
        core::Annotate(ErrCorrupted, fmt::format("{} lacks the AES extra field", Quoted(e))));
  }
  uint16_t version = Le16(field, 0);
  auto strength = static_cast<unsigned char>(field[4]);
  // The central directory gives method 99 for AES entries; the real compression method is in this
  // field.
  uint16_t method = Le16(field, 5);
  if (strength < 1 || strength > 3 || (version != 1 && version != 2)) {
    return core::Fail(
        core::Annotate(ErrUnsupported, fmt::format("{} uses an unknown AES variant", Quoted(e))));
  }
  // Strengths 1, 2 and 3 give keys of 16, 24 and 32 bytes and salts of 8, 12 and 16.
  size_t key_len = 8 + 8 * strength;
  size_t salt_len = key_len / 2;
  // The 12 bytes are a 2-byte password verifier and a 10-byte authentication code around the
  // ciphertext. For AES-128 the minimum is 8 + 12 = 20, so 19 is truncated. The check also keeps
  // the subtraction that gives the ciphertext length from wrapping.
  if (e.compressed < salt_len + 12) {
    return core::Fail(core::Annotate(ErrCorrupted, fmt::format("{} is truncated", Quoted(e))));
  }
  std::string head(salt_len + 2, '\0');
  if (!ReadFull(s.Top(), head.data(), head.size())) {
    return core::Fail(core::Annotate(ErrCorrupted, "truncated AES header"));
  }
  // The derived bytes are the encryption key, the authentication key and the verifier, in that
  // order: 32 + 32 + 2 = 66 for AES-256.
  auto keys = DeriveWinZipKeys(password, std::string_view(head).substr(0, salt_len), 2 * key_len + 2);
  if (!keys) return core::Fail(keys.error());
  // A mismatch proves the password wrong, but a match does not prove it right: two bytes agree by
  // chance about once in 65536 tries.
  if (CRYPTO_memcmp(keys->data() + 2 * key_len, head.data() + salt_len, 2) != 0) {
    return core::Fail(core::WithMessage(
        ErrWrongPassword, fmt::format("{} for {}", ErrWrongPassword.Message(), Quoted(e))));
  }
  auto aes = AesCtrReader::New(s.Top(), e.compressed - salt_len - 12,
                               std::string_view(*keys).substr(0, key_len),
                               std::string_view(*keys).substr(key_len, key_len));
  if (!aes) return core::Fail(aes.error());
  // The reference is kept for the callback given to the CheckReader below; the chain owns both
  // readers, so it stays valid for as long as the callback can be called.
  AesCtrReader& decryptor = s.Add(std::move(*aes));
  if (auto r = AddDecompressor(s, e, method); !r) return core::Fail(r.error());
  // AE-2 stores no usable CRC-32: the authentication code stands for the integrity.
  s.Add(std::make_unique<CheckReader>(s.Top(), e.crc32, version == 1,
                                      static_cast<int64_t>(e.uncompressed),
                                      [&decryptor] { return decryptor.Drain(); }));
  return {};
}

core::Result<std::unique_ptr<EntryStream>> OpenZipEntry(const EntryWriter& writer, int fd,
                                                        int64_t size, const ZipEntry& e) {
  bool encrypted = e.flags & 0x01;
  // These refusals come before any file access. Strong encryption is tested ahead of the password,
  // so that nobody is asked for one that would not help.
  if (encrypted && (e.flags & 0x40)) {
    return core::Fail(
        core::Annotate(ErrUnsupported, fmt::format("{} uses PKWARE strong encryption", Quoted(e))));
  }
  const std::string& password = writer.Opts().password;
  if (encrypted && password.empty()) {
    return core::Fail(core::Annotate(ErrPasswordRequired, fmt::format("{} is encrypted", Quoted(e))));
  }
  if (!encrypted && e.method == 99) {
    return core::Fail(core::Annotate(
        ErrCorrupted, fmt::format("{} uses AES without the encryption flag", Quoted(e))));
  }
  auto offset = DataOffset(FdReadAt(fd), e, size);
  if (!offset) {
    // Bad local headers of encrypted entries become ErrCorrupted here, even when ZipEntryData was
    // told not to map errors.
    if (encrypted) return core::Fail(core::Annotate(ErrCorrupted, offset.error().Message()));
    return core::Fail(offset.error());
  }
  auto s = std::make_unique<EntryStream>();
  s->Add(std::make_unique<SectionReader>(fd, *offset, e.compressed));
  core::Result<void> opened;
  if (encrypted) {
    opened = e.method == 99 ? OpenWinZipAES(*s, e, password) : OpenZipCrypto(*s, e, password);
  } else {
    opened = AddDecompressor(*s, e, e.method);
    if (opened) {
      // A zero CRC-32 means none was recorded.
      s->Add(std::make_unique<CheckReader>(s->Top(), e.crc32, e.crc32 != 0,
                                           static_cast<int64_t>(e.uncompressed), nullptr));
    }
  }
  if (!opened) return core::Fail(opened.error());
  return s;
}

// The walk's entry data as the writer reads it.
class ReaderOf final : public Reader {
 public:
  explicit ReaderOf(archive::EntryData& data) : data_(data) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return data_.Read(buf, n); }

 private:
  archive::EntryData& data_;
};

core::Result<void> ExtractZipEntry(EntryWriter& writer, const ZipEntry& e,
                                   archive::EntryData& data) {
  uint32_t type = e.mode & S_IFMT;
  // Folders return before data.Open, so one flagged as encrypted is created without a password.
  if (type == S_IFDIR) return writer.Dir(e.name, e.mode & 07777);
  // Opening first means that a missing password or an unsupported method is reported before the
  // writer is asked to create anything.
  if (auto r = data.Open(); !r) return core::Fail(r.error());
  ReaderOf stream(data);
  if (type == S_IFLNK) {
    // The buffer has a fixed size, so the declared size of a link does not decide how much memory
    // is used.
    std::string target(kSymlinkMax, '\0');
    size_t have = 0;
    while (have < target.size()) {
      auto got = stream.Read(target.data() + have, target.size() - have);
      if (!got) return core::Fail(got.error());
      if (*got == 0) break;
      have += *got;
    }
    target.resize(have);
    return writer.Symlink(e.name, target);
  }
  return writer.File(e.name, e.mode & 07777, static_cast<int64_t>(e.uncompressed), e.mtime, stream);
}

core::Error MapZipError(const ZipEntry& e, core::Error err) {
  if (!err) return err;
  // Errors that already carry a public sentinel pass unchanged, and this has to come first so that
  // they are not classified again.
  for (const core::Error& sentinel : {ErrUnsafePath, ErrLimit, ErrExists, ErrPasswordRequired,
                                      ErrWrongPassword, ErrUnsupported, ErrCorrupted}) {
    if (core::Is(err, sentinel)) return err;
  }
  // In an encrypted entry a bad checksum may come from a wrong password that passed the short
  // check at opening, so the message names both causes.
  if (core::Is(err, ErrChecksumMismatch) && (e.flags & 0x01)) {
    return core::WithMessage(ErrWrongPassword,
                             fmt::format("{} (or corrupted entry): {}", ErrWrongPassword.Message(),
                                         err.Message()));
  }
  if (core::Is(err, ErrChecksumMismatch) || core::Is(err, ErrBadData) ||
      core::Is(err, ErrUnexpectedEnd)) {
    return core::Annotate(ErrCorrupted, err.Message());
  }
  // Whatever matches nothing above, such as a failed system read, keeps its own identity and is
  // not called corruption.
  return err;
}

}  // namespace

ZipEntryData::ZipEntryData(const EntryWriter& writer, int fd, int64_t size, const ZipEntry& e,
                           bool map_errors)
    : writer_(writer), fd_(fd), size_(size), e_(e), map_errors_(map_errors) {}
// Defined here because destroying stream_ needs the complete EntryStream, which the header merely
// declares.
ZipEntryData::~ZipEntryData() = default;

core::Result<void> ZipEntryData::Open() {
  // A second call after success does nothing. After a failure stream_ is still null, so the next
  // call tries again from the start.
  if (stream_) return {};
  auto s = OpenZipEntry(writer_, fd_, size_, e_);
  if (!s) return core::Fail(map_errors_ ? MapZipError(e_, s.error()) : s.error());
  stream_ = std::move(*s);
  return {};
}

core::Result<size_t> ZipEntryData::Read(char* buf, size_t n) {
  if (auto r = Open(); !r) return core::Fail(r.error());
  auto got = stream_->Top().Read(buf, n);
  if (!got && map_errors_) return core::Fail(MapZipError(e_, got.error()));
  return got;
}

core::Result<void> WalkZipEntries(
    const EntryWriter& writer, int fd, int64_t size, const std::vector<ZipEntry>& entries,
    bool map_errors,
    const std::function<core::Result<void>(const ZipEntry&, ZipEntryData&)>& visit) {
  for (const ZipEntry& e : entries) {
    if (core::Error err = writer.Ctx().Err()) return core::Fail(err);
    // The data object lives for one round of the loop and refers to the entry, so visit must not
    // keep it.
    ZipEntryData data(writer, fd, size, e, map_errors);
    if (auto r = visit(e, data); !r) return core::Fail(r.error());
  }
  return {};
}

core::Result<std::string> ReadZipPrefix(const ReadAtFunc& read_at, int64_t size, const ZipEntry& e,
                                        size_t limit) {
  // There is no password to use here, so encryption is refused before the file is read.
  if (e.flags & 0x01) {
    return core::Fail(
        core::Annotate(ErrPasswordRequired, fmt::format("{} is encrypted", Quoted(e))));
  }
  auto offset = DataOffset(read_at, e, size);
  if (!offset) return core::Fail(offset.error());
  EntryStream s;
  s.Add(std::make_unique<ReadAtReader>(read_at, *offset, e.compressed));
  if (auto r = AddDecompressor(s, e, e.method); !r) return core::Fail(r.error());
  // The whole limit is allocated up front and cut to what was read, so callers should pass a
  // modest limit.
  std::string out(limit, '\0');
  size_t have = 0;
  while (have < limit) {
    auto got = s.Top().Read(out.data() + have, limit - have);
    if (!got) return core::Fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

core::Result<void> ExtractZip(EntryWriter& writer, const std::string& path, int64_t size_hint) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::Fail(platform::Errno("open", path));
  struct stat st;
  // The size of the open descriptor is preferred; the hint is used when fstat fails.
  int64_t size = ::fstat(fd.Get(), &st) == 0 ? st.st_size : size_hint;
  auto entries = ReadZipDirectory(fd.Get(), size, writer.MaxFiles());
  if (!entries) {
    if (core::Is(entries.error(), ErrLimit)) return core::Fail(entries.error());
    return core::Fail(core::Annotate(ErrCorrupted, entries.error().Message()));
  }
  int64_t total = 0;
  for (const ZipEntry& e : *entries) {
    // Checked before the cast below, which could otherwise turn a huge declared size into a
    // negative number. The whole directory is checked before the first entry is written.
    if (e.uncompressed > kMaxZipEntryBytes) {
      return core::Fail(
          core::Annotate(ErrLimit, fmt::format("{} declares {} bytes", Quoted(e), e.uncompressed)));
    }
    total += static_cast<int64_t>(e.uncompressed);
  }
  if (auto r = writer.Declare(total); !r) return core::Fail(r.error());
  // Mapping is off in the walk and done once in the callback, which also covers errors returned by
  // the writer. Text added on the way up stays inside the mapped message, as in "wrong password
  // (or corrupted entry): "text.txt": checksum mismatch".
  return WalkZipEntries(writer, fd.Get(), size, *entries, false,
                        [&](const ZipEntry& e, ZipEntryData& data) -> core::Result<void> {
                          auto done = ExtractZipEntry(writer, e, data);
                          if (!done) return core::Fail(MapZipError(e, done.error()));
                          return {};
                        });
}

}  // namespace dovrik::archive::internal
