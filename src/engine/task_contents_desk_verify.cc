// Verifying a completed task's files against what it recorded, without changing the task.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url_password.h"
#include "engine/internal/task_contents_desk.h"
#include "engine/internal/task_entries.h"
#include "integrity/algo.h"
#include "integrity/file_digest.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr std::string_view kSHA256 = "sha256";

// Joins with "; " between entries, so two problems read as "a; b" and an empty list gives an empty
// string.
std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

core::Result<core::VerifyResult> internal::TaskContentsDesk::VerifyTask(const core::Context& ctx,
                                                                        const core::TaskID& id) {
  auto task = entries_.GetTask(id);
  if (!task) return core::Fail(task.error());
  // The checks below read the result of GetTask, and this method holds no table lock during the
  // slow disk work.
  const core::Task& t = *task;
  if (t.status != core::Status::kCompleted) {
    return core::Fail(
        core::Annotate(core::ErrInvalidState, "only completed tasks can be verified"));
  }
  core::VerifyResult res;
  res.expected = t.options.checksum;
  std::vector<std::string> paths = t.files;
  if (paths.empty() && !t.path.empty()) paths.push_back(t.path);
  if (paths.empty()) {
    // A task with no recorded output is a normal result with a message, not an error; ok and
    // size_ok keep their defaults.
    res.message = "no output file recorded";
    return res;
  }
  // Only the first path is ever digested, and only when it is a regular file. The other files
  // count through their presence and size.
  bool first_regular = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    if (::lstat(paths[i].c_str(), &st) != 0) {
      res.missing.push_back(paths[i]);
      continue;
    }
    // Links and special entries are not outputs whose bytes a size or digest can speak for.
    if (!S_ISREG(st.st_mode)) continue;
    res.size += static_cast<int64_t>(st.st_size);
    if (i == 0) first_regular = true;
  }
  // A negative task size means the size is unknown and any total passes. Otherwise the sum must
  // match: files of 100 and 50 bytes need a task size of 150.
  res.size_ok = res.missing.empty() && (t.size < 0 || t.size == res.size);
  // With a file missing, the digests are skipped and the message gives just the count; the paths
  // are in res.missing.
  if (!res.missing.empty()) {
    res.message = fmt::format("{} file(s) missing", res.missing.size());
    return res;
  }

  std::vector<std::string> problems;
  // A wrong size does not end the check, so the final message can name both a size and a digest
  // problem.
  if (!res.size_ok) {
    problems.push_back(fmt::format("size {} differs from the expected {}", res.size, t.size));
  }
  bool digest_ok = true;
  if (first_regular) {
    std::vector<std::string> algos{std::string(kSHA256)};
    // SHA-256 is computed in any case, and another algorithm joins it only when the expected
    // checksum uses one. An expected "md5" gives the list sha256, md5, and both come from one
    // FileDigests call.
    if (res.expected && res.expected->algo != kSHA256) algos.push_back(res.expected->algo);
    auto digests = integrity::FileDigests(ctx, paths[0], algos);
    if (!digests) return core::Fail(digests.error());
    auto digest = [&](const std::string& algo) {
      auto it = digests->find(algo);
      return it != digests->end() ? it->second : std::string();
    };
    for (const auto& a : algos)
      res.checked.push_back(core::Checksum{.algo = a, .value = digest(a)});
    // The digest recorded at completion and the checksum expected by the user are compared
    // separately, so either one can fail alone. A task without a recorded SHA-256 skips this
    // comparison.
    if (!t.sha256.empty() && !integrity::Equal(kSHA256, t.sha256, digest(std::string(kSHA256)))) {
      digest_ok = false;
      problems.push_back("SHA-256 differs from the one recorded at completion");
    }
    if (res.expected &&
        !integrity::Equal(res.expected->algo, res.expected->value, digest(res.expected->algo))) {
      digest_ok = false;
      problems.push_back(res.expected->algo + " differs from the expected checksum");
    }
  }
  res.ok = res.size_ok && digest_ok;
  res.message = problems.empty() ? "ok" : JoinProblems(problems);
  return res;
}

}  // namespace dovrik::engine
