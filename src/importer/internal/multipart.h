// A multipart/form-data reader over a request body, part by part, holding at most one piece of a
// part in memory besides what the caller keeps. Written here because the import route needs the
// body limit told apart from a broken form, and no library of the stack reads forms.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "apiutil/http.h"
#include "core/error.h"

namespace dovrik::importer {

// The body went past the limit given to MultipartReader.
extern const core::Error ErrBodyLimit;
// The body is no well-formed form: "invalid multipart body".
extern const core::Error ErrBadMultipart;

// A media type: lower-cased "type/subtype" and its parameters (names lower-cased).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
// Parses a Content-Type value; an error for one that is not "type/subtype" with valid parameters.
core::Result<MediaType> ParseMediaType(std::string_view value);

class MultipartReader {
 public:
  struct Part {
    std::string name;      // the form name (exact)
    std::string filename;  // the file name given, if any
  };
  // Reads body (null: an empty body) up to limit bytes, parts separated by boundary.
  MultipartReader(apiutil::BodyReader* body, std::string boundary, uint64_t limit);

  // The next part's headers; false at the end of the form. Skips what is left of the part before.
  // Errors: ErrBodyLimit, ErrBadMultipart, or the body's own read error.
  core::Result<bool> Next(Part& part);
  // Reads the current part's content, up to max bytes plus one (so the caller can tell an
  // oversized part), into out.
  core::Result<void> ReadPart(std::string& out, size_t max);

 private:
  core::Result<void> fill();
  // Moves the part's content into sink (null drops it) until its closing delimiter, at most max.
  core::Result<void> ReadContent(std::string* sink, size_t max);

  apiutil::BodyReader* body_;
  std::string delimiter_;  // "\r\n--" boundary
  uint64_t limit_;
  uint64_t read_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool in_part_ = false;  // the current part's content is not read to its end yet
  bool done_ = false;
};

}  // namespace dovrik::importer
