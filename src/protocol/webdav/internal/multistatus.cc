/*
 * Feeds a body to Expat in chunks and collects one DavResponse at a time, which goes to the
 * caller's callback as soon as its end tag is read. The callback can pass it to ToResource, which
 * merges the successful propstats into one Resource, and then use ResolveHref and SamePath to see
 * whether it stands for a given URL. All parsing state lives in a Reader on the stack of
 * ParseMultistatus; the Expat handlers reach it through the user data pointer.
 */
#include "protocol/webdav/internal/multistatus.h"

#include <expat.h>

#include <algorithm>
#include <vector>

#include "core/case_fold.h"
#include "core/chars.h"
#include "core/text.h"

namespace dovrik::webdav {

const core::Error ErrTooLarge = core::Error::New("multistatus answer exceeds the size limit");

namespace {

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t sep = n.rfind('\x01');
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// The decoding state of one document. Depth counts open elements: the root is 1, a response 2.
struct Reader {
  XML_Parser parser = nullptr;
  const std::function<bool(const DavResponse&)>* fn = nullptr;
  std::vector<std::string> stack;  // local names of the open elements
  bool root_seen = false;
  bool stopped = false;  // the callback ended the read
  core::Error err;
  bool skipping = false;  // inside an element of depth 1 that is no response
  DavResponse response;
  // Where character data goes, or null to drop it. It points into response and is reset at each
  // start and end tag, so it is not used after a vector there has grown.
  std::string* text = nullptr;

  void Fail(core::Error e) {
    // The first error is kept, as Expat may still call some handlers after XML_StopParser.
    if (!err) err = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
};

void OnStart(void* data, const char* name, const char**) {
  auto* r = static_cast<Reader*>(data);
  std::string_view local = LocalName(name);
  size_t depth = r->stack.size();  // depth of the parent
  // Pushed before any return below, because OnEnd pops once for every end tag.
  r->stack.emplace_back(local);
  r->text = nullptr;
  if (depth == 0) {
    if (local != "multistatus") return r->Fail(core::Error::New("not a multistatus document"));
    r->root_seen = true;
    return;
  }
  if (depth == 1) {
    // Stays set until this element closes, so a response nested in a foreign element is not
    // mistaken for a real one.
    r->skipping = local != "response";
    if (!r->skipping) r->response = DavResponse{};
    return;
  }
  if (r->skipping) return;
  DavResponse& resp = r->response;
  if (depth == 2) {
    if (local == "href") {
      resp.hrefs.emplace_back();
      r->text = &resp.hrefs.back();
    } else if (local == "status") {
      resp.has_status = true;
      r->text = &resp.status;
    } else if (local == "propstat") {
      resp.propstats.emplace_back();
    }
    return;
  }
  // Names count only in their place: stack[2] must be propstat and, further down, stack[3] prop
  // and stack[4] the property. A getetag elsewhere in a response is ignored. The empty() test also
  // guards back().
  if (resp.propstats.empty() || r->stack[2] != "propstat") return;
  DavPropstat& ps = resp.propstats.back();
  if (depth == 3) {
    if (local == "status") {
      ps.has_status = true;
      r->text = &ps.status;
    }
    return;
  }
  if (r->stack[3] != "prop") return;
  DavProp& p = ps.prop;
  if (depth == 4) {
    if (local == "resourcetype") p.has_resource_type = true;
    if (local == "getcontentlength") {
      p.has_content_length = true;
      r->text = &p.content_length;
    }
    if (local == "getlastmodified") r->text = &p.last_modified;
    if (local == "getetag") r->text = &p.etag;
    if (local == "getcontenttype") r->text = &p.content_type;
    return;
  }
  if (depth == 5 && r->stack[4] == "resourcetype" && local == "collection") p.collection = true;
}

void OnEnd(void* data, const char*) {
  auto* r = static_cast<Reader*>(data);
  r->text = nullptr;
  if (r->stack.size() == 2 && !r->skipping && r->stack.back() == "response") {
    // Reached only at the end tag, so a response cut off by the end of the body is not handed
    // over.
    if (!(*r->fn)(r->response)) {
      r->stopped = true;
      XML_StopParser(r->parser, XML_FALSE);
    }
  }
  if (r->stack.size() == 2) r->skipping = false;
  r->stack.pop_back();
}

void OnText(void* data, const char* s, int len) {
  auto* r = static_cast<Reader*>(data);
  // Appends, as Expat may deliver one text in several pieces, for instance where a chunk ends.
  if (r->text != nullptr) r->text->append(s, static_cast<size_t>(len));
}

// A DTD may declare entities that expand without bound; an answer never needs one.
void OnDoctype(void* data, const char*, const char*, const char*, int) {
  static_cast<Reader*>(data)->Fail(
      core::Error::New("DTD declarations are not allowed in multistatus answers"));
}

// Expat would read ISO-8859-1 and UTF-16 by itself; only UTF-8 and its ASCII subset are taken.
void OnXmlDecl(void* data, const char*, const char* encoding, int) {
  if (encoding == nullptr) return;
  std::string label = core::AsciiLower(core::TrimSpace(encoding));
  if (label.empty() || label == "utf8" || label == "utf-8" || label == "ascii" ||
      label == "us-ascii") {
    return;
  }
  static_cast<Reader*>(data)->Fail(
      core::Error::New("unsupported XML encoding " + core::Quote(encoding)));
}

// Equal under simple case folding (a case-insensitive file system's view of two names).
bool FoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = 0, rb = 0;
    size_t na = core::DecodeRune(a, i, ra), nb = core::DecodeRune(b, j, rb);
    // A length of zero would not advance the loop. SegEqual compares bytes first, so identical
    // names match even if they cannot be decoded.
    if (na == 0 || nb == 0) return false;
    if (ra != rb && core::FoldRune(ra) != core::FoldRune(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

// The body is left open for the caller to close; Stat does so right after this call.
core::Result<void> ParseMultistatus(core::HTTPBody& body, int64_t cap,
                                    const std::function<bool(const DavResponse&)>& fn) {
  Reader r;
  r.fn = &fn;
  // The stream is always read as UTF-8; OnXmlDecl refuses every other declared encoding.
  r.parser = XML_ParserCreateNS("UTF-8", '\x01');
  if (r.parser == nullptr) return core::Fail(core::Error::New("cannot create an XML reader"));
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(r.parser, OnText);
  XML_SetStartDoctypeDeclHandler(r.parser, OnDoctype);
  XML_SetXmlDeclHandler(r.parser, OnXmlDecl);

  int64_t left = cap;
  bool hit = false;
  std::vector<char> buf(64 * 1024);
  core::Error err;
  while (true) {
    size_t n = 0;
    // With the cap used up, nothing more is read and the parser gets its final call. A body of
    // exactly cap bytes is therefore refused too, as its end has not been seen.
    if (left == 0) {
      hit = true;
    } else {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      auto got = body.Read(std::span<char>(buf.data(), want));
      if (!got) {
        err = got.error();
        break;
      }
      n = *got;
      left -= static_cast<int64_t>(n);
    }
    bool last = n == 0;
    if (XML_Parse(r.parser, buf.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (r.stopped) break;
      // After Fail, Expat itself would only report an aborted parse, so the stored error goes
      // first.
      err = r.err ? r.err : core::Error::New(XML_ErrorString(XML_GetErrorCode(r.parser)));
      break;
    }
    if (last) break;
  }
  XML_ParserFree(r.parser);
  // The order matters: a stop by the callback is a success whatever else happened, and the size
  // limit goes before err because a document cut at the cap also gives a syntax error.
  if (r.stopped) return {};
  if (hit) return core::Fail(ErrTooLarge);
  if (err) return core::Fail(err);
  if (!r.root_seen) return core::Fail(core::Error::New("not a multistatus document"));
  return {};
}

bool StatusOK(std::string_view status) {
  status = core::TrimSpace(status);
  if (status.empty()) return true;
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < status.size()) {
    while (i < status.size() && core::IsAsciiSpace(status[i])) ++i;
    size_t start = i;
    while (i < status.size() && !core::IsAsciiSpace(status[i])) ++i;
    if (i > start) words.push_back(status.substr(start, i - start));
  }
  // "HTTP/1.1 204 No Content" has "204" as its second word and passes; a bare "200" has no second
  // word and fails. Three digits keep std::stoi below from throwing.
  if (words.size() < 2 || words[1].size() != 3) return false;
  if (!std::all_of(words[1].begin(), words[1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int code = std::stoi(std::string(words[1]));
  return code >= 200 && code <= 299;
}

// Writes out only on success. If there are propstats, they decide and a failing status of the
// response itself is passed over; without them that status must be present and good.
bool ToResource(const DavResponse& response, Resource& out) {
  if (response.hrefs.empty()) return false;
  bool own_ok = response.has_status && StatusOK(response.status);
  if (response.has_status && !own_ok && response.propstats.empty()) return false;
  Resource res;
  res.href = std::string(core::TrimSpace(response.hrefs.front()));
  bool found = response.propstats.empty() && own_ok;
  for (const auto& ps : response.propstats) {
    // A propstat without a status counts as good, since StatusOK accepts empty text.
    if (!StatusOK(ps.status)) continue;
    found = true;
    const DavProp& p = ps.prop;
    if (p.collection) res.is_dir = true;
    std::string_view len = core::TrimSpace(p.content_length);
    // At most 18 digits stay below the int64_t limit of about 9.2e18, so std::stoll cannot throw.
    // Texts such as "-5" or "12 MB" leave the size as it was.
    if (!len.empty() && len.size() <= 18 &&
        std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      res.size = std::stoll(std::string(len));
    }
    if (auto v = core::TrimSpace(p.last_modified); !v.empty()) res.last_modified = std::string(v);
    if (auto v = core::TrimSpace(p.etag); !v.empty()) res.etag = std::string(v);
    if (auto v = core::TrimSpace(p.content_type); !v.empty()) res.content_type = std::string(v);
  }
  if (!found) return false;
  // Done after the loop, as the collection flag and the length may come from different propstats.
  if (res.is_dir) res.size = -1;
  out = std::move(res);
  return true;
}

bool ResolveHref(const core::URL& base, std::string_view href, core::URL& out) {
  std::string text(core::TrimSpace(href));
  if (text.empty()) return false;
  auto ref = core::ParseURL(text);
  if (!ref) {
    // Second try for servers that leave spaces unescaped: "/a b" is parsed again as "/a%20b".
    std::string spaced;
    for (char c : text) spaced += c == ' ' ? std::string("%20") : std::string(1, c);
    ref = core::ParseURL(spaced);
    if (!ref) return false;
  }
  core::URL resolved = base.ResolveReference(*ref);
  if (!core::EqualFoldAscii(resolved.host, base.host) ||
      !core::EqualFoldAscii(resolved.scheme, base.scheme)) {
    return false;
  }
  out = std::move(resolved);
  return true;
}

bool Segments(std::string_view escaped, std::vector<std::string>& out) {
  while (!escaped.empty() && escaped.front() == '/') escaped.remove_prefix(1);
  while (!escaped.empty() && escaped.back() == '/') escaped.remove_suffix(1);
  out.clear();
  if (escaped.empty()) return true;
  size_t start = 0;
  while (start <= escaped.size()) {
    size_t slash = escaped.find('/', start);
    std::string_view part =
        escaped.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Decoded after the split, so "a%2Fb" is one segment containing a slash and is refused below
    // instead of turning into two. On failure, out may hold the segments before the bad one.
    auto seg = core::PathUnescape(part);
    if (!seg || seg->empty() || *seg == "." || *seg == "..") return false;
    for (unsigned char c : *seg) {
      if (c == '/' || c == '\\' || c < 32 || c == 127) return false;
    }
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool SegEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !FoldEqual(a[i], b[i])) return false;
  }
  return true;
}

// A path that Segments refuses matches nothing, not even itself.
bool SamePath(const core::URL& a, const core::URL& b) {
  std::vector<std::string> sa, sb;
  return Segments(a.EscapedPath(), sa) && Segments(b.EscapedPath(), sb) && SegEqual(sa, sb);
}

}  // namespace dovrik::webdav
