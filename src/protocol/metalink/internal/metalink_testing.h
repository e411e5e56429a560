// Test helpers of the metalink package: fixture files, documents built around a body, and the
// large generated documents of the limit and speed tests. Only tests and benchmarks include it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dovrik::metalink::testing {

// A file of testdata/ beside this header.
inline std::string Fixture(std::string_view name) {
  const char* root = std::getenv("DOVRIK_SOURCE_DIR");
  std::string path =
      std::string(root ? root : ".") + "/src/protocol/metalink/testdata/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A Metalink 4 document holding body.
inline std::string Doc4(std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">{}</metalink>\n",
      body);
}

// A Metalink 4 file element with one URL per entry of urls.
inline std::string FileElem(std::string_view name, std::initializer_list<std::string_view> urls,
                            std::string_view extra = "") {
  std::string out = fmt::format("<file name=\"{}\">{}", name, extra);
  for (auto u : urls) out += fmt::format("<url>{}</url>", u);
  return out + "</file>";
}

// A document of files files, each with mirrors URLs, a size and a SHA-256 hash, padded with a
// comment to exactly size bytes when size is not 0 (and the content is smaller).
inline std::string GeneratedDoc(size_t files, size_t mirrors, size_t size = 0) {
  std::string body;
  body.reserve(size > 0 ? size : files * (120 + mirrors * 60));
  body +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
  for (size_t i = 0; i < files; ++i) {
    body += fmt::format(
        "<file name=\"set/part-{:05}.bin\"><size>{}</size><hash type=\"sha-256\">"
        "{:064x}</hash>\n",
        i, 1000 + i, i);
    for (size_t m = 0; m < mirrors; ++m) {
      body += fmt::format("<url priority=\"{}\">https://m{}.example.com/set/part-{:05}.bin</url>\n",
                          m + 1, m, i);
    }
    body += "</file>\n";
  }
  const std::string_view tail = "</metalink>\n";
  if (size > body.size() + tail.size() + 7) {
    size_t pad = size - body.size() - tail.size() - 7;
    body += "<!--" + std::string(pad, 'x') + "-->";
  }
  body += tail;
  return body;
}

}  // namespace dovrik::metalink::testing
