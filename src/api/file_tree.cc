#include "api/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace dovrik::api {
namespace {

core::Error OpenError(std::string_view name, int err) {
  return core::Errorf("open {}: {}", name, std::strerror(err));
}

class DirFileTree final : public FileTree {
 public:
  explicit DirFileTree(std::string root) : root_(std::move(root)) {}

  core::Result<TreeFile> Load(std::string_view name, uint64_t max_size) const override {
    platform::UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return core::Fail(OpenError(name, errno));
    std::string_view rest = name;
    // Each folder on the way is opened without following links.
    while (true) {
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) break;
      std::string part(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
      if (part.empty()) continue;
      platform::UniqueFd next(
          ::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return core::Fail(OpenError(name, errno));
      dir = std::move(next);
    }
    std::string last(rest);
    struct stat st {};
    if (::fstatat(dir.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return core::Fail(OpenError(name, errno));
    }
    TreeFile out;
    out.regular = S_ISREG(st.st_mode);
    out.size = static_cast<uint64_t>(st.st_size);
    out.modified = core::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (!out.regular || out.size > max_size) return out;
    platform::UniqueFd fd(
        ::openat(dir.Get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return core::Fail(OpenError(name, errno));
    // The file may have changed since fstatat: describe what was opened.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return core::Fail(core::Errorf("read {}: not a regular file", name));
    }
    out.size = static_cast<uint64_t>(st.st_size);
    if (out.size > max_size) return out;
    out.content.resize(out.size);
    size_t got = 0;
    while (got < out.content.size()) {
      ssize_t n = ::read(fd.Get(), out.content.data() + got, out.content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::Errorf("read {}: {}", name, std::strerror(errno)));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.content.resize(got);
    out.size = got;
    return out;
  }

 private:
  std::string root_;
};

// A name that is not a file of files (a map by name) may still be a folder of them.
template <typename Map, typename Entry>
core::Result<TreeFile> LoadByName(const Map& files, std::string_view name, uint64_t max_size,
                                  Entry entry) {
  if (auto it = files.find(name); it != files.end()) {
    auto [content, modified] = entry(it->second);
    TreeFile out{.regular = true, .size = content.size(), .modified = modified};
    if (out.size <= max_size) out.content = content;
    return out;
  }
  std::string prefix = std::string(name) + "/";
  auto it = files.lower_bound(prefix);
  if (!name.empty() && it != files.end() && std::string_view(it->first).starts_with(prefix)) {
    return TreeFile{.regular = false};
  }
  return core::Fail(OpenError(name, ENOENT));
}

class MemoryFileTree final : public FileTree {
 public:
  explicit MemoryFileTree(std::map<std::string, MemoryFile, std::less<>> files)
      : files_(std::move(files)) {}

  core::Result<TreeFile> Load(std::string_view name, uint64_t max_size) const override {
    return LoadByName(files_, name, max_size, [](const MemoryFile& f) {
      return std::pair<std::string_view, core::Time>(f.content, f.modified);
    });
  }

 private:
  std::map<std::string, MemoryFile, std::less<>> files_;
};

class EmbeddedFileTree final : public FileTree {
 public:
  EmbeddedFileTree(std::span<const EmbeddedFile> files, core::Time modified)
      : modified_(modified) {
    for (const EmbeddedFile& f : files) files_.emplace(f.name, f.content);
  }

  core::Result<TreeFile> Load(std::string_view name, uint64_t max_size) const override {
    return LoadByName(files_, name, max_size, [this](std::string_view content) {
      return std::pair<std::string_view, core::Time>(content, modified_);
    });
  }

 private:
  std::map<std::string_view, std::string_view> files_;
  core::Time modified_;
};

}  // namespace

std::shared_ptr<const FileTree> DirTree(std::string root) {
  return std::make_shared<DirFileTree>(std::move(root));
}

std::shared_ptr<const FileTree> MemoryTree(std::map<std::string, MemoryFile, std::less<>> files) {
  return std::make_shared<MemoryFileTree>(std::move(files));
}

std::shared_ptr<const FileTree> EmbeddedTree(std::span<const EmbeddedFile> files,
                                             core::Time modified) {
  return std::make_shared<EmbeddedFileTree>(files, modified);
}

}  // namespace dovrik::api
