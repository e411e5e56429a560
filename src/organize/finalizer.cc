// The organize namer and finalizer. Before the payload is placed, a name that does not fit the
// file (download.php holding a PDF, a missing or contradicting extension) gets a better one, and a
// templated name is produced again from the corrected name, or a rule's from the downloader's: the
// engine then places the file once, under that name. After the placement a download whose content
// already exists is marked. Nothing here fails a download: problems are logged and the file keeps
// its name.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/url.h"
#include "feature/stage_orders.h"
#include "organize/file_type.h"
#include "organize/internal/finalizers.h"
#include "organize/internal/folders.h"
#include "organize/internal/names.h"
#include "organize/internal/templates.h"
#include "organize/service.h"
#include "organize/sniff.h"
#include "protocol/httpdl/names.h"
#include "security/inspect.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

// Bounds the rows of other tasks that Dedupe looks at, so a hash shared by very many downloads
// cannot make one finalize slow.
constexpr size_t kMaxDuplicateIds = 20;

// The order is a preference: AddCandidates asks for these keys from left to right and BetterName
// takes the first value that passes, so "filename" is tried before "title".
constexpr std::array<std::string_view, 8> kNameParams = {
    "filename", "file", "name", "fn", "f", "attachment", "download", "title"};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& table, std::string_view word) {
  // The match is case-sensitive, which is why BetterName and FlagValue lower-case the word first.
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool IsTemporaryExt(std::string_view ext) { return Listed(kTemporaryExts, ext); }

// A server-page extension says nothing unless the content really is an HTML page.
bool IsPageExtFor(std::string_view ext, const FileType* type) {
  // A null type counts as "not HTML": without proof from the content, a page extension still tells
  // nothing about the file.
  return Listed(kPageExts, ext) && (type == nullptr || type->name != "html");
}

// A missing key and an empty value look the same here; code that must tell them apart asks
// task.meta.contains instead.
std::string MetaOf(const core::Task& task, const std::string& key) {
  auto it = task.meta.find(key);
  return it == task.meta.end() ? std::string() : it->second;
}

// The name candidates of one link: its file name, then the query values that may name a file.
void AddCandidates(std::string_view raw, std::vector<std::string>& out) {
  if (core::TrimSpace(raw).empty()) return;
  auto url = core::ParseURL(core::TrimSpace(raw));
  if (!url) return;
  out.push_back(httpdl::FilenameFromURL(&*url));
  const core::QueryValues query = url->Query();
  for (std::string_view param : kNameParams) {
    std::string value(core::TrimSpace(query.Get(param)));
    // Skips switches such as download=1 or file=true, which share their key with real names.
    if (value.empty() || FlagValue(value)) continue;
    // Both path styles are reduced to the last part: "docs\a.pdf\" becomes "docs/a.pdf/", loses
    // its trailing slash and yields "a.pdf". Without any slash, find_last_of gives npos, and npos
    // + 1 wraps to 0, so the whole value is kept. A value of slashes alone ends up empty and
    // BetterName skips it.
    std::replace(value.begin(), value.end(), '\\', '/');
    while (!value.empty() && value.back() == '/') value.pop_back();
    out.push_back(value.substr(value.find_last_of('/') + 1));
  }
}

// Hooks the naming code into the engine's finalize step, after placement. It holds the Service by
// shared_ptr, so the Service lives at least as long as this object.
class OrganizeFinalizer final : public core::Finalizer {
 public:
  explicit OrganizeFinalizer(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  std::string Name() const override { return "organize"; }
  int Order() const override { return feature::kOrganizeFinalizerOrder; }
  core::Result<void> Finalize(const core::Context& ctx, core::Task& task,
                              core::FinalizeContext& fc) override {
    return svc_->Names().FinalizeNames(ctx, task, fc);
  }

 private:
  std::shared_ptr<Service> svc_;
};

// The counterpart for the step before placement. It holds no state of its own, and an empty choice
// from ChooseName passes through and means "keep the name".
class OrganizeNamer final : public core::Namer {
 public:
  explicit OrganizeNamer(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  core::NameChoice Choose(const core::Context&, core::Task& task, const std::string& file,
                          const std::shared_ptr<core::Reporter>& report) override {
    return svc_->Names().ChooseName(task, file, report);
  }

 private:
  std::shared_ptr<Service> svc_;
};

}  // namespace

void Warn(core::Task& task, core::Reporter* report, std::string_view code) {
  // A code is stored and reported once per task, so a step that runs again does not repeat its
  // warning. The report may be null; the task still gets the code.
  if (std::find(task.warnings.begin(), task.warnings.end(), code) != task.warnings.end()) return;
  task.warnings.emplace_back(code);
  if (report != nullptr) report->Warn(code);
}

void Warn(core::Task& task, core::FinalizeContext& fc, std::string_view code) {
  Warn(task, fc.report.get(), code);
}

// Decides whether an extension may stay on content of this type. Text is judged by exclusion,
// since nearly any extension can hold text. For other types an extension fails only if it is known
// and not one of the type's own: on a PDF, an extension missing from KnownExts is left alone,
// while a known image extension is a contradiction.
bool Fits(std::string_view ext, const FileType& type) {
  if (Listed(kNeutralExts, ext)) return true;
  if (type.text) return !NonTextExts().contains(ext);
  return std::find(type.exts.begin(), type.exts.end(), ext) != type.exts.end() ||
         !KnownExts().contains(ext);
}

// True for on/off words in any letter case and for digits alone, so "TRUE" and "1" are flags,
// while "1080p" is not. Empty text is not a flag.
bool FlagValue(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kFlags = {"y",   "n",   "no",   "on",
                                                             "off", "yes", "true", "false"};
  if (Listed(kFlags, core::AsciiLower(text))) return true;
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the first link-derived name that beats the current one, or an empty string to keep it.
// The final URL is tried before the task's own URL. The result may still lack an extension or
// carry a contradicting one; ChooseName corrects that afterwards.
std::string BetterName(const core::Task& task, const FileType* type, std::string_view name,
                       int64_t max_length) {
  const int max = static_cast<int>(max_length);
  const NameParts parts = SplitExt(name);
  const std::string ext = core::AsciiLower(parts.ext);
  // A bad name can be replaced by any usable candidate; for any other name the candidate must
  // bring a fitting extension, as checked below.
  const bool bad = IsGenericBase(parts.base) || IsTemporaryExt(ext) || IsPageExtFor(ext, type);
  // The current extension, if it is worth carrying over to a candidate that has none. With an
  // unknown type it cannot be disproved, so it is kept.
  std::string kept;
  if (!ext.empty() && !IsTemporaryExt(ext) && !IsPageExtFor(ext, type) &&
      (type == nullptr || Fits(LastExt(name), *type))) {
    kept = parts.ext;
  }

  std::vector<std::string> candidates;
  AddCandidates(MetaOf(task, core::meta::kFinalUrl), candidates);
  AddCandidates(task.url, candidates);
  for (const std::string& raw : candidates) {
    std::string_view trimmed = core::TrimSpace(raw);
    if (trimmed.empty()) continue;
    // Cleaned before the tests, so that the checks and the comparison with the current name see
    // the name that would really be used.
    std::string candidate = security::SanitizeFilename(trimmed, max);
    NameParts cand = SplitExt(candidate);
    if (core::TrimSpace(cand.base).empty() || IsGenericBase(cand.base)) continue;
    if (core::EqualFoldAscii(candidate, name)) continue;
    std::string cext = core::AsciiLower(cand.ext);
    // Only the misleading extension is dropped, not the candidate: "report.php" on a PDF goes on
    // as "report".
    if (IsTemporaryExt(cext) || IsPageExtFor(cext, type)) {
      candidate = cand.base;
      cext.clear();
    }
    if (!bad && (cext.empty() || type == nullptr || !Fits(LastExt(candidate), *type))) continue;
    if (!cext.empty() || kept.empty()) return candidate;
    // Cleaned again, because the added extension can push the name past the length limit.
    return security::SanitizeFilename(candidate + "." + kept, max);
  }
  return {};
}

// shared_from_this needs a Service that is already owned by a shared_ptr; on a plain object it
// throws.
std::vector<std::shared_ptr<core::Finalizer>> Service::Finalizers() {
  return {std::make_shared<OrganizeFinalizer>(shared_from_this()), SecurityFinalizer()};
}

std::shared_ptr<core::Namer> Service::Namer() {
  return std::make_shared<OrganizeNamer>(shared_from_this());
}

// Only a cancelled context makes this fail. Dedupe returns nothing and logs its own problems, and
// a task without a hash skips it.
core::Result<void> Naming::FinalizeNames(const core::Context& ctx, core::Task& task,
                                         core::FinalizeContext& fc) {
  const std::shared_ptr<const core::Settings> s = s_.settings();
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  if (s->organize.hash_dedupe && !task.sha256.empty()) Dedupe(ctx, task, fc);
  return {};
}

std::string Naming::ContentTypeExt(std::string_view mime_type) const {
  std::string ext = httpdl::ExtensionForType(mime_type);
  if (ext.starts_with('.')) ext.erase(0, 1);
  if (ext.empty()) return {};
  // The extension is tried on a made-up file name, and one that the inspection flags as executable
  // is refused: a server's header alone must not turn a payload into a program.
  auto inspected = security::Inspect("", "file." + ext, "");
  const auto& w = inspected.warnings;
  if (std::find(w.begin(), w.end(), security::kWarnExecutable) != w.end()) return {};
  return ext;
}

// Renders the stored template with the time and counter saved in the task's meta, so that a second
// rendering gives the same stamp and number as the first and only the name part changes.
std::string Naming::ReapplyTemplate(const core::Task& task, const std::string& name,
                                    const core::Settings& s) const {
  TemplateValues values{.name = name,
                        .domain = RegistrableDomain(task.url),
                        .category = CategoryName(s.organize.categories, task.category),
                        .id = task.id};
  if (auto at = core::ParseRFC3339Offset(MetaOf(task, "organize.templateTime"))) {
    values.time = *at;
  } else {
    values.time = s_.zone.At(s_.clock->Now());
  }
  const std::string counter = MetaOf(task, "organize.counter");
  // On empty or non-numeric text from_chars leaves values.counter untouched, so its default stays
  // in force.
  std::from_chars(counter.data(), counter.data() + counter.size(), values.counter);
  return ApplyTemplate(MetaOf(task, "organize.template"), s.security.max_filename_length, values);
}

// Works in a fixed order: find the starting name, replace a generic one, correct the extension,
// then run the template or rule on the result. Both need the corrected name or the downloader's,
// so they come last. An empty choice keeps the present name.
core::NameChoice Naming::ChooseName(core::Task& task, const std::string& file,
                                   const std::shared_ptr<core::Reporter>& report) {
  if (task.kind == core::Kind::kTorrent) return {};
  struct stat st;
  // lstat does not follow links, so a symbolic link, a folder or a vanished file is left with its
  // name.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::shared_ptr<const core::Settings> settings = s_.settings();
  const core::Settings& s = *settings;
  // The name the payload would be placed under: the downloader's.
  const std::string current = task.name.empty() ? BaseName(file) : task.name;
  const std::string name_source = MetaOf(task, core::meta::kNameSource);
  const bool locked = task.meta.contains(core::meta::kNameLocked);
  const bool templated =
      !locked && !MetaOf(task, "organize.template").empty() && name_source == "organize";
  std::string start = current;
  // If the present name is the template's own output, start from the name that went into it. A
  // template that puts "7-" in front made "7-a.pdf" from "a.pdf"; feeding it the output would give
  // "7-7-a.pdf". A name changed since then no longer matches and is used as it stands.
  if (templated && current == MetaOf(task, "organize.templated") &&
      task.meta.contains("organize.templateSource")) {
    start = MetaOf(task, "organize.templateSource");
  }
  // Protection stops the corrections of name and extension, but a mismatch is still reported as a
  // warning.
  const bool protect = locked || name_source == "user" || name_source.starts_with("rule:") ||
                       !s.organize.fix_incoherent_names;

  // Stays null when the payload cannot be read; then no mismatch can be claimed, and only the
  // content type can supply an extension.
  const FileType* type = nullptr;
  if (auto sniffed = SniffFile(file)) {
    type = *sniffed;
  } else {
    s_.log.Warn("organize: cannot inspect the payload",
                {core::Attr("task", task.id), core::Attr("error", sniffed.error().Message())});
  }
  std::string name = start;
  if (!protect && IsGenericName(name, type)) {
    if (std::string better = BetterName(task, type, name, s.security.max_filename_length);
        !better.empty()) {
      name = std::move(better);
    }
  }
  const std::string ext = LastExt(name);
  const bool mismatch = type != nullptr && !ext.empty() && !Fits(ext, *type);
  // A program keeps whatever extension it came with: naming it .exe would make it one click away.
  const bool renamable = type != nullptr && !type->executable && !type->ext.empty();
  if (mismatch) {
    if (!protect && renamable) {
      // "photo.png" with PDF content becomes "photo.pdf".
      name = SplitExt(name).base + "." + type->ext;
    } else {
      Warn(task, report.get(), security::kWarnTypeMismatch);
    }
  } else if (ext.empty() && !protect && !IsVolumeName(name)) {
    if (renamable) {
      name += "." + type->ext;
    } else if (type == nullptr) {
      // Reached only for unknown content. A recognised program without an extension gets none, not
      // even from the header.
      if (std::string cte = ContentTypeExt(MetaOf(task, core::meta::kContentType)); !cte.empty()) {
        name += "." + cte;
      }
    }
  }
  const int max_length = static_cast<int>(s.security.max_filename_length);
  // Compared with start, not with current, so undoing a template for the new rendering does not
  // count as a fix. A template leaves kFixed in place; a rule replaces any reason.
  core::NameChoice choice{.reason = name != start ? core::NameReason::kFixed
                                                  : core::NameReason::kDownloader};
  std::string final_name = name;
  if (templated) {
    if (std::string again = ReapplyTemplate(task, name, s); !again.empty()) {
      final_name = again;
      if (choice.reason == core::NameReason::kDownloader) choice.reason = core::NameReason::kTemplate;
    }
  } else if (!locked && name_source.starts_with("rule:") && s_.rule_name) {
    // A name the user gave since the rule named the task is theirs.
    if (std::string ruled = s_.rule_name(task, current, report.get()); !ruled.empty()) {
      final_name = std::move(ruled);
      choice.reason = core::NameReason::kRule;
    }
  }
  final_name = security::SanitizeFilename(final_name, max_length);
  // Returns before the meta is written, so an unchanged name leaves no "name_fixed" warning and no
  // originalName.
  if (final_name == current) return {};
  if (name != start) {
    task.meta["originalName"] = start;
    Warn(task, report.get(), "name_fixed");
  }
  // Stores output and input as a pair for the check near the top of this method; a later call then
  // starts from the input again.
  if (templated) {
    task.meta["organize.templated"] = final_name;
    task.meta["organize.templateSource"] = name;
  }
  choice.name = std::move(final_name);
  return choice;
}

// Marks the task as a copy and does nothing to either file. In the callback, true goes on to the
// next row and false ends the walk.
void Naming::Dedupe(const core::Context& ctx, core::Task& task, core::FinalizeContext& fc) {
  const auto failed = [&](const core::Error& err) {
    s_.log.Warn("organize: duplicate lookup failed",
                {core::Attr("task", task.id), core::Attr("error", err.Message())});
  };
  // The task itself may be among them: one more than kept. The walk ends at the first copy.
  size_t seen = 0;
  std::string copy_of;
  auto walked = s_.store->Tasks().WalkTaskFilesBySHA256(
      ctx, task.sha256, static_cast<int64_t>(kMaxDuplicateIds) + 1,
      [&](const store::TaskFile& other) {
        if (other.id == task.id) return true;
        // Skipped rows count too. With a limit of 21 rows, 20 others and the task itself fit; if
        // the task is not among them, the 21st other ends the walk unexamined.
        if (++seen > kMaxDuplicateIds) return false;
        if (!other.completed || other.path.empty() || !Exists(other.path)) return true;
        // Another record pointing at this very file is not a second copy.
        if (!task.path.empty() && SamePath(other.path, task.path)) return true;
        copy_of = other.id;
        return false;
      });
  if (!walked) return failed(walked.error());
  if (copy_of.empty()) return;
  task.meta["duplicateOf"] = copy_of;
  Warn(task, fc, "duplicate_hash");
}

}  // namespace dovrik::organize
