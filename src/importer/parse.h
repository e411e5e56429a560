// Parse, the one pipeline every link list goes through: it chooses the format (the one asked for,
// or one guessed from the content), reads the input within a byte limit, decodes byte-order marks
// and UTF-16 and hands the text to exactly one format parser. Only problems with the whole input
// fail it; a bad entry becomes an ItemError and the rest imports.
//
// Parse runs on the caller's thread and shares nothing mutable; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "importer/internal/item.h"

namespace dovrik::importer {

// Where an import's bytes come from.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf: how many were read, 0 at the end of the input.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // The number of bytes the input holds when known, else -1; only used to size the buffer.
  virtual int64_t SizeHint() const { return -1; }
  // The whole input when it is already in memory, so it need not be copied; else none.
  virtual std::optional<std::string_view> Whole() const { return std::nullopt; }
};

// A Reader over bytes held by the caller, which must outlive it.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  core::Result<size_t> Read(char* buf, size_t n) override;
  int64_t SizeHint() const override { return static_cast<int64_t>(bytes_.size()); }
  std::optional<std::string_view> Whole() const override { return bytes_; }

 private:
  std::string_view bytes_;
};

// The items of the list read from input (null: "no input") in format: empty or "auto" guesses it;
// txt/text, csv, json, html/htm, metalink/meta4 and session are known. Errors: validation errors
// on "format" (an unknown format, before anything is read) and on "file" (no input, over the
// limit, bad UTF-16, a whole-input refusal of the format parser); a task error io for a read
// failure; the context's error when it was cancelled.
core::Result<ParseResult> Parse(const core::Context& ctx, Reader* input, std::string_view format,
                                const ParseOptions& options);

// At most limit bytes of input; one more is "input is larger than %d bytes".
core::Result<std::string> ReadBounded(Reader* input, int64_t limit);
// The text without a UTF-8 byte-order mark, or decoded from UTF-16 with its mark.
core::Result<std::string> DecodeText(std::string bytes);
// The format the decoded bytes look like.
std::string sniff(std::string_view bytes);
// Whether the bytes are a JSON object whose member "tasks" (any letter case) is an array.
bool IsSessionDoc(std::string_view bytes);
// text with every run of invalid UTF-8 bytes as one U+FFFD.
std::string ToValidUTF8(std::string text);

}  // namespace dovrik::importer
