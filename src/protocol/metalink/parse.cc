/*
 * Turns the bytes of one metalink document into a Metalink record through expat callbacks. After
 * the size check the whole buffer goes to expat in a single call, in an encoding chosen
 * beforehand. Start tags decide whether an element is entered, skipped or captured, text gathers
 * for the captured one, and its end tag converts that text with the attributes saved at the start
 * tag. A file is built up apart and joins the document when its own end tag arrives. The first
 * refusal is kept in err_, stops expat and turns later start and end callbacks into no-ops.
 */
#include <expat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "core/chars.h"
#include "core/text.h"
#include "core/url.h"
#include "integrity/algo.h"
#include "protocol/metalink/internal/fields.h"
#include "protocol/metalink/metalink.h"
#include "security/redact.h"

namespace dovrik::metalink {

const core::Error ErrDocumentTooLarge = core::Error::New("metalink: document too large");
const core::Error ErrNotMetalink = core::Error::New("metalink: not a metalink document");
const core::Error ErrDeclarations =
    core::Error::New("metalink: DTD and entity declarations are not allowed");
const core::Error ErrInvalidXML = core::Error::New("metalink: invalid XML");

namespace {

using internal::Attrs;
using internal::Clip;
using internal::Trim;

// Expat puts this byte between namespace URI and local name. XML 1.0 does not allow the character
// in a document, so it cannot occur in either part.
constexpr char kNamespaceSep = '\x01';
constexpr std::string_view kNamespace3 = "http://www.metalinker.org/";
constexpr std::string_view kNamespace4 = "urn:ietf:params:xml:ns:metalink";
// This limit and the four below cut a text short with Clip. Text beyond kMaxText is different: the
// whole element is dropped.
constexpr size_t kMaxReaderMessage = 200;
constexpr size_t kMaxGenerator = 256;
constexpr size_t kMaxOrigin = 16'384;
constexpr size_t kMaxMetaName = 1'024;
constexpr size_t kMaxType = 16;

// The index is the rank, so reordering this list changes which hash comes first in File::hashes.
constexpr std::array<std::string_view, 10> kStrength = {
    "sha512",      "sha384", "sha256", "sha224", "blake2b-512",
    "blake2b-256", "sha1",   "md5",    "crc32c", "crc32"};

// Replaces the message but keeps the error recognisable to core::Is as ErrInvalidXML.
core::Error InvalidXMLError(std::string_view detail) {
  return core::WithMessage(ErrInvalidXML, "metalink: invalid XML: " + std::string(detail));
}

// A name without a namespace has no separator and comes back whole, with an empty first part. The
// views point into expat's string, so they must not outlive the callback.
std::pair<std::string_view, std::string_view> SplitName(const char* name) {
  std::string_view n(name);
  size_t sep = n.rfind(kNamespaceSep);
  if (sep == std::string_view::npos) return {{}, n};
  return {n.substr(0, sep), n.substr(sep + 1)};
}

// Expat passes names and values alternately and ends the array with a null pointer. The namespace
// is ignored and the first match wins.
const char* FindRawAttr(const char** atts, std::string_view local) {
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    if (SplitName(atts[i]).second == local) return atts[i + 1];
  }
  return nullptr;
}

// Expat's attribute array is valid only during the start callback, while the values are needed at
// the end tag, hence the copy.
Attrs CopyAttrs(const char** atts) {
  Attrs out;
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    out.emplace_back(SplitName(atts[i]).second, atts[i + 1]);
  }
  return out;
}

std::string AttrText(const Attrs& attrs, std::string_view local) {
  const std::string* v = internal::FindAttr(attrs, local);
  return v ? Trim(*v) : std::string();
}

// Windows-1252 as expat's unknown-encoding map: its 0x80..0x9F block, Latin-1 elsewhere. The five
// unassigned bytes keep their C1 code points, as web browsers read them.
int OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  // Expat asks here about labels it has no decoder for. ReaderEncoding lets through one such
  // label, spelled exactly like this.
  if (std::string_view(name) != "windows-1252") return XML_STATUS_ERROR;
  static constexpr std::array<int, 32> kHigh = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  // The identity mapping comes first and the 0x80 block is then laid over it, so byte 0x80 becomes
  // U+20AC while 0xE9 stays U+00E9. Entries that are not negative are complete one-byte
  // characters, so no convert function is needed.
  for (int b = 0; b < 256; ++b) info->map[b] = b;
  for (int b = 0; b < 32; ++b) info->map[0x80 + b] = kHigh[static_cast<size_t>(b)];
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// The encoding expat is to read the document in, from its byte-order mark and XML declaration.
// Expat would read UTF-16 and others by itself; only the labels below are let through.
core::Result<const char*> ReaderEncoding(std::string_view data) {
  auto unsupported = [](std::string_view label) {
    return core::Fail(InvalidXMLError("unsupported XML encoding " + core::Quote(Clip(label, 32))));
  };
  // Besides the two byte-order marks, a zero among the first two bytes gives away UTF-16 without a
  // mark, where "<" is stored next to a zero byte.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE") ||
      (!data.empty() && data[0] == '\0') || (data.size() >= 2 && data[1] == '\0')) {
    return unsupported("UTF-16");
  }
  // Moves only this local view, so that the declaration is found at its start. Expat still gets
  // the mark.
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string label;
  // The blank after "<?xml" is required, otherwise a processing instruction such as
  // "<?xml-stylesheet" would be taken for the declaration.
  if (data.starts_with("<?xml") && data.size() > 5 &&
      (data[5] == ' ' || data[5] == '\t' || data[5] == '\r' || data[5] == '\n')) {
    std::string_view decl = data.substr(0, data.find("?>"));
    size_t at = decl.find("encoding");
    if (at != std::string_view::npos) {
      // 8 is the length of "encoding". Blanks may stand on both sides of the equals sign, and the
      // value ends at the same kind of quote that opened it.
      size_t i = at + 8;
      while (i < decl.size() && core::IsAsciiSpace(decl[i])) ++i;
      if (i < decl.size() && decl[i] == '=') {
        ++i;
        while (i < decl.size() && core::IsAsciiSpace(decl[i])) ++i;
        if (i < decl.size() && (decl[i] == '"' || decl[i] == '\'')) {
          size_t close = decl.find(decl[i], i + 1);
          if (close != std::string_view::npos)
            label = std::string(decl.substr(i + 1, close - i - 1));
        }
      }
    }
  }
  std::string l = core::AsciiLower(Trim(label));
  // The name returned here overrides the document's own label inside expat. That is how "cp1252"
  // or "latin1" work although they are passed on under another name. A missing label means UTF-8,
  // and ASCII is a subset of it.
  if (l.empty() || l == "utf8" || l == "utf-8" || l == "ascii" || l == "us-ascii") return "UTF-8";
  if (l == "windows-1252" || l == "cp1252") return "windows-1252";
  if (l == "iso-8859-1" || l == "iso8859-1" || l == "latin1" || l == "latin-1") {
    return "ISO-8859-1";
  }
  return unsupported(label);
}

class Parser {
 public:
  // Keeps a view, not a copy, so the bytes must stay alive until Run returns.
  explicit Parser(std::string_view data) : data_(data) {}

  core::Result<Metalink> Run() {
    auto encoding = ReaderEncoding(data_);
    if (!encoding) return core::Fail(encoding.error());
    xp_ = XML_ParserCreateNS(*encoding, kNamespaceSep);
    if (xp_ == nullptr) return core::Fail(InvalidXMLError("cannot create an XML reader"));
    // Frees the expat parser on every return below. xp_ must not be used once Run has returned.
    struct Free {
      XML_Parser p;
      ~Free() { XML_ParserFree(p); }
    } free_parser{xp_};
    // Hands this object to the static callbacks, which get it back through Self.
    XML_SetUserData(xp_, this);
    XML_SetElementHandler(xp_, OnStart, OnEnd);
    XML_SetCharacterDataHandler(xp_, OnText);
    XML_SetStartDoctypeDeclHandler(xp_, OnDoctype);
    XML_SetEntityDeclHandler(xp_, OnEntity);
    XML_SetUnknownEncodingHandler(xp_, OnUnknownEncoding, nullptr);
    XML_SetParamEntityParsing(xp_, XML_PARAM_ENTITY_PARSING_NEVER);

    // The cast to int fits because Parse has already refused anything above 8,388,608 bytes.
    // XML_TRUE marks the input as complete, so a document that breaks off is an error. A stop
    // requested by Fail also ends up in this branch, so err_ is looked at before expat's own code.
    if (XML_Parse(xp_, data_.data(), static_cast<int>(data_.size()), XML_TRUE) != XML_STATUS_OK) {
      if (err_) return core::Fail(err_);
      return core::Fail(ReaderError());
    }
    if (err_) return core::Fail(err_);
    if (!root_seen_) return core::Fail(ErrNotMetalink);
    // Files over the limit are counted and reported once, after reading, so they do not use up the
    // warning list one by one.
    if (dropped_ > 0) {
      Warn(fmt::format("{} files beyond the limit of {} were ignored", dropped_, kMaxFiles));
    }
    return std::move(doc_);
  }

 private:
  // kDescend puts the element on stack_; kSkip ignores it together with everything inside it.
  enum class Step { kDescend, kSkip };

  static Parser* Self(void* data) { return static_cast<Parser*>(data); }

  static void OnStart(void* data, const char* name, const char** atts) {
    Parser* p = Self(data);
    // Expat can still deliver callbacks after XML_StopParser, so work has to stop here as well.
    if (p->err_) return;
    // Skipped elements count as open too, so hostile nesting stops at the same depth everywhere.
    if (p->stack_.size() + p->skip_ >= kMaxDepth) {
      // 64 elements are open already, so the one starting now would be the 65th.
      return p->Fail(InvalidXMLError("elements nested too deeply"));
    }
    if (p->skip_ > 0) {
      ++p->skip_;
      return;
    }
    if (p->stack_.empty() && p->root_seen_)
      return p->Fail(InvalidXMLError("several root elements"));
    auto [ns, local] = SplitName(name);
    // Start runs before the element is pushed, so stack_.back() is still its parent there.
    auto step = p->Start(ns, local, atts);
    if (p->err_) return;
    if (step == Step::kSkip) {
      // Counts the skipped element itself, so its own end tag brings skip_ back to 0.
      p->skip_ = 1;
    } else {
      p->stack_.emplace_back(local);
    }
  }

  static void OnEnd(void* data, const char* name) {
    Parser* p = Self(data);
    if (p->err_) return;
    if (p->skip_ > 0) {
      --p->skip_;
      return;
    }
    // End must run before the pop: it compares stack_.size() with file_depth_ while the closing
    // element still counts.
    p->End(SplitName(name).second);
    p->stack_.pop_back();
  }

  // Expat may deliver one text in several pieces, so they are appended. Text inside children of a
  // captured element is left out: "<url>a<b>x</b>c</url>" yields "ac".
  static void OnText(void* data, const char* s, int len) {
    Parser* p = Self(data);
    if (p->skip_ > 0 || !p->capturing_ || p->overflow_) return;
    size_t n = static_cast<size_t>(len);
    if (p->text_.size() + n > kMaxText) {
      p->overflow_ = true;
      return;
    }
    p->text_.append(s, n);
  }

  // Expat calls this before it parses the internal subset, so the document is refused before an
  // entity from there is defined.
  static void OnDoctype(void* data, const char*, const char*, const char*, int) {
    Self(data)->Fail(ErrDeclarations);
  }
  static void OnEntity(void* data, const char*, int, const char*, int, const char*, const char*,
                       const char*, const char*) {
    Self(data)->Fail(ErrDeclarations);
  }

  // The first error is kept, since later ones may just follow from it. XML_FALSE makes the stop
  // final, and XML_Parse then reports a failure to Run.
  void Fail(core::Error e) {
    if (!err_) err_ = std::move(e);
    XML_StopParser(xp_, XML_FALSE);
  }

  // What a failure of the reader means: a declaration where expat expected markup, a second root,
  // or the reader's own message with its position.
  core::Error ReaderError() const {
    XML_Error code = XML_GetErrorCode(xp_);
    // An empty input, or one with nothing but a declaration and comments, counts as no metalink
    // document, not as broken XML.
    if (code == XML_ERROR_NO_ELEMENTS && !root_seen_) return ErrNotMetalink;
    int64_t at = XML_GetCurrentByteIndex(xp_);
    if (at >= 0 && static_cast<size_t>(at) < data_.size()) {
      // Expat reports a stray declaration at its "<!" or just past it.
      for (size_t back = 0; back <= 2 && back <= static_cast<size_t>(at); ++back) {
        std::string_view decl = data_.substr(static_cast<size_t>(at) - back);
        // Comments and CDATA sections also begin with "<!" but are ordinary markup, so an error
        // near them keeps expat's message.
        if (decl.starts_with("<!") && !decl.starts_with("<!--") && !decl.starts_with("<![CDATA[")) {
          return ErrDeclarations;
        }
      }
      std::string_view rest = data_.substr(static_cast<size_t>(at));
      // Expat rejects a second root as junk before OnStart sees it. If a start tag stands there,
      // the text is made the same as the one OnStart uses; other junk gets the general message.
      if (code == XML_ERROR_JUNK_AFTER_DOC_ELEMENT && root_seen_ && rest.size() > 1 &&
          rest[0] == '<' && rest[1] != '?' && rest[1] != '!' && rest[1] != '/') {
        return InvalidXMLError("several root elements");
      }
    }
    std::string msg = fmt::format("line {}, column {}: {}", XML_GetCurrentLineNumber(xp_),
                                  XML_GetCurrentColumnNumber(xp_), XML_ErrorString(code));
    return InvalidXMLError(Clip(msg, kMaxReaderMessage));
  }

  // The first 100 texts are stored and the 101st call adds the closing text. The size is then 101,
  // which matches neither branch, so further calls do nothing.
  void Warn(std::string text) {
    if (doc_.warnings.size() < kMaxWarnings) {
      doc_.warnings.push_back(std::move(text));
    } else if (doc_.warnings.size() == kMaxWarnings) {
      doc_.warnings.emplace_back("more warnings were not reported");
    }
  }

  // Starts collecting for one element. Until its end tag capturing_ makes Start skip the children,
  // so captures never nest.
  void Capture(std::string_view local, const char** atts) {
    capturing_ = true;
    cap_name_.assign(local);
    cap_attrs_ = CopyAttrs(atts);
    text_.clear();
    overflow_ = false;
  }

  bool Open(std::string_view name) const {
    return std::find(stack_.begin(), stack_.end(), name) != stack_.end();
  }

  // The namespace matters at the root alone. Below it elements are matched by local name and
  // parent, which lets the same branches serve both versions.
  Step Start(std::string_view ns, std::string_view local, const char** atts) {
    if (stack_.empty()) {
      if (local != "metalink") {
        Fail(ErrNotMetalink);
        return Step::kSkip;
      }
      root_seen_ = true;
      if (ns == kNamespace3) {
        doc_.version = 3;
      } else if (ns == kNamespace4) {
        doc_.version = 4;
      } else {
        // Without a known namespace the version attribute decides: "3.0" and " 3" give 3, anything
        // else or no attribute gives 4.
        const char* v = FindRawAttr(atts, "version");
        doc_.version = v != nullptr && Trim(v).starts_with('3') ? 3 : 4;
      }
      if (doc_.version == 3) {
        if (const char* g = FindRawAttr(atts, "generator"))
          doc_.generator = Clip(Trim(g), kMaxGenerator);
        if (const char* o = FindRawAttr(atts, "origin")) doc_.origin = Clip(Trim(o), kMaxOrigin);
        if (const char* d = FindRawAttr(atts, "pubdate"); d != nullptr && !Trim(d).empty()) {
          doc_.published = internal::ParseTime(d);
        }
      }
      return Step::kDescend;
    }
    const std::string& parent = stack_.back();
    // A signature is skipped wherever it stands, so a url element inside it cannot be mistaken for
    // a mirror.
    if (capturing_ || local == "signature") return Step::kSkip;
    if (local == "files" && parent == "metalink") {
      // A files element directly under the root settles on version 3, whatever the namespace or
      // the attribute said.
      doc_.version = 3;
      return Step::kDescend;
    }
    if (local == "file" && (parent == "metalink" || parent == "files") && !file_) {
      file_.emplace();
      const char* n = FindRawAttr(atts, "name");
      file_->name = n != nullptr ? Trim(n) : std::string();
      // The element is not on the stack yet, hence the +1. For a file directly under the root the
      // stack holds 1 name now and 2 at its end tag, so file_depth_ is 2. A file element nested
      // deeper cannot match and end the outer one.
      file_depth_ = stack_.size() + 1;
      taken_.clear();
      return Step::kDescend;
    }
    if (file_) {
      if (local == "size" && parent == "file") {
        Capture(local, atts);
      } else if (local == "hash" && Open("pieces")) {
        // Skipping the element keeps a piece's digest from being captured as a hash of the whole
        // file.
        ++file_->piece_hashes;
        return Step::kSkip;
      } else if (local == "hash" && (parent == "file" || parent == "verification")) {
        Capture(local, atts);
      } else if (local == "url" && (parent == "file" || parent == "resources")) {
        Capture(local, atts);
      } else if (local == "metaurl" && parent == "file") {
        Capture(local, atts);
      }
      // Elements without a branch of their own are entered too: "resources" and "verification"
      // must be on the stack for their children to find them as parent.
      return Step::kDescend;
    }
    if ((local == "generator" || local == "origin" || local == "published") &&
        parent == "metalink") {
      Capture(local, atts);
    }
    return Step::kDescend;
  }

  void End(std::string_view local) {
    // The children of a captured element are skipped, so the next end tag to arrive here is its
    // own.
    if (capturing_ && local == cap_name_) {
      capturing_ = false;
      // The value is dropped, not cut, and the field keeps what it had before.
      if (overflow_) {
        Warn(fmt::format("<{}> element too long: ignored", cap_name_));
        return;
      }
      Value(Trim(text_));
      return;
    }
    if (local == "file" && file_ && stack_.size() == file_depth_) FinishFile();
  }

  // The names url, hash, size and metaurl are captured only inside a file, so file_ is set
  // whenever their branches run.
  void Value(const std::string& text) {
    const std::string& name = cap_name_;
    if (name == "url") {
      AddURL(text);
    } else if (name == "hash") {
      AddHash(text);
    } else if (name == "size") {
      auto v = internal::ParseDecimal(text);
      if (!v || *v < 0) {
        Warn(fmt::format("invalid size {} ignored", core::Quote(Clip(text, 32))));
      } else {
        // The last valid size wins: "-1", "12x" and "+77" in this order leave 77.
        file_->size = *v;
      }
    } else if (name == "origin") {
      doc_.origin = Clip(text, kMaxOrigin);
    } else if (name == "metaurl") {
      auto url = internal::ValidURL(text);
      if (!url) return Warn("invalid metaurl ignored");
      file_->meta_urls.push_back(
          MetaURL{.url = std::move(*url),
                  .media_type = core::AsciiLower(AttrText(cap_attrs_, "mediatype")),
                  .priority = internal::PriorityOf(cap_attrs_),
                  .name = Clip(AttrText(cap_attrs_, "name"), kMaxMetaName)});
    } else if (name == "generator") {
      doc_.generator = Clip(text, kMaxGenerator);
    } else if (name == "published") {
      doc_.published = internal::ParseTime(text);
    }
  }

  void AddHash(const std::string& text) {
    // Names are normalised before the comparison, so "SHA-256" and "sha256" count as one
    // algorithm. Unknown algorithms are passed over without a warning.
    auto [algo, known] = integrity::NormalizeAlgo(AttrText(cap_attrs_, "type"));
    if (!known) return;
    auto value = integrity::NormalizeDigestValue(algo, text);
    if (!value) return Warn(fmt::format("invalid {} hash ignored", algo));
    for (const auto& h : file_->hashes) {
      if (h.algo != algo) continue;
      // An equal repeat is silent and a different value is reported. Either way the first hash
      // stays.
      if (h.value != *value)
        Warn(fmt::format("conflicting {} hashes: the first one is kept", algo));
      return;
    }
    file_->hashes.push_back(core::Checksum{.algo = std::move(algo), .value = std::move(*value)});
  }

  void AddURL(const std::string& text) {
    auto url = internal::ValidURL(text);
    if (!url) {
      return Warn("invalid URL ignored: " + Clip(security::RedactURL(text), 128));
    }
    std::string type = core::AsciiLower(AttrText(cap_attrs_, "type"));
    int priority = internal::PriorityOf(cap_attrs_);
    // Torrent links leave before the duplicate check and the limit, so they take no place among
    // the URLs and no order number.
    if (type == "bittorrent" || type == "torrent") {
      file_->meta_urls.push_back(
          MetaURL{.url = std::move(*url), .media_type = "torrent", .priority = priority});
      return;
    }
    // Tested before the limit, so repeating a stored URL in a full file adds no warning.
    if (taken_.contains(*url)) return;
    if (file_->urls.size() >= kMaxURLsPerFile) {
      return Warn(
          fmt::format("more than {} URLs for one file: the others are ignored", kMaxURLsPerFile));
    }
    // The copy must be made before the URL is moved into the record below.
    taken_.insert(*url);
    std::string location = core::AsciiLower(AttrText(cap_attrs_, "location"));
    auto max_conn = internal::ParseDecimal(AttrText(cap_attrs_, "maxconnections"));
    // A location that is not two bytes long, such as "usa", is stored as "", and a negative or
    // unreadable connection count as 0. order_ runs on through the whole document, so it is not
    // reset per file.
    file_->urls.push_back(URL{.url = std::move(*url),
                              .priority = priority,
                              .location = location.size() == 2 ? location : std::string(),
                              .max_connections = max_conn && *max_conn > 0 ? *max_conn : 0,
                              .type = Clip(type, kMaxType),
                              .order = ++order_});
  }

  void FinishFile() {
    File f = std::move(*file_);
    file_.reset();
    taken_.clear();
    std::string before = f.name;
    auto [clean, changed] = internal::CleanPath(f.name);
    if (clean.empty()) {
      // This happens before the sort below, so the name comes from the URLs in document order, not
      // from the best one.
      clean = NameFromURLsOf(f);
      if (clean.empty()) clean = "download";
      Warn(fmt::format("file without name: saved as {}", core::Quote(clean)));
    } else if (changed) {
      Warn(fmt::format("unsafe file name {} saved as {}", core::Quote(Clip(before, 128)),
                       core::Quote(clean)));
    }
    f.name = std::move(clean);
    // A lower number is better and ties go by position: priorities 5, none, 5 come out as first,
    // third, second.
    std::stable_sort(f.urls.begin(), f.urls.end(), [](const URL& a, const URL& b) {
      return a.priority != b.priority ? a.priority < b.priority : a.order < b.order;
    });
    std::stable_sort(f.hashes.begin(), f.hashes.end(),
                     [](const core::Checksum& a, const core::Checksum& b) {
                       return HashRank(a.algo) < HashRank(b.algo);
                     });
    // Checked last, so a dropped file has already added its own warnings and advanced order_.
    if (doc_.files.size() >= kMaxFiles) {
      ++dropped_;
      return;
    }
    doc_.files.push_back(std::move(f));
  }

  // The name a file without one takes from its first URL whose path ends in a usable segment.
  std::string NameFromURLsOf(const File& f) const;

  std::string_view data_;
  XML_Parser xp_ = nullptr;
  Metalink doc_;
  // Empty until a callback refuses the document.
  core::Error err_;
  std::vector<std::string> stack_;  // local names of the open elements, not the skipped ones
  size_t skip_ = 0;                 // open elements of the skipped subtree; 0: not skipping
  bool root_seen_ = false;
  // Set from a file's start tag to its matching end tag.
  std::optional<File> file_;
  size_t file_depth_ = 0;
  std::unordered_set<std::string> taken_;  // URL texts of file_
  bool capturing_ = false;
  std::string cap_name_;
  Attrs cap_attrs_;
  std::string text_;
  bool overflow_ = false;
  int64_t order_ = 0;
  size_t dropped_ = 0;
};

std::string Parser::NameFromURLsOf(const File& f) const {
  for (const auto& u : f.urls) {
    auto parsed = core::ParseURL(u.url);
    if (!parsed) continue;
    std::string_view path = parsed->path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "/dir/" has become "/dir" and gives "dir", while "/" has nothing left and the next URL is
    // tried.
    if (path.empty() || base.empty() || base == ".") continue;
    // If unescaping fails, the segment is used as it stands. The search ends here even if
    // CleanPath returns nothing; FinishFile then uses "download".
    auto decoded = core::PathUnescape(base);
    return internal::CleanPath(decoded ? *decoded : std::string(base)).first;
  }
  return "";
}

}  // namespace

// Compares exactly, so a name must be normalised first: "sha256" gives 2, but "SHA-256" gives 10
// like an unknown one.
int HashRank(std::string_view algo) {
  for (size_t i = 0; i < kStrength.size(); ++i) {
    if (kStrength[i] == algo) return static_cast<int>(i);
  }
  return static_cast<int>(kStrength.size());
}

core::Result<Metalink> Parse(std::string_view data) {
  // Exactly 8,388,608 bytes still pass. The test comes before expat sees a byte, and Run relies on
  // it for its cast to int.
  if (data.size() > kMaxDocumentSize) {
    return core::Fail(core::WithMessage(
        ErrDocumentTooLarge, fmt::format("metalink: document too large ({} bytes, limit {})",
                                         data.size(), kMaxDocumentSize)));
  }
  return Parser(data).Run();
}

}  // namespace dovrik::metalink
