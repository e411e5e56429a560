/*
 * Compresses a whole text into gzip form with a single deflate call, which works because the
 * output buffer is sized for the worst case first. The result is nullopt if zlib cannot start or
 * does not reach the stream's end.
 */
#include <zlib.h>

#include "api/internal/exchange.h"

namespace dovrik::api {

std::optional<std::string> GzipText(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace dovrik::api
