#include "core/conn.h"

#include "core/classify.h"

namespace dovrik::core {

Result<void> Conn::WriteAll(std::string_view bytes) {
  auto r = Write(std::span<const char>(bytes.data(), bytes.size()));
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Conn::ReadFull(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = Read(buf.subspan(got));
    if (!r) {
      if (got > 0 && Is(r.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
      return Fail(r.error());
    }
    got += *r;
  }
  return {};
}

}  // namespace dovrik::core
