#include "config/token.h"

#include "config/files.h"
#include "core/chars.h"
#include "core/id.h"
#include "core/text.h"
#include "platform/sys_error.h"

namespace dovrik::config {

bool ValidToken(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

core::Result<std::string> RotateToken(const Paths& paths) {
  // The random source aborts the process rather than fail: nothing secret can be made without it.
  unsigned char bytes[32];
  core::RandomBytes(bytes, sizeof bytes);
  std::string token =
      core::HexLower(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  if (auto r = WriteFileAtomic(paths.TokenFile(), token + "\n", kFileMode); !r) {
    return core::Fail(core::Wrap(r.error(), "config: write API token"));
  }
  return token;
}

core::Result<std::string> LoadOrCreateToken(const Paths& paths) {
  const std::string path = paths.TokenFile();
  auto text = ReadFileLimited(path, kTokenFileLimit);
  if (!text) {
    if (platform::IsNotExist(text.error()) || core::Is(text.error(), ErrFileTooLarge)) {
      return RotateToken(paths);
    }
    return core::Fail(core::Wrap(text.error(), "config: read API token"));
  }
  std::string token(core::TrimSpace(*text));
  if (!ValidToken(token)) return RotateToken(paths);
  // A secret others can read is narrowed to the owner, as if it had been written here.
  auto mode = platform::FileMode(path);
  if (!mode) return core::Fail(core::Wrap(mode.error(), "config: protect API token"));
  if ((*mode & ~kFileMode) != 0) {
    if (auto r = platform::Chmod(path, kFileMode); !r) {
      return core::Fail(core::Wrap(r.error(), "config: protect API token"));
    }
  }
  return token;
}

}  // namespace dovrik::config
