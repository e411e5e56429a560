/*
 * Tests the extraction of tar archives and single compressed streams on real files made by
 * command-line tools and Python. Sh builds the fixtures in a temporary folder, Extract runs
 * ExtractStream on one of them into out_, and the test then compares the outcome and what landed
 * on disk. Extract empties out_ first, so the output of one run has to be checked before the next
 * one starts. SingleName and CheckXZDictionaries are also called directly, where names or exact
 * messages matter more than extracted files.
 */
#include "archive/internal/stream_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/internal/archive_testing.h"
#include "archive/internal/volumes.h"
#include "archive/internal/xz_check.h"
#include "platform/scoped_temp_dir.h"
#include "platform/unique_fd.h"

namespace dovrik::archive::internal {
namespace {

namespace fs = std::filesystem;

// Fixtures are made with GNU tar, gzip, bzip2, xz, zstd and Python's tarfile in a temporary folder;
// extraction goes to <tmp>/out.
class StreamTest : public ::testing::Test {
 protected:
  // A fatal assertion returns from this helper only: the calling test is marked failed but goes on
  // running.
  void Sh(const std::string& command) {
    ASSERT_TRUE(RunShell("cd '" + tmp_.Path() + "' && " + command)) << command;
  }
  std::string P(const std::string& name) const { return tmp_.Path() + "/" + name; }

  struct Outcome {
    std::string name;
    core::Error err;
    std::vector<std::string> files;
    std::vector<std::string> skipped;
  };
  // Runs one extraction with a fresh writer and closes it as a caller would: Finish after success,
  // Cleanup after an error. The compression bomb test makes its own writer, since it has to pass
  // the archive's real size where this passes 0.
  Outcome Extract(const std::string& archive, const std::string& format, Options opts = {}) {
    fs::remove_all(out_);
    auto writer = Extractor::New(core::Context::Background(), out_, 0, opts);
    EXPECT_TRUE(writer) << core::ErrorText(writer);
    StreamOutcome got = ExtractStream(**writer, P(archive), format);
    // The lists are copied before Finish or Cleanup runs, so they show what the writer had
    // recorded when extraction ended, after a failure too.
    Outcome out{got.name, got.err, (*writer)->Files(), (*writer)->Skipped()};
    if (got.err) {
      (*writer)->Cleanup();
    } else {
      EXPECT_TRUE((*writer)->Finish());
    }
    return out;
  }

  // Must stay declared before out_, whose initializer uses its path.
  platform::ScopedTempDir tmp_{"archive-stream"};
  std::string out_ = tmp_.Path() + "/out";
};

const char kPython[] = "/usr/bin/python3";

TEST_F(StreamTest, TarInEveryCompression) {
  // The 120-character name does not fit the 100-byte name field of a tar header, so GNU tar writes
  // a long-name header and pax an extended one, and RawTypeFlag has to walk past both. With
  // --sparse the files with holes get the type flag 'S' in gnu.tar, while pax.tar is written
  // without that option.
  Sh("mkdir -p src/sub && printf hello > src/sub/a.txt && chmod 0751 src/sub && "
     "printf long > src/" +
     std::string(120, 'L') +
     " && ln src/sub/a.txt src/hard && "
     "ln -s sub/a.txt src/link && mkfifo src/fifo && "
     "truncate -s 3M src/sparse && printf end >> src/sparse && "
     "printf head > src/tailhole && truncate -s 2M src/tailhole && "
     "tar --format=gnu --sparse -cf gnu.tar -C src . && tar --format=pax -cf pax.tar -C src . && "
     "gzip -k gnu.tar && bzip2 -k gnu.tar && xz -k gnu.tar && zstd -q gnu.tar -o gnu.tar.zst");
  struct Row {
    const char* file;
    const char* format;
    const char* name;
  };
  // A plain tar is named "tar". A compressed one is given by its compression alone, and "tar." is
  // put in front once the decoded head turns out to be a tar header.
  const Row rows[] = {
      {"gnu.tar", "tar", "tar"},        {"pax.tar", "tar", "tar"},
      {"gnu.tar.gz", "gz", "tar.gz"},   {"gnu.tar.bz2", "bz2", "tar.bz2"},
      {"gnu.tar.xz", "xz", "tar.xz"},   {"gnu.tar.zst", "zst", "tar.zst"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    Outcome got = Extract(row.file, row.format);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.name, row.name);
    EXPECT_EQ(ReadFile(out_ + "/sub/a.txt"), "hello");
    EXPECT_EQ(ReadFile(out_ + "/" + std::string(120, 'L')), "long");
    EXPECT_EQ(ModeOf(out_ + "/sub"), 0751u);
    std::string sparse = ReadFile(out_ + "/sparse");
    // The 3 MiB hole must come back as zeros: 3145728 bytes of them and then "end", 3145731 in
    // all, with the first non-zero byte at offset 3145728.
    EXPECT_EQ(sparse.size(), (3u << 20) + 3);
    EXPECT_EQ(sparse.substr(sparse.size() - 3), "end");
    EXPECT_EQ(sparse.find_first_not_of('\0'), 3u << 20);
    // A hole at the end of a file.
    std::string tail = ReadFile(out_ + "/tailhole");
    EXPECT_EQ(tail.size(), 2u << 20);
    // The last non-zero byte is the "d" of "head" at offset 3; the rest up to 2 MiB is the hole.
    EXPECT_EQ(tail.find_last_not_of('\0'), 3u);
    std::vector<std::string> skipped = got.skipped;
    std::sort(skipped.begin(), skipped.end());
    // Either a.txt or hard is the link, by the order tar met them.
    EXPECT_EQ(std::count_if(skipped.begin(), skipped.end(),
                            [](const std::string& s) { return s.ends_with(": hard link"); }),
              1);
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), "\"./fifo\": special file"),
              skipped.end());
    EXPECT_NE(std::find(skipped.begin(), skipped.end(),
                        "\"./link\": symbolic links are not extracted"),
              skipped.end());
    // The status of the path itself is taken, without following links, so that even a dangling
    // link left behind would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_ + "/link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out_ + "/fifo")));
  }
}

// The type has to come from the raw header byte, because libarchive reports both odd entries as
// regular files. The plain entry stands last, so it reads "abc" only if the data of the two
// skipped entries before it was passed over.
TEST_F(StreamTest, EntryTypesLibarchiveCallRegular) {
  // A global pax header, a contiguous file ('7') and a vendor type ('V' would be a GNU volume
  // label, so 'Z'), then a regular file.
  Sh(std::string(kPython) +
     " -c \"import tarfile,io\n"
     "t=tarfile.open('types.tar','w',format=tarfile.PAX_FORMAT,pax_headers={'comment':'x'})\n"
     "for n,ty in (('cont',b'7'),('odd',b'Z'),('plain',tarfile.REGTYPE)):\n"
     "  i=tarfile.TarInfo(n); i.type=ty; i.size=3; t.addfile(i, io.BytesIO(b'abc'))\n"
     "t.close()\"");
  // The global header is not counted: three entries fit in three.
  Outcome got = Extract("types.tar", "tar", {.max_files = 3});
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.skipped, (std::vector<std::string>{"\"cont\": unsupported entry type '7'",
                                                   "\"odd\": unsupported entry type 'Z'"}));
  EXPECT_EQ(ReadFile(out_ + "/plain"), "abc");
  EXPECT_EQ(ListDir(out_), std::vector<std::string>{"plain"});
}

// A folder in an old archive may have a NUL type flag and only a trailing slash to show what it
// is. ExtractTar then relies on the type libarchive derives from the name.
TEST_F(StreamTest, OldStyleTarHeaders) {
  // Clearing the eight bytes at 257 of the first header removes its magic and version. The
  // checksum at 148 must then be computed again, and by the tar rules its own field counts as
  // eight spaces in the sum.
  Sh(std::string(kPython) +
     " -c \"import tarfile,io\n"
     "t=tarfile.open('v7.tar','w',format=tarfile.GNU_FORMAT)\n"
     "d=tarfile.TarInfo('dir/'); d.type=tarfile.AREGTYPE; d.mode=0o700; t.addfile(d)\n"
     "i=tarfile.TarInfo('dir/f'); i.size=2; t.addfile(i, io.BytesIO(b'v7'))\n"
     "t.close()\n"
     "b=bytearray(open('v7.tar','rb').read())\n"
     "for off in (0,1024):\n"
     "  b[off+257:off+265]=bytes(8)\n"
     "  b[off+148:off+156]=b' '*8\n"
     "  s=sum(b[off:off+512])\n"
     "  b[off+148:off+156]=b'%06o\\x00 ' % s\n"
     "open('v7.tar','wb').write(b)\"");
  // The format "tar" goes straight to ExtractTar without a look at the head, so the detection of
  // such a header is asserted separately.
  ASSERT_TRUE(IsTarHeader(ReadFile(P("v7.tar")).substr(0, 512)));
  Outcome got = Extract("v7.tar", "tar");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(ReadFile(out_ + "/dir/f"), "v7");
}

TEST_F(StreamTest, SingleCompressedFiles) {
  // The -n option leaves the file name out of the gzip header and -N stores it, which decides
  // whether SingleName works from the stored name or from the archive's. The two members of m.gz
  // must decode as one stream.
  Sh("printf notes > notes.txt && gzip -n -c notes.txt > notes.txt.gz && "
     "cp notes.txt report.pdf && gzip -N -c report.pdf > named.txt.gz && "
     "printf tiny | bzip2 > x.bz2 && printf hidden | gzip -n > .gz && printf b | xz > blob && "
     "printf text | gzip -n > data.tgz && printf z | zstd -q > Data.ZST && "
     "printf one | gzip -n > m.gz && printf two | gzip -n >> m.gz && "
     "tar -cf - notes.txt | gzip > real.tgz");
  Sh(std::string(kPython) +
     " -c \"import gzip\n"
     "f=open('ctrl.txt.gz','wb')\n"
     "g=gzip.GzipFile(filename='\\x01\\x02',mode='wb',fileobj=f); g.write(b'ctrl'); g.close()\"");
  struct Row {
    const char* file;
    const char* format;
    const char* name;
    const char* lands;
    const char* content;
  };
  // The control characters in ctrl.txt.gz sanitize to nothing usable, so the archive's name is
  // used instead. A suffix is removed only if something is left before it, hence ".gz.out", and
  // "blob" has no suffix to remove. The content of data.tgz is no tar, so it lands as data.tar,
  // whereas real.tgz holds one and yields its entry.
  const Row rows[] = {
      {"notes.txt.gz", "gz", "gz", "notes.txt", "notes"},
      {"named.txt.gz", "gz", "gz", "report.pdf", "notes"},
      {"ctrl.txt.gz", "gz", "gz", "ctrl.txt", "ctrl"},
      {"x.bz2", "bz2", "bz2", "x", "tiny"},
      {".gz", "gz", "gz", ".gz.out", "hidden"},
      {"blob", "xz", "xz", "blob.out", "b"},
      {"data.tgz", "gz", "gz", "data.tar", "text"},
      {"Data.ZST", "zst", "zst", "Data", "z"},
      {"m.gz", "gz", "gz", "m", "onetwo"},
      {"real.tgz", "gz", "tar.gz", "notes.txt", "notes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    Outcome got = Extract(row.file, row.format);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.name, row.name);
    // Comparing the whole folder also proves that nothing else was created beside the expected
    // file.
    EXPECT_EQ(ListDir(out_), std::vector<std::string>{row.lands});
    EXPECT_EQ(ReadFile(out_ + "/" + row.lands), row.content);
  }
  EXPECT_EQ(ModeOf(out_ + "/notes.txt"), 0644u);
}

TEST_F(StreamTest, GzipMembersOfEverySizeFollowEachOther) {
  // Members that end and begin inside one input buffer and across them, an empty one, and a
  // stored name longer than the header's room.
  Sh("head -c 300000 /dev/urandom > a && seq 1 60000 > b && : > c && printf tail > d && "
     "gzip -n -c a > m.gz && gzip -n -9 -c b >> m.gz && gzip -n -c c >> m.gz && "
     "gzip -n -1 -c d >> m.gz && "
     "cat a b c d > whole");
  Sh(std::string(kPython) +
     " -c \"import gzip\n"
     "f=open('long.gz','wb')\n"
     "g=gzip.GzipFile(filename='n'*5000,mode='wb',fileobj=f); g.write(b'named'); g.close()\"");
  Outcome got = Extract("m.gz", "gz");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(ListDir(out_), std::vector<std::string>{"m"});
  // Compared inside EXPECT_TRUE so that a mismatch does not print both contents, 648898 bytes
  // each: 300000 random ones, 348894 of numbers, none from the empty member and 4 from "tail".
  EXPECT_TRUE(ReadFile(out_ + "/m") == ReadFile(P("whole")));

  got = Extract("long.gz", "gz");
  ASSERT_FALSE(got.err) << got.err.Message();
  // Fatal, since files[0] is read next. The exact shortened name is left open: only its beginning
  // and the content are checked.
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_TRUE(fs::path(got.files[0]).filename().string().starts_with("nnnn")) << got.files[0];
  EXPECT_EQ(ReadFile(got.files[0]), "named");
}

TEST_F(StreamTest, SingleName) {
  EXPECT_EQ(SingleName("/d/notes.txt.gz", ""), "notes.txt");
  // The name is trimmed, its backslash becomes a slash, and only the part after the last slash is
  // kept.
  EXPECT_EQ(SingleName("/d/notes.txt.gz", " dir\\inner/report.pdf "), "report.pdf");
  // SanitizeFilename also answers "download" when nothing usable remains, so a file really stored
  // under that name must be told apart and keep it.
  EXPECT_EQ(SingleName("/d/notes.txt.gz", "download"), "download");
  // Suffixes match in any letter case, and the short tar forms turn into ".tar" instead of just
  // being cut off.
  EXPECT_EQ(SingleName("/d/a.TXZ", ""), "a.tar");
  EXPECT_EQ(SingleName("/d/a.bzip2", ""), "a");
  EXPECT_EQ(SingleName("/d/a.gz", "a:b"), "a_b");
}

TEST_F(StreamTest, DamagedStreams) {
  // The gzip trailer is the last 8 bytes, CRC-32 and then length, so writing one byte at size - 8
  // damages the checksum and at size - 4 the length. For window.zst the input comes through a
  // redirect, so zstd does not shrink the window to fit a known file size, and --long=28 asks for
  // 2^28 bytes, 256 MiB.
  Sh("head -c 300000 /dev/urandom > r && gzip -c r > r.gz && head -c 100000 r.gz > cut.gz && "
     "xz -c r > r.xz && head -c 100000 r.xz > cut.xz && bzip2 -c r > r.bz2 && "
     "head -c 100000 r.bz2 > cut.bz2 && zstd -q -c r > r.zst && head -c 100000 r.zst > cut.zst && "
     "cp r.gz flip.gz && printf 'XXXX' | dd of=flip.gz bs=1 seek=5000 conv=notrunc status=none && "
     "cp r.gz crc.gz && printf 'X' | dd of=crc.gz bs=1 seek=$(($(stat -c %s r.gz) - 8)) "
     "conv=notrunc status=none && "
     "cp r.gz len.gz && printf 'X' | dd of=len.gz bs=1 seek=$(($(stat -c %s r.gz) - 4)) "
     "conv=notrunc status=none && "
     "zstd -q --long=28 -c < r > window.zst && tar -cf t.tar r && head -c 200000 t.tar > cut.tar");
  struct Row {
    const char* file;
    const char* format;
    const char* message;  // the start of the message
  };
  // The quoted name shows how far each run got. "r" is the name stored in the gzip header and
  // "cut" comes from the archive's own name, both reported once writing had begun. The cut.xz and
  // cut.bz2 messages have no name because those runs fail before an output file is started.
  const Row rows[] = {
      {"cut.gz", "gz", "archive: corrupted archive: \"r\": unexpected end of data"},
      {"flip.gz", "gz", "archive: corrupted archive: \"r\": gzip: "},
      // The trailer of a member: its CRC-32, then its length.
      {"crc.gz", "gz", "archive: corrupted archive: \"r\": gzip: incorrect data check"},
      {"len.gz", "gz", "archive: corrupted archive: \"r\": gzip: "},
      {"cut.xz", "xz", "archive: corrupted archive: xz stream footer"},
      // bzip2 gives nothing before a whole block: the look for a tar header fails.
      {"cut.bz2", "bz2", "archive: corrupted archive: unexpected end of data"},
      {"cut.zst", "zst", "archive: corrupted archive: \"cut\": unexpected end of data"},
      {"cut.tar", "tar", "archive: corrupted archive: \"r\": tar: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    Outcome got = Extract(row.file, row.format);
    ASSERT_TRUE(got.err);
    // Damage found by a decoder, by the tar reader or by the xz check must all end in the same
    // sentinel.
    EXPECT_TRUE(core::Is(got.err, ErrCorrupted)) << got.err.Message();
    EXPECT_TRUE(got.err.Message().starts_with(row.message)) << got.err.Message();
    EXPECT_FALSE(fs::exists(out_ + "/r"));
  }
  // The decoder's own refusal, not damage.
  Outcome window = Extract("window.zst", "zst");
  ASSERT_TRUE(window.err);
  // MapStreamError turns only bad data and early ends into ErrCorrupted; a refusal over memory
  // passes through unchanged.
  EXPECT_FALSE(core::Is(window.err, ErrCorrupted));
  EXPECT_NE(window.err.Message().find("zstd: Frame requires too much memory"), std::string::npos)
      << window.err.Message();
}

TEST_F(StreamTest, CompressionBombStopsAtTheRatioFloor) {
  // The content is 17 MiB, 17825792 bytes, just above the 16777216 that the writer allows here, so
  // the limit has to strike within the last mebibyte.
  Sh("head -c 17M /dev/zero | gzip -9 > bomb.gz");
  // Guards the fixture: the limit asserted below belongs to an archive this small.
  ASSERT_LT(fs::file_size(P("bomb.gz")), 64u * 1024);
  fs::remove_all(out_);
  auto writer = Extractor::New(core::Context::Background(), out_,
                               static_cast<int64_t>(fs::file_size(P("bomb.gz"))), {});
  ASSERT_TRUE(writer);
  StreamOutcome got = ExtractStream(**writer, P("bomb.gz"), "gz");
  EXPECT_TRUE(core::Is(got.err, ErrLimit)) << got.err.Message();
  EXPECT_EQ(got.err.Message(), "\"bomb\": archive: extraction limit exceeded: more than 16777216 bytes");
  // The limit holds for what reached the disk, not just for what is reported.
  EXPECT_LE((*writer)->Written(), 16 << 20);
  (*writer)->Cleanup();
  // Cleanup has to remove the output folder along with the partial file.
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(StreamTest, EntryCeilingCountsSkippedEntries) {
  // 100,001 hard links: every one is counted, none creates anything.
  Sh(std::string(kPython) +
     " -c \"import tarfile\n"
     "t=tarfile.open('many.tar.gz','w:gz',compresslevel=1)\n"
     "i=tarfile.TarInfo('l'); i.type=tarfile.LNKTYPE; i.linkname='target'\n"
     "for n in range(100001):\n"
     "  i.name='l%d' % n; t.addfile(i)\n"
     "t.close()\"");
  // No options are given, so the default ceiling of 100000 applies and the last of the 100001
  // links exceeds it.
  Outcome got = Extract("many.tar.gz", "gz");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "archive: extraction limit exceeded: more than 100000 entries");
  // The name is set on failure too, since the tar header was recognised before the entries were
  // read.
  EXPECT_EQ(got.name, "tar.gz");
}

// Rewrites the LZMA2 dictionary property of the first block of the stream that starts at
// stream_start, and the block header's CRC.
void PatchDictionary(std::string& xz, size_t stream_start, unsigned char prop) {
  // An xz stream header takes 12 bytes, and the first block header follows it.
  size_t block = stream_start + 12;
  // The first byte holds the header's size in units of four bytes, less one: a value of 2 means (2
  // + 1) * 4 = 12 bytes, the CRC being the last four.
  size_t size = (static_cast<unsigned char>(xz[block]) + 1) * 4;
  // These bits tell of extra filters and of optional size fields. With all of them clear the
  // filter entry starts at the third byte: the LZMA2 id, a property length of 1, then the
  // dictionary code.
  ASSERT_EQ(xz[block + 1] & 0xC3, 0) << "fixture has block sizes or several filters";
  ASSERT_EQ(xz[block + 2], 0x21);
  ASSERT_EQ(xz[block + 3], 0x01);
  xz[block + 4] = static_cast<char>(prop);
  // The CRC covers the header without its own four bytes and is stored lowest byte first. Left
  // stale, it would make the header itself damaged, and the dictionary code would no longer be
  // what is tested.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(xz.data() + block), size - 4);
  for (int i = 0; i < 4; ++i) xz[block + size - 4 + i] = static_cast<char>(crc >> (8 * i));
}

TEST_F(StreamTest, XZDictionaryCheck) {
  // With -T1 xz leaves the block sizes out of the header, as PatchDictionary requires. The zeros
  // after each stream are stream padding, which must come in multiples of four bytes; here 4 and
  // then 8.
  Sh("printf first | xz -T1 > a.xz && printf second | xz -T1 > b.xz && "
     "cat a.xz > two.xz && head -c 4 /dev/zero >> two.xz && cat b.xz >> two.xz && "
     "head -c 8 /dev/zero >> two.xz");
  Outcome two = Extract("two.xz", "xz");
  ASSERT_FALSE(two.err) << two.err.Message();
  EXPECT_EQ(ReadFile(out_ + "/two"), "firstsecond");

  std::string original = ReadFile(P("two.xz"));
  // The second stream starts after the first one and its 4 bytes of padding.
  size_t second_stream = fs::file_size(P("a.xz")) + 4;
  struct Row {
    const char* name;
    size_t stream;
    unsigned char prop;
    const char* message;  // empty: accepted
  };
  // A code c below 40 means (2 | (c & 1)) << (c / 2 + 11) bytes: 36 gives 2 << 29, exactly 1 GiB
  // and still accepted, and 37 gives 3 << 29, 1536 MiB. Code 40 stands for 4 GiB less one byte,
  // shown as 4095 MiB after rounding down, and 41 is outside the format. The patch in the second
  // stream shows that the check does not stop after the first.
  const Row rows[] = {
      {.name = "1536 MiB", .stream = 0, .prop = 37,
       .message = "archive: unsupported archive feature: the xz stream needs a 1536 MiB "
                  "dictionary (at most 1024 MiB)"},
      {.name = "exactly 1 GiB", .stream = 0, .prop = 36, .message = ""},
      {.name = "code 40", .stream = 0, .prop = 40,
       .message = "archive: unsupported archive feature: the xz stream needs a 4095 MiB "
                  "dictionary (at most 1024 MiB)"},
      {.name = "in the second stream", .stream = second_stream, .prop = 37,
       .message = "archive: unsupported archive feature: the xz stream needs a 1536 MiB "
                  "dictionary (at most 1024 MiB)"},
      {.name = "invalid code", .stream = 0, .prop = 41,
       .message = "archive: corrupted archive: xz block header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string patched = original;
    PatchDictionary(patched, row.stream, row.prop);
    WriteFile(P("patched.xz"), patched);
    platform::UniqueFd fd(::open(P("patched.xz").c_str(), O_RDONLY));
    auto done =
        CheckXZDictionaries(fd.Get(), static_cast<int64_t>(patched.size()), kXZDictionaryLimit);
    core::Error err = done ? core::Error() : done.error();
    EXPECT_EQ(err.Message(), row.message);
    // Leaves out the accepted row, and the invalid code, which counts as corruption rather than as
    // an unsupported size.
    if (row.message[0] != '\0' && row.prop != 41) {
      EXPECT_TRUE(core::Is(err, ErrUnsupported));
      // Refused before any decoder starts: nothing is created.
      Outcome got = Extract("patched.xz", "xz");
      EXPECT_EQ(got.err.Message(), row.message);
      EXPECT_EQ(ListDir(out_), std::vector<std::string>{});
    }
  }
}

// Calls the check directly, so each message names the structure that failed without a decoder
// taking part.
TEST_F(StreamTest, XZStructureErrors) {
  Sh("printf data | xz -T1 > ok.xz");
  std::string xz = ReadFile(P("ok.xz"));
  struct Row {
    const char* name;
    std::string content;
    const char* message;
  };
  std::string bad_magic = xz;
  bad_magic[0] = 'X';
  std::string bad_footer = xz;
  // The footer ends in the magic "YZ", so changing the last byte breaks it.
  bad_footer[bad_footer.size() - 1] = 'Q';
  std::string bad_index = xz;
  // The backward size: an index of 4 bytes, below the minimum.
  bad_index.replace(bad_index.size() - 8, 4, std::string(4, '\0'));
  // Three zeros are no valid stream padding, so the file does not end at a footer, and that is
  // what gets reported.
  std::string odd_padding = xz + std::string(3, '\0');
  // The 20 bytes of the last row cannot hold even a stream header and a footer, which take 12
  // bytes each.
  const Row rows[] = {
      {"stream header", bad_magic, "archive: corrupted archive: xz stream header"},
      {"footer magic", bad_footer, "archive: corrupted archive: xz stream footer"},
      {"index size", bad_index, "archive: corrupted archive: xz index"},
      {"padding not a multiple of 4", odd_padding, "archive: corrupted archive: xz stream footer"},
      {"too short", xz.substr(0, 20), "archive: corrupted archive: xz stream footer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(P("bad.xz"), row.content);
    platform::UniqueFd fd(::open(P("bad.xz").c_str(), O_RDONLY));
    auto done =
        CheckXZDictionaries(fd.Get(), static_cast<int64_t>(row.content.size()), kXZDictionaryLimit);
    core::Error err = done ? core::Error() : done.error();
    EXPECT_TRUE(core::Is(err, ErrCorrupted));
    EXPECT_EQ(err.Message(), row.message);
  }
}

}  // namespace
}  // namespace dovrik::archive::internal
