// A pull tokenizer over JSON text (RFC 8259), for the readers that must keep what a parsed tree
// loses: the byte range of every token, a number's literal text, every object member in its order
// with its repeats, and the byte at which a text goes wrong. It checks the grammar as it goes, in
// one pass with one byte of state per open array or object, so any text costs time linear in its
// length; a value nested deeper than max_depth is refused before it is read. Where none of that is
// needed, read JSON with ParseJson (core/json.h).
//
// A tokenizer is a cursor over text its caller keeps alive; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::core {

enum class JsonToken : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,  // a member's name
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,  // the value is whole (and, unless one_value, only white space follows)
  kError,
};

enum class JsonFault : uint8_t {
  kNone,
  kSyntax,      // a byte that cannot stand where it is
  kEndOfInput,  // the text ends inside the value, or holds none
  kTooDeep,     // a value nested deeper than max_depth
  kTrailing,    // more than white space after the value
};

struct JsonTokenizerOptions {
  // A value inside more arrays and objects than this is refused, whatever its kind (the root is
  // at depth 0).
  size_t max_depth = std::numeric_limits<size_t>::max();
  // Stop at kEnd once the first value is whole, leaving what follows to the caller.
  bool one_value = false;
  // Read each byte of a string that is not part of valid UTF-8 as U+FFFD, instead of refusing it.
  bool replace_bad_utf8 = false;
  // Read a \u escape of half a surrogate pair without its other half as U+FFFD, instead of
  // refusing it.
  bool replace_lone_surrogates = false;
};

class JsonTokenizer {
 public:
  // Reads the one value that starts at byte start of text (after white space).
  explicit JsonTokenizer(std::string_view text, const JsonTokenizerOptions& options = {},
                         size_t start = 0)
      : s_(text), options_(options), pos_(start) {}

  // The next token; after kEnd or kError, the same again.
  JsonToken Next();
  // Passes over the rest of the value whose first token was first (nothing more for a scalar);
  // false on kError.
  bool Skip(JsonToken first);

  // The last token's bytes [offset, end): a string or key with its quotes, a number's literal.
  size_t offset() const { return start_; }
  size_t end() const { return pos_; }
  std::string_view raw() const { return s_.substr(start_, pos_ - start_); }
  // The text from byte from to the end of the last token.
  std::string_view Since(size_t from) const { return s_.substr(from, pos_ - from); }
  // A string's or key's value, decoded: a view of the text when it holds no escape and nothing
  // replaced, else of a buffer that the next call reuses.
  std::string_view text() const {
    return decoded_ ? std::string_view(buffer_) : s_.substr(start_ + 1, pos_ - start_ - 2);
  }
  // Whether the last string's value is exactly its bytes between the quotes.
  bool verbatim() const { return !decoded_; }
  // The arrays and objects open after the last token.
  size_t depth() const { return open_.size(); }

  // After kError: the fault, the offset of the byte at fault (the text's size at its end) and what
  // the tokenizer was reading there ("looking for beginning of value", "in string literal",
  // "after array element", ...).
  JsonFault fault() const { return fault_; }
  size_t error_offset() const { return error_offset_; }
  std::string_view context() const { return context_; }

 private:
  enum class State : uint8_t { kValue, kFirstItem, kFirstMember, kColon, kAfter, kDone, kFailed };

  JsonToken Value();
  JsonToken Key(std::string_view context);
  JsonToken Open(char kind, State next, JsonToken token);
  JsonToken Close();
  JsonToken Literal();
  JsonToken Number();
  // Reads the string at pos_; false once failed.
  bool String();
  bool Escape();
  JsonToken Fail(JsonFault fault, size_t at, std::string_view context);
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }

  std::string_view s_;
  JsonTokenizerOptions options_;
  size_t pos_;
  size_t start_ = 0;
  State state_ = State::kValue;
  std::vector<char> open_;  // '[' or '{' per open container
  std::string buffer_;
  bool decoded_ = false;
  JsonFault fault_ = JsonFault::kNone;
  size_t error_offset_ = 0;
  std::string_view context_;
};

// A number literal's value as the JSON library reads it: an integer that fits int64_t (when
// negative) or uint64_t, else a double. False when the double would be out of range.
struct JsonNumber {
  enum Kind : uint8_t { kSigned, kUnsigned, kFloat };
  Kind kind = kSigned;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};
bool ReadJsonNumber(std::string_view literal, JsonNumber& out);

}  // namespace dovrik::core
