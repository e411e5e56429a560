/*
 * Turns a compact table of rows into the list of content types, then derives a name index and two
 * extension sets from it. Each result is a function-local static built on first call, and the
 * later ones pull in the table through FileTypes. The index holds pointers into the table, which
 * stay valid because the vector is never changed after it is built. The extension groups are
 * initialized at program start, so a static initializer in another source file must not be the
 * first caller.
 */
#include "organize/file_type.h"

#include <algorithm>
#include <map>

namespace dovrik::organize {

namespace {

using Words = std::vector<std::string_view>;

// Extension groups shared by several types, each in its fixed order.
const Words kPE = {"exe", "dll", "com", "scr",      "cpl", "efi", "sys", "ocx",
                   "drv", "mui", "ax",  "msstyles", "xll", "pyd", "node"};
// Many document, package and archive formats are zip containers, so content recognized only as zip
// does not contradict any of these names. The tests pin the count at 63.
const Words kZip = {
    "zip",        "zipx", "docx",   "docm",  "dotx", "dotm", "xlsx",   "xlsm",       "xltx",
    "xltm",       "xlam", "pptx",   "pptm",  "ppsx", "ppsm", "potx",   "potm",       "odt",
    "ods",        "odp",  "odg",    "odf",   "odb",  "ott",  "ots",    "otp",        "epub",
    "jar",        "war",  "ear",    "apk",   "aab",  "xapk", "aar",    "xpi",        "crx",
    "cbz",        "kmz",  "whl",    "nupkg", "vsix", "ipa",  "appx",   "appxbundle", "msix",
    "msixbundle", "3mf",  "sketch", "xps",   "oxps", "key",  "pages",  "numbers",    "usdz",
    "pkpass",     "mxl",  "ora",    "kra",   "sb3",  "love", "mcpack", "egg",        "xmind"};
const Words kRawImage = {"tif", "tiff", "dng", "nef", "cr2", "arw", "orf", "rw2", "pef",
                         "srw", "erf",  "kdc", "nrw", "sr2", "srf", "3fr", "mos", "mrw"};
// Video, audio and still images share this container, so each type that uses the group accepts the
// extensions of the others: an mp4 named m4a is no mismatch.
const Words kISOMedia = {"mp4",  "m4v",  "m4a",  "m4b",  "m4p",  "m4r",  "mov",  "qt",   "3gp",
                         "3g2",  "f4v",  "f4a",  "f4p",  "f4b",  "heic", "heif", "avif", "mj2",
                         "mp4v", "ismv", "isma", "cmfv", "cmfa", "cr3",  "dash", "mpd4"};
const Words kMatroska = {"mkv", "mka", "mks", "mk3d", "webm", "weba"};
const Words kOgg = {"ogg", "oga", "ogv", "ogx", "opus", "spx", "ogm"};
// Taken whole by the cfb row, for compound files of no closer type. The doc, xls, ppt and msi rows
// list narrower sets of their own.
const Words kCompound = {"doc", "dot", "wiz", "xls", "xlt", "xla", "xlw",    "ppt",
                         "pps", "pot", "msi", "msp", "mst", "msm", "msg",    "vsd",
                         "vss", "pub", "mpp", "wps", "db",  "suo", "sldprt", "ole"};
const Words kText = {"txt",  "text", "csv",  "tsv", "md",  "markdown", "log", "ini", "cfg", "conf",
                     "yaml", "yml",  "toml", "rst", "srt", "vtt",      "nfo", "rtf", "tex", "diz"};

// Extensions of non-text types that also name text formats.
const Words kAmbiguousExts = {"ts", "ai", "js",      "php", "py",   "pl",
                              "rb", "sh", "command", "run", "svgz", "z"};

// Rows are filled by position, so the order of the fields matters to the whole table. Flags left
// out are false, and a group, when set, is used instead of others.
struct Row {
  std::string_view name;
  std::string_view ext;
  const Words* group = nullptr;  // the Exts unchanged
  Words others;                  // the Exts besides ext, when there is no group
  bool executable = false;
  bool text = false;
};

// Expands the rows into types that own their strings, in table order. For jpeg, others lacks jpg,
// so the result is jpg, jpeg, jpe and so on. For dll, the PE group already holds dll, so the list
// stays as it is and starts with exe.
std::vector<FileType> Build() {
  const Row rows[] = {
      {"exe", "exe", &kPE, {}, true},
      {"dll", "dll", &kPE, {}, true},
      {"elf",
       "",
       nullptr,
       {"so", "elf", "run", "appimage", "o", "ko", "out", "axf", "prx", "mod"},
       true},
      {"macho", "", nullptr, {"dylib", "bundle", "so", "o", "command"}, true},
      {"class", "class", nullptr, {}, true},
      {"script",
       "",
       nullptr,
       {"sh", "bash", "zsh", "ksh", "csh", "fish", "py", "pl", "rb", "php", "js", "command", "run"},
       true,
       true},
      {"msi", "msi", nullptr, {"msp", "mst", "msm"}, true},
      {"deb", "deb", nullptr, {"udeb"}, true},
      {"rpm", "rpm", nullptr, {"srpm"}, true},
      {"dmg", "dmg", nullptr, {"img", "smi", "sparseimage"}, true},
      {"apk", "apk", nullptr, {"aab", "xapk", "jar", "zip"}, true},
      {"jar", "jar", nullptr, {"war", "ear", "zip"}, true},
      {"pdf", "pdf", nullptr, {"ai"}},
      {"zip", "zip", &kZip},
      {"docx", "docx", nullptr, {"docm", "dotx", "dotm", "zip"}},
      {"xlsx", "xlsx", nullptr, {"xlsm", "xltx", "xltm", "xlam", "zip"}},
      {"pptx", "pptx", nullptr, {"pptm", "ppsx", "ppsm", "potx", "potm", "zip"}},
      {"docm", "docm", nullptr, {"docx", "dotm", "zip"}},
      {"xlsm", "xlsm", nullptr, {"xlsx", "xltm", "xlam", "zip"}},
      {"pptm", "pptm", nullptr, {"pptx", "ppsm", "potm", "zip"}},
      {"epub", "epub", nullptr, {"zip"}},
      {"odt", "odt", nullptr, {"ott", "zip"}},
      {"ods", "ods", nullptr, {"ots", "zip"}},
      {"odp", "odp", nullptr, {"otp", "zip"}},
      {"odg", "odg", nullptr, {"otg", "zip"}},
      {"gzip", "gz", nullptr, {"tgz", "gzip", "svgz", "emz", "z"}},
      {"bzip2", "bz2", nullptr, {"tbz2", "tbz", "bz"}},
      {"xz", "xz", nullptr, {"txz"}},
      {"zstd", "zst", nullptr, {"zstd", "tzst"}},
      {"7z", "7z", nullptr, {}},
      {"rar", "rar", nullptr, {"cbr"}},
      {"tar", "tar", nullptr, {"ova", "gem"}},
      {"iso", "iso", nullptr, {"img", "udf", "cdr", "toast"}},
      {"png", "png", nullptr, {"apng"}},
      {"jpeg", "jpg", nullptr, {"jpeg", "jpe", "jfif", "pjpeg", "pjp"}},
      {"gif", "gif", nullptr, {}},
      {"webp", "webp", nullptr, {}},
      {"bmp", "bmp", nullptr, {"dib"}},
      {"tiff", "tiff", &kRawImage},
      {"mp4", "mp4", &kISOMedia},
      {"m4v", "m4v", &kISOMedia},
      {"m4a", "m4a", &kISOMedia},
      {"mov", "mov", &kISOMedia},
      {"3gp", "3gp", &kISOMedia},
      {"3g2", "3g2", &kISOMedia},
      {"heic", "heic", &kISOMedia},
      {"avif", "avif", &kISOMedia},
      {"cr3", "cr3", &kISOMedia},
      {"mkv", "mkv", &kMatroska},
      {"webm", "webm", &kMatroska},
      {"mp3", "mp3", nullptr, {"mp2", "mp1", "mpga"}},
      {"aac", "aac", nullptr, {"adts"}},
      {"flac", "flac", nullptr, {}},
      {"ogg", "ogg", &kOgg},
      {"opus", "opus", &kOgg},
      {"ogv", "ogv", &kOgg},
      {"wav", "wav", nullptr, {"wave"}},
      {"avi", "avi", nullptr, {"divx"}},
      {"aiff", "aiff", nullptr, {"aif", "aifc"}},
      {"midi", "mid", nullptr, {"midi", "kar", "rmi"}},
      {"cfb", "", &kCompound},
      {"doc", "doc", nullptr, {"dot", "wiz"}},
      {"xls", "xls", nullptr, {"xlt", "xla", "xlw"}},
      {"ppt", "ppt", nullptr, {"pps", "pot"}},
      {"mpegts", "ts", nullptr, {"m2ts", "mts", "m2t", "tsa", "tsv"}},
      {"sqlite", "sqlite", nullptr, {"sqlite3", "db", "db3", "sdb", "gpkg", "mbtiles"}},
      {"woff", "woff", nullptr, {}},
      {"woff2", "woff2", nullptr, {}},
      {"otf", "otf", nullptr, {}},
      {"wasm", "wasm", nullptr, {}},
      {"ps", "ps", nullptr, {"eps", "epsf", "epsi", "ai"}, false, true},
      {"html", "html", nullptr, {"htm", "xhtml", "shtml", "mht", "mhtml"}, false, true},
      {"svg", "svg", nullptr, {}, false, true},
      {"xml", "xml", nullptr, {}, false, true},
      {"json", "json", nullptr, {}, false, true},
      {"text", "", &kText, {}, false, true},
  };
  std::vector<FileType> types;
  for (const Row& row : rows) {
    FileType t{.name = std::string(row.name),
               .ext = std::string(row.ext),
               .executable = row.executable,
               .text = row.text};
    const Words& listed = row.group ? *row.group : row.others;
    bool has_ext = std::find(listed.begin(), listed.end(), row.ext) != listed.end();
    // A type without a canonical extension, such as elf, gets no empty entry, and one already
    // listed is not added twice. A group that contains the extension therefore keeps its order,
    // which need not put the canonical one first.
    if (!row.ext.empty() && !has_ext) t.exts.push_back(t.ext);
    t.exts.insert(t.exts.end(), listed.begin(), listed.end());
    types.push_back(std::move(t));
  }
  return types;
}

}  // namespace

// Callers may keep pointers and references to the elements for the life of the program.
const std::vector<FileType>& FileTypes() {
  static const std::vector<FileType> types = Build();
  return types;
}

// The lookup is exact and case-sensitive, so "PDF" finds nothing. The transparent comparator lets
// a string_view be looked up without building a string.
const FileType* TypeByName(std::string_view name) {
  static const auto by_name = [] {
    std::map<std::string, const FileType*, std::less<>> out;
    // Binding by reference matters: the stored address must be that of the table's element, not of
    // a copy.
    for (const FileType& t : FileTypes()) out.emplace(t.name, &t);
    return out;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

// Words that occur in several sources, such as html, which is both a type's and a page extension,
// collapse into one. The neutral extensions are left out, so "bin" counts as unknown.
const std::set<std::string, std::less<>>& KnownExts() {
  static const auto exts = [] {
    std::set<std::string, std::less<>> out;
    for (const FileType& t : FileTypes()) out.insert(t.exts.begin(), t.exts.end());
    for (std::string_view ext : kTemporaryExts) out.emplace(ext);
    for (std::string_view ext : kPageExts) out.emplace(ext);
    return out;
  }();
  return exts;
}

// Collects first and erases afterwards, because an extension can come from several types and must
// be gone whichever one added it. Being listed by a text type does not remove it: tsv belongs to
// both mpegts and text and stays in.
const std::set<std::string, std::less<>>& NonTextExts() {
  static const auto exts = [] {
    std::set<std::string, std::less<>> out;
    for (const FileType& t : FileTypes()) {
      if (!t.text) out.insert(t.exts.begin(), t.exts.end());
    }
    // This takes out ts from mpegts, ai from pdf and z from gzip, for example. Words that were
    // never inserted, such as py, which only the script type lists, are erased without effect.
    for (std::string_view ext : kAmbiguousExts) out.erase(std::string(ext));
    for (std::string_view ext : kNeutralExts) out.erase(std::string(ext));
    return out;
  }();
  return exts;
}

}  // namespace dovrik::organize
