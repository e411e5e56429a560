/*
 * Reads JSON text one token per call and checks the grammar on the way, without building a tree.
 * Next is a state machine: state_ says what may follow, open_ is the stack of open brackets, and
 * the helpers read one token each and set the state for the next call. start_ and pos_ mark the
 * token's two ends; a string's content goes to buffer_ only when it differs from the source bytes.
 * After a fault the state stays failed and later calls return kError. ReadJsonNumber stands apart
 * and converts a number's literal.
 */
#include "core/json_tokenizer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text.h"

namespace dovrik::core {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at at, or -1.
int Hex4(std::string_view s, size_t at) {
  // Too few characters and a wrong digit give the same -1; Escape looks again to tell a cut from a
  // mistake. A good result lies between 0 and 0xFFFF: "00e9" gives 233.
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int d = HexDigit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Checks the bound itself, so callers may pass a position at the end of the text.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The bytes a string holds as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

// Returns kError so that token readers can return the call directly; String and Escape ignore the
// result and return false.
JsonToken JsonTokenizer::Fail(JsonFault fault, size_t at, std::string_view context) {
  state_ = State::kFailed;
  fault_ = fault;
  error_offset_ = at;
  context_ = context;
  return JsonToken::kError;
}

JsonToken JsonTokenizer::Next() {
  switch (state_) {
    case State::kFailed:
      return JsonToken::kError;
    case State::kDone:
      return JsonToken::kEnd;
    case State::kValue:
      return Value();
    case State::kFirstItem:
      SkipSpace();
      // Only here may a bracket close right after the opening one. After a comma Next goes
      // straight to Value, which refuses ']', so [] passes and [1,] does not. Objects work the
      // same way through Key.
      if (pos_ < s_.size() && s_[pos_] == ']') return Close();
      return Value();
    case State::kFirstMember:
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') return Close();
      return Key("looking for beginning of object key string");
    case State::kColon:
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(JsonFault::kEndOfInput, pos_, "");
      if (s_[pos_] != ':') return Fail(JsonFault::kSyntax, pos_, "after object key");
      ++pos_;
      return Value();
    case State::kAfter:
      break;
  }
  // No bracket is open, so the top-level value is complete.
  if (open_.empty()) {
    start_ = pos_;
    // With one_value, whatever follows the value is left unread and pos_ stays right behind it;
    // otherwise only white space may follow.
    if (!options_.one_value) {
      SkipSpace();
      if (pos_ < s_.size()) {
        return Fail(JsonFault::kTrailing, pos_, "after top-level value");
      }
    }
    state_ = State::kDone;
    return JsonToken::kEnd;
  }
  SkipSpace();
  if (pos_ >= s_.size()) return Fail(JsonFault::kEndOfInput, pos_, "");
  const char c = s_[pos_];
  if (open_.back() == '[') {
    if (c == ']') return Close();
    if (c != ',') return Fail(JsonFault::kSyntax, pos_, "after array element");
    ++pos_;
    return Value();
  }
  if (c == '}') return Close();
  if (c != ',') return Fail(JsonFault::kSyntax, pos_, "after object key:value pair");
  ++pos_;
  return Key("looking for beginning of object key string");
}

// Takes the token just returned by Next. A scalar is already read in full, so only a container
// needs more calls.
bool JsonTokenizer::Skip(JsonToken first) {
  if (first != JsonToken::kBeginArray && first != JsonToken::kBeginObject) {
    return first != JsonToken::kError;
  }
  // The depth before the container opened. For [[1],2] at the top level it is 0: the inner end
  // leaves depth 1 and the loop goes on, the outer end brings 0 and stops it.
  const size_t outer = depth() - 1;
  while (true) {
    JsonToken t = Next();
    if (t == JsonToken::kError) return false;
    if ((t == JsonToken::kEndArray || t == JsonToken::kEndObject) && depth() == outer) return true;
  }
}

// The depth check counts the brackets around the value. With max_depth 2, the 1 in [[[1]]] is
// refused, while [[[]]] passes, since an empty container closes without coming here.
JsonToken JsonTokenizer::Value() {
  SkipSpace();
  // Before the value is read, so that no reader walks a deeper one.
  if (open_.size() > options_.max_depth) return Fail(JsonFault::kTooDeep, pos_, "");
  if (pos_ >= s_.size()) return Fail(JsonFault::kEndOfInput, pos_, "");
  start_ = pos_;
  switch (s_[pos_]) {
    case '{':
      return Open('{', State::kFirstMember, JsonToken::kBeginObject);
    case '[':
      return Open('[', State::kFirstItem, JsonToken::kBeginArray);
    case '"':
      // On failure String has already set the failed state, so state_ must not be overwritten.
      if (!String()) return JsonToken::kError;
      state_ = State::kAfter;
      return JsonToken::kString;
    case 't':
    case 'f':
    case 'n':
      return Literal();
    default:
      if (s_[pos_] == '-' || IsDigit(s_, pos_)) return Number();
      return Fail(JsonFault::kSyntax, pos_, "looking for beginning of value");
  }
}

JsonToken JsonTokenizer::Key(std::string_view context) {
  SkipSpace();
  if (pos_ >= s_.size()) return Fail(JsonFault::kEndOfInput, pos_, "");
  if (s_[pos_] != '"') return Fail(JsonFault::kSyntax, pos_, context);
  start_ = pos_;
  if (!String()) return JsonToken::kError;
  state_ = State::kColon;
  return JsonToken::kKey;
}

JsonToken JsonTokenizer::Open(char kind, State next, JsonToken token) {
  open_.push_back(kind);
  ++pos_;
  state_ = next;
  return token;
}

// Callers have seen that the bracket at pos_ matches the top of open_, so the stack is not empty
// and the token's kind can be taken from it.
JsonToken JsonTokenizer::Close() {
  start_ = pos_++;
  const char kind = open_.back();
  open_.pop_back();
  state_ = State::kAfter;
  return kind == '[' ? JsonToken::kEndArray : JsonToken::kEndObject;
}

JsonToken JsonTokenizer::Literal() {
  static constexpr std::string_view kWords[] = {"true", "false", "null"};
  static constexpr JsonToken kTokens[] = {JsonToken::kTrue, JsonToken::kFalse, JsonToken::kNull};
  const std::string_view rest = s_.substr(pos_);
  for (size_t k = 0; k < 3; ++k) {
    // Only the beginning is compared: in "truex" the x is left for the next call to judge.
    if (rest.starts_with(kWords[k])) {
      pos_ += kWords[k].size();
      state_ = State::kAfter;
      return kTokens[k];
    }
  }
  // A word cut by the end of the text is a cut, not a mistake.
  for (std::string_view word : kWords) {
    // "tru" at the end of the text is reported as cut short, "trx" as a syntax error.
    if (rest.size() < word.size() && word.starts_with(rest)) {
      return Fail(JsonFault::kEndOfInput, s_.size(), "");
    }
  }
  return Fail(JsonFault::kSyntax, pos_, "in literal");
}

JsonToken JsonTokenizer::Number() {
  auto digits = [&] {
    size_t from = pos_;
    while (IsDigit(s_, pos_)) ++pos_;
    return pos_ - from;
  };
  auto bad = [&](std::string_view context) {
    return pos_ >= s_.size() ? Fail(JsonFault::kEndOfInput, pos_, "")
                             : Fail(JsonFault::kSyntax, pos_, context);
  };
  if (s_[pos_] == '-') ++pos_;
  // A leading zero stands alone. In 01 the number ends after the 0, and the next call refuses the
  // 1, as no separator precedes it.
  if (pos_ < s_.size() && s_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    return bad("in numeric literal");
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return bad("after decimal point in numeric literal");
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (digits() == 0) return bad("in exponent of numeric literal");
  }
  // Only the form has been checked; the digits are not converted here.
  state_ = State::kAfter;
  return JsonToken::kNumber;
}

bool JsonTokenizer::String() {
  ++pos_;  // the opening quote
  decoded_ = false;
  size_t run = pos_;  // the bytes not yet copied to buffer_ once decoding
  // Copies the bytes since run as they are. The first call also clears what an earlier string left
  // in buffer_, so a string that needs no change never touches the buffer.
  auto decode = [&] {
    if (!decoded_) {
      buffer_.clear();
      decoded_ = true;
    }
    buffer_.append(s_.data() + run, pos_ - run);
  };
  const size_t n = s_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
  while (true) {
    while (pos_ < n && kPlainByte[bytes[pos_]]) ++pos_;
    if (pos_ >= n) {
      Fail(JsonFault::kEndOfInput, pos_, "");
      return false;
    }
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      // Adds the tail after the last change. For a\nb, the a is copied before the escape and the b
      // only here.
      if (decoded_) decode();
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      Fail(JsonFault::kSyntax, pos_, "in string literal");
      return false;
    }
    if (c >= 0x80) {
      char32_t rune;
      // A valid sequence stays part of the run and is not copied on its own.
      if (size_t len = DecodeRune(s_, pos_, rune)) {
        pos_ += len;
        continue;
      }
      if (!options_.replace_bad_utf8) {
        Fail(JsonFault::kSyntax, pos_, "in string literal");
        return false;
      }
      decode();
      buffer_ += "\xEF\xBF\xBD";
      // One byte is dropped for each U+FFFD and reading resumes at the next, so E2 80 before the
      // closing quote becomes two of them.
      run = ++pos_;
      continue;
    }
    // Must come before Escape, which appends its character to buffer_ and moves pos_; otherwise
    // the text before the escape would be lost.
    decode();
    if (!Escape()) return false;
    run = pos_;
  }
}

bool JsonTokenizer::Escape() {
  // pos_ is at the backslash.
  if (pos_ + 1 >= s_.size()) {
    Fail(JsonFault::kEndOfInput, s_.size(), "");
    return false;
  }
  const char e = s_[pos_ + 1];
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      Fail(JsonFault::kSyntax, pos_ + 1, "in string escape code");
      return false;
  }
  if (e != 'u') {
    buffer_ += plain;
    pos_ += 2;
    return true;
  }
  const size_t hex = pos_ + 2;
  int u = Hex4(s_, hex);
  if (u < 0) {
    // Only hexadecimal digits up to the end: the text was cut inside the escape.
    size_t k = hex;
    while (k < s_.size() && HexDigit(s_[k]) >= 0) ++k;
    if (k == s_.size()) {
      Fail(JsonFault::kEndOfInput, s_.size(), "");
    } else {
      Fail(JsonFault::kSyntax, hex, "in \\u hexadecimal character escape");
    }
    return false;
  }
  auto cp = static_cast<char32_t>(u);
  // Kept for the error below, which points at the backslash although pos_ has moved on.
  const size_t escape = pos_;
  pos_ += 6;
  bool lone = cp >= 0xDC00 && cp < 0xE000;
  if (cp >= 0xD800 && cp < 0xDC00) {
    int low = s_.substr(pos_, 2) == "\\u" ? Hex4(s_, pos_ + 2) : -1;
    if (low >= 0xDC00 && low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      pos_ += 6;
    } else {
      lone = true;
    }
  }
  if (lone) {
    if (!options_.replace_lone_surrogates) {
      // A high half whose low half the end of the text cut off is a cut.
      if (cp < 0xDC00 && pos_ + 6 > s_.size()) {
        std::string_view rest = s_.substr(pos_);
        bool prefix = (rest.empty() || rest[0] == '\\') && (rest.size() < 2 || rest[1] == 'u');
        for (size_t k = 2; k < rest.size(); ++k) prefix = prefix && HexDigit(rest[k]) >= 0;
        if (prefix) {
          Fail(JsonFault::kEndOfInput, s_.size(), "");
          return false;
        }
      }
      Fail(JsonFault::kSyntax, escape, "in \\u escape of half a surrogate pair");
      return false;
    }
    cp = 0xFFFD;
  }
  AppendRune(buffer_, cp);
  return true;
}

bool ReadJsonNumber(std::string_view literal, JsonNumber& out) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  // Without a point or exponent the literal is an integer: signed if it starts with a minus,
  // unsigned otherwise, which allows values up to 18446744073709551615.
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal.starts_with('-')) {
      auto [end, ec] = std::from_chars(first, last, out.i);
      if (ec == std::errc() && end == last) {
        out.kind = JsonNumber::kSigned;
        return true;
      }
    } else {
      auto [end, ec] = std::from_chars(first, last, out.u);
      if (ec == std::errc() && end == last) {
        out.kind = JsonNumber::kUnsigned;
        return true;
      }
    }
  }
  // Integers beyond 64 bits are read as floating point, as the library does.
  auto [end, ec] = std::from_chars(first, last, out.d);
  // from_chars reports too large and too small alike and leaves out.d unset. strtod tells them
  // apart: 1e400 gives infinity and is refused, 1e-400 gives 0 and is kept. It needs a terminated
  // string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // A value too small for a double reads as the library reads it (through strtod); one too
    // large is refused, as by the library.
    out.d = std::strtod(std::string(literal).c_str(), nullptr);
    if (!std::isfinite(out.d)) return false;
  } else if (ec != std::errc() || end != last) {
    return false;
  }
  out.kind = JsonNumber::kFloat;
  return true;
}

}  // namespace dovrik::core
