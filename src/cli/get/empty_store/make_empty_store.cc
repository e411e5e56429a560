// Build-time maker of the empty store image (see empty_store.h): opens and closes a store at a new
// path in a temporary folder and writes the file it left, as its runs of bytes that are not zero,
// into the C++ source named by its argument. Exit status 1, with the reason on standard error,
// when any step fails.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "core/context.h"
#include "platform/scoped_temp_dir.h"
#include "store/store.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "make_empty_store: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace dovrik;
  if (argc != 2) return Fail("usage: make_empty_store <output.cc>");
  platform::ScopedTempDir dir("dovrik-empty-store");
  if (dir.Path().empty()) return Fail("cannot make a temporary folder");
  const std::string db = dir.Path() + "/empty.db";
  auto st = store::Store::Open(core::Context::Background(), db);
  if (!st) return Fail(st.error().Message());
  if (auto r = (*st)->Close(); !r) return Fail(r.error().Message());
  // The last connection folded the log into the file: whatever is left beside it would be lost.
  for (const char* suffix : {"-wal", "-journal"}) {
    if (fs::exists(db + suffix)) return Fail(db + suffix + " remained after closing the store");
  }
  std::ifstream in(db, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return Fail("cannot read " + db);

  // Runs of bytes that are not zero, each ended by this many zeros or the end of the file.
  constexpr size_t kGap = 32;
  std::string runs, bytes;
  size_t count = 0, written = 0;
  for (size_t i = 0; i < file.size();) {
    if (file[i] == '\0') {
      ++i;
      continue;
    }
    size_t end = i, zeros = 0;
    for (size_t j = i; j < file.size() && zeros < kGap; ++j) {
      zeros = file[j] == '\0' ? zeros + 1 : 0;
      if (zeros == 0) end = j + 1;
    }
    runs += fmt::format("    {{{}, {}}},\n", i, end - i);
    for (size_t j = i; j < end; ++j) {
      bytes += fmt::format("{}{},", written++ % 16 == 0 ? "\n    " : " ",
                           static_cast<unsigned>(static_cast<unsigned char>(file[j])));
    }
    ++count;
    i = end;
  }
  if (count == 0) return Fail("the store left an empty file");

  const std::string out = fmt::format(
      "// Made by make_empty_store at build time: the file of a new store.\n"
      "#include \"cli/get/empty_store/empty_store.h\"\n\n"
      "namespace dovrik::get {{\nnamespace {{\n\n"
      "constexpr EmptyStoreRun kRuns[] = {{\n{}}};\n\n"
      "constexpr unsigned char kBytes[] = {{{}\n}};\n\n"
      "}}  // namespace\n\nconst EmptyStoreImage& EmptyStore() {{\n"
      "  static const EmptyStoreImage image{{\n"
      "      {}, kRuns, std::string_view(reinterpret_cast<const char*>(kBytes), sizeof kBytes)}};\n"
      "  return image;\n}}\n\n}}  // namespace dovrik::get\n",
      runs, bytes, file.size());
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out;
    if (!f.flush()) return Fail("cannot write " + tmp);
  }
  std::error_code ec;
  fs::rename(tmp, argv[1], ec);
  if (ec) return Fail("cannot write " + std::string(argv[1]) + ": " + ec.message());
  return 0;
}
