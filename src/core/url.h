// URLs as every package handles them: parsing (RFC 3986 generic syntax, strict about escapes,
// ports, control characters and host characters), writing back, query pairs and the escaping
// functions.
//
// A URL keeps both the decoded and the written (raw) form of the parts where escaping is a choice
// (user name, password, host, path, fragment) and the query only as written, so String() gives back
// the input byte for byte when it was well formed; after a decoded member is changed, String()
// escapes that member in the standard way. The scheme is lower-cased. A URL is a plain value: safe
// to copy and to read from any thread; functions here keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace dovrik::core {

// Why a URL text was refused: "parse \"<url>\": <reason>".
struct URLError final : ErrorDetail {
  std::string op;   // "parse"
  std::string url;  // the text that was refused
  Error err;        // the reason

  std::string Message() const override;
  Error Cause() const override { return err; }
};

// The user information of a URL: a user name and an optional password (present even when empty).
struct Userinfo {
  std::string username;  // decoded
  std::string password;  // decoded
  bool password_set = false;
  // The written forms, kept only when they differ from the standard escaping; ignored once they no
  // longer decode to the member beside them.
  std::string raw_username;
  std::string raw_password;

  static Userinfo User(std::string name);
  static Userinfo UserPassword(std::string name, std::string password);

  // "user" or "user:password", escaped for the authority.
  std::string String() const;
};

// Ordered name/value pairs of a query; names may repeat.
class QueryValues {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends a pair.
  void Add(std::string name, std::string value);
  // Replaces every value of name by one value, kept where the first one stood (appended when new).
  void Set(std::string name, std::string value);
  // Removes every pair of name.
  void Del(std::string_view name);
  // "a=1&b=2" in the pairs' order, both sides escaped with QueryEscape.
  std::string Encode() const;

  const std::vector<Pair>& Pairs() const { return pairs_; }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

struct URL {
  std::string scheme;  // lower-case, without ":"
  std::string opaque;  // what follows "scheme:" when it does not begin with "/" (mailto:a@b)
  std::optional<Userinfo> user;
  std::string host;          // decoded, with its port: "example.com:8080", "[fe80::1%eth0]:443"
  std::string raw_host;      // written form when it differs from the standard escaping
  std::string path;          // decoded
  std::string raw_path;      // written form when it differs from the standard escaping
  bool omit_host = false;    // a scheme without "//": "file:/x", "magnet:?xt=..."
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // as written, without "?"
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;  // written form when it differs from the standard escaping

  // The URL written out: the raw forms where they still match, standard escaping elsewhere. An
  // empty fragment ("x#") is not written.
  std::string String() const;
  // String() with a password, if any, replaced by "xxxxx".
  std::string Redacted() const;

  // The host without port and brackets: "fe80::1%eth0", "example.com".
  std::string Hostname() const;
  // The port digits, or "" when none is written.
  std::string Port() const;

  // The path as written (raw_path when it still matches path), else path escaped.
  std::string EscapedPath() const;
  // The fragment as written (raw_fragment when it still matches), else fragment escaped.
  std::string EscapedFragment() const;
  // Sets path and raw_path from an escaped path; refuses bad escapes and leaves the URL unchanged.
  Result<void> SetPath(std::string_view escaped);
  // Sets fragment and raw_fragment from an escaped fragment; refuses bad escapes.
  Result<void> SetFragment(std::string_view escaped);

  // The target of an HTTP request line: escaped path (or opaque) and "?query"; "/" for none.
  std::string RequestURI() const;
  // Whether the URL has a scheme.
  bool IsAbs() const { return !scheme.empty(); }
  // The query's pairs, decoded; malformed pairs are skipped (ParseQuery reports them).
  QueryValues Query() const;
  // ref resolved against this URL as its base (RFC 3986 section 5.2), dot segments removed.
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute URL or a relative reference. Refuses control characters, bad percent escapes,
// a port that is not digits, characters a host cannot hold (spaces among them), a bad IP literal, a
// missing "]", user information with characters it cannot hold, and a colon in the first segment of
// a relative path. The error is a URLError.
[[nodiscard]] Result<URL> ParseURL(std::string_view raw);

// Query decoding: "&"-separated pairs, each split at its first "="; empty pieces are skipped.
// Refuses a piece holding ";" and bad escapes (the first such error is returned).
[[nodiscard]] Result<QueryValues> ParseQuery(std::string_view raw_query);

// Escapes text for a query component: " " as "+", everything but letters, digits and "-_.~" as %XX.
std::string QueryEscape(std::string_view text);
// Decodes a query component ("+" is a space); refuses bad escapes.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view text);
// Escapes text for one path segment ("/" included).
std::string PathEscape(std::string_view text);
// Decodes a path segment ("+" stays); refuses bad escapes.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view text);

}  // namespace dovrik::core
