/*
 * Pins the type table and what is derived from it. The first test checks rules that hold for every
 * row, the second compares chosen rows field by field, and the third probes the extension sets for
 * members and non-members. Expected values are written out in full, so a change to the table has
 * to be repeated here.
 */
#include "organize/file_type.h"

#include <gtest/gtest.h>

namespace dovrik::organize {
namespace {

using Exts = std::vector<std::string>;

TEST(FileTypes, TableShape) {
  const auto& types = FileTypes();
  ASSERT_EQ(types.size(), 76u);
  std::set<std::string> names;
  for (const FileType& t : types) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(names.insert(t.name).second) << "duplicate name";
    // Compares addresses, not contents: the name index must lead to the table's own element.
    EXPECT_EQ(TypeByName(t.name), &t);
    if (!t.ext.empty()) {
      ASSERT_FALSE(t.exts.empty());
      // Asks only for presence, not for first place, because a shared group keeps its own order:
      // tiff comes second in its list.
      EXPECT_NE(std::find(t.exts.begin(), t.exts.end(), t.ext), t.exts.end());
    }
  }
  EXPECT_EQ(TypeByName("nope"), nullptr);
  std::vector<std::string> without_ext;
  for (const FileType& t : types) {
    if (t.ext.empty()) without_ext.push_back(t.name);
  }
  // Vector equality fixes the order as well, so moving one of these rows within the table also
  // shows up here.
  EXPECT_EQ(without_ext, (Exts{"elf", "macho", "script", "cfb", "text"}));
}

TEST(FileTypes, Entries) {
  struct Row {
    const char* name;
    std::string ext;
    Exts exts;  // empty: not checked
    bool executable;
    bool text;
  };
  const std::vector<Row> rows = {
      // The canonical extension goes first only when the list lacks it.
      {"jpeg", "jpg", {"jpg", "jpeg", "jpe", "jfif", "pjpeg", "pjp"}, false, false},
      {"docm", "docm", {"docm", "docx", "dotm", "zip"}, false, false},
      {"apk", "apk", {"apk", "aab", "xapk", "jar", "zip"}, true, false},
      {"gzip", "gz", {"gz", "tgz", "gzip", "svgz", "emz", "z"}, false, false},
      {"class", "class", {"class"}, true, false},
      {"elf",
       "",
       {"so", "elf", "run", "appimage", "o", "ko", "out", "axf", "prx", "mod"},
       true,
       false},
      {"script",
       "",
       {"sh", "bash", "zsh", "ksh", "csh", "fish", "py", "pl", "rb", "php", "js", "command", "run"},
       true,
       true},
      // A group is taken unchanged, in its order.
      {"dll",
       "dll",
       {"exe", "dll", "com", "scr", "cpl", "efi", "sys", "ocx", "drv", "mui", "ax", "msstyles",
        "xll", "pyd", "node"},
       true,
       false},
      {"tiff",
       "tiff",
       {"tif", "tiff", "dng", "nef", "cr2", "arw", "orf", "rw2", "pef", "srw", "erf", "kdc", "nrw",
        "sr2", "srf", "3fr", "mos", "mrw"},
       false,
       false},
      {"webm", "webm", {"mkv", "mka", "mks", "mk3d", "webm", "weba"}, false, false},
      {"text",
       "",
       {"txt",  "text", "csv",  "tsv", "md",  "markdown", "log", "ini", "cfg", "conf",
        "yaml", "yml",  "toml", "rst", "srt", "vtt",      "nfo", "rtf", "tex", "diz"},
       false,
       true},
      {"mpegts", "ts", {"ts", "m2ts", "mts", "m2t", "tsa", "tsv"}, false, false},
      {"ps", "ps", {"ps", "eps", "epsf", "epsi", "ai"}, false, true},
      {"msi", "msi", {"msi", "msp", "mst", "msm"}, true, false},
      {"dmg", "dmg", {"dmg", "img", "smi", "sparseimage"}, true, false},
      {"midi", "mid", {"mid", "midi", "kar", "rmi"}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FileType* t = TypeByName(row.name);
    // Ends the test here on an unknown name, before the pointer is used below.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ext, row.ext);
    EXPECT_EQ(t->exts, row.exts);
    EXPECT_EQ(t->executable, row.executable);
    EXPECT_EQ(t->text, row.text);
  }
  // Long groups are checked by size only. zip and mp4 are already in their groups and cfb has no
  // extension, so nothing is added and each size is that of the group itself.
  EXPECT_EQ(TypeByName("zip")->exts.size(), 63u);
  EXPECT_EQ(TypeByName("mp4")->exts.size(), 26u);
  EXPECT_EQ(TypeByName("cfb")->exts.size(), 24u);
}

TEST(FileTypes, DerivedSets) {
  const auto& known = KnownExts();
  // The words come from different sources: xmind, mpd4, sldprt and diz close their groups,
  // crdownload is a temporary extension and aspx a page extension.
  for (const char* ext : {"exe", "xmind", "mpd4", "sldprt", "diz", "crdownload", "partial", "dl",
                          "aspx", "action", "cfm", "php5", "svg", "json", "weba"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(known.contains(ext));
  }
  // Neutral extensions are not known ones, and matching is exact: neither upper case nor a
  // trailing dot is folded away.
  for (const char* ext : {"bin", "dat", "exe.", "EXE", "foo"}) {
    SCOPED_TRACE(ext);
    EXPECT_FALSE(known.contains(ext));
  }
  const auto& non_text = NonTextExts();
  // Shared with text formats, or neutral.
  for (const char* ext :
       {"ts",   "ai", "js",  "php", "py",   "pl",  "rb",  "sh",   "command", "run",
        "svgz", "z",  "bin", "dat", "data", "raw", "txt", "html", "json",    "eps"}) {
    SCOPED_TRACE(ext);
    EXPECT_FALSE(non_text.contains(ext));
  }
  // Exclusion works by word, not by type: m2ts stays although ts of the same type is out, and gz
  // stays although z is out.
  for (const char* ext : {"exe", "so", "mp4", "docx", "m2ts", "tsv", "db", "gz", "img"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(non_text.contains(ext));
  }
}

}  // namespace
}  // namespace dovrik::organize
