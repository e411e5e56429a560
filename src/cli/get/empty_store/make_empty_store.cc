// Build-time maker of the empty store image (see empty_store.h): opens and closes a store at a new
// path in a temporary folder and writes the file it left, deflated, as the C++ source named by
// its argument. Exit status 1, with the reason on standard error, when any step fails.
#include <zlib.h>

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

  uLongf packed_size = compressBound(file.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(file.data()), file.size(), 9) != Z_OK) {
    return Fail("cannot deflate the image");
  }
  packed.resize(packed_size);

  std::string out =
      "// Made by make_empty_store at build time: the file of a new store, deflated.\n"
      "#include \"cli/get/empty_store/empty_store.h\"\n\n"
      "namespace dovrik::get {\nnamespace {\n\nconstexpr unsigned char kDeflated[] = {";
  for (size_t i = 0; i < packed.size(); ++i) {
    out += fmt::format("{}{}", i % 16 == 0 ? "\n    " : " ",
                       static_cast<unsigned>(static_cast<unsigned char>(packed[i])));
    out += ',';
  }
  out += fmt::format(
      "\n}};\n\n}}  // namespace\n\nconst EmptyStoreImage& EmptyStore() {{\n"
      "  static const EmptyStoreImage image{{\n"
      "      std::string_view(reinterpret_cast<const char*>(kDeflated), sizeof kDeflated), {}}};\n"
      "  return image;\n}}\n\n}}  // namespace dovrik::get\n",
      file.size());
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
