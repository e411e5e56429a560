// MPD decoding with expat, durations and period bounds.
#include "media/dash/mpd.h"

#include <expat.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "media/native/plan.h"

namespace dovrik::media::dash {

namespace {

core::Error InvalidManifestError(std::string_view detail) {
  return native::RefusalError(core::ErrorKind::kUnsupported,
                              fmt::format("invalid DASH manifest: {}", detail));
}

// With a namespace parser, expat gives names as the namespace address, the separator and the local
// name, so "urn:x", \x01 and "Period" yield "Period". Names without a namespace come unchanged.
// Elements are thus matched whatever namespace they are in.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t sep = n.rfind('\x01');
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// What an open element decodes into.
enum class Into {
  kIgnore,
  kMPD,
  kProgramInformation,
  kPeriod,
  kAdaptationSet,
  kRepresentation,
  kTemplate,
  kList,
  kBase,
  kTimeline,
  kText,  // BaseURL, Title: character data only
  kLeaf,  // attributes only (S, SegmentURL, Initialization, descriptors)
};

// One open element. "target" points to the struct that its children fill, and "into" says which
// type that is, so the two must always be set together: Child casts the pointer by it.
struct Frame {
  Into into = Into::kIgnore;
  void* target = nullptr;
  std::string* text = nullptr;  // character data goes here
};

// The state expat hands to each callback. OnStart pushes a frame for each element below the root
// and OnEnd pops it, so the top of the stack is the parent of whatever comes next. Frames point
// into "mpd". That holds although its vectors grow: a vector gains an element only after the frame
// of the one before it has been popped.
struct Decoder {
  XML_Parser parser = nullptr;
  MPD mpd;
  std::vector<Frame> stack;
  std::string failure;  // the decoder's own message

  void Fail(std::string message) {
    // The first message is kept, since expat may still deliver a callback or two after it is told
    // to stop.
    if (failure.empty()) failure = std::move(message);
    XML_StopParser(parser, XML_FALSE);
  }
};

// The attributes of one element by local name; the later of two equal local names wins.
class Attrs {
 public:
  Attrs(Decoder& d, const char** atts) : d_(d), atts_(atts) {}

  const char* Find(std::string_view name) const {
    const char* found = nullptr;
    // Expat passes names and values in turn and ends the list with a null pointer, hence steps of
    // two.
    for (const char** a = atts_; a[0] != nullptr; a += 2) {
      if (LocalName(a[0]) == name) found = a[1];
    }
    return found;
  }

  void Text(std::string_view name, std::string& out) const {
    // A missing attribute leaves the field as it is, so the struct's own default stays.
    if (const char* v = Find(name)) out = v;
  }

  // Decimal with optional sign, spaces around; empty is 0. A bad value fails the document.
  void Int(std::string_view name, int64_t& out) const {
    if (auto v = OptInt(name)) out = *v;
  }
  void Int(std::string_view name, std::optional<int64_t>& out) const {
    if (auto v = OptInt(name)) out = *v;
  }

 private:
  std::optional<int64_t> OptInt(std::string_view name) const {
    const char* raw = Find(name);
    // Missing and empty differ: a missing attribute keeps the default, an empty one sets the field
    // to 0.
    if (raw == nullptr) return std::nullopt;
    std::string_view s = core::TrimSpace(raw);
    if (s.empty()) return 0;
    std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
    int64_t v = 0;
    // The number must fill the whole trimmed text, so "12px" fails, as does a value that does not
    // fit in 64 bits.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || digits.starts_with("+") || ec != std::errc() ||
        p != digits.data() + digits.size()) {
      d_.Fail(fmt::format("attribute {}: bad integer {}", name, core::Quote(raw)));
      return std::nullopt;
    }
    return v;
  }

  Decoder& d_;
  const char** atts_;
};

void ReadTemplate(const Attrs& a, SegmentTemplate& t) {
  a.Text("media", t.media);
  a.Text("initialization", t.initialization);
  a.Int("startNumber", t.start_number);
  a.Int("timescale", t.timescale);
  a.Int("duration", t.duration);
  a.Int("presentationTimeOffset", t.presentation_time_offset);
}

void ReadList(const Attrs& a, SegmentList& l) {
  a.Int("timescale", l.timescale);
  a.Int("duration", l.duration);
  a.Int("startNumber", l.start_number);
}

void ReadURLType(const Attrs& a, URLType& u) {
  a.Text("sourceURL", u.source_url);
  a.Text("range", u.range);
}

void ReadDescriptor(const Attrs& a, Descriptor& d) {
  a.Text("schemeIdUri", d.scheme_id_uri);
  a.Text("value", d.value);
}

// The addressing children shared by periods, sets and representations.
template <class T>
std::optional<Frame> Addressing(std::string_view name, const Attrs& a, T& owner) {
  if (name == "SegmentTemplate") {
    // Created once for each owner. A second SegmentTemplate in the same parent writes over the
    // attributes it names and keeps the rest; the same goes for the list and the base below.
    if (!owner.segment_template) owner.segment_template.emplace();
    ReadTemplate(a, *owner.segment_template);
    return Frame{Into::kTemplate, &*owner.segment_template};
  }
  if (name == "SegmentList") {
    if (!owner.segment_list) owner.segment_list.emplace();
    ReadList(a, *owner.segment_list);
    return Frame{Into::kList, &*owner.segment_list};
  }
  if (name == "SegmentBase") {
    if (!owner.segment_base) owner.segment_base.emplace();
    a.Text("indexRange", owner.segment_base->index_range);
    return Frame{Into::kBase, &*owner.segment_base};
  }
  if (name == "BaseURL") {
    // Adds an empty string now and lets OnText fill it. An empty BaseURL element therefore still
    // leaves an entry.
    return Frame{Into::kText, nullptr, &owner.base_urls.emplace_back()};
  }
  // Tells Child that this is not an addressing element, so it goes on to the names its own level
  // knows.
  return std::nullopt;
}

Frame Timeline(std::optional<SegmentTimeline>& t) {
  if (!t) t.emplace();
  return Frame{Into::kTimeline, &*t};
}

// Decides by the parent what a new element means, creates its struct, reads its attributes and
// returns the frame for it. The same name elsewhere in the tree has no effect: a Period inside an
// AdaptationSet is ignored, and so are its children.
Frame Child(Decoder& d, const Frame& parent, std::string_view name, const Attrs& a) {
  switch (parent.into) {
    case Into::kMPD: {
      auto& m = *static_cast<MPD*>(parent.target);
      if (name == "BaseURL") return Frame{Into::kText, nullptr, &m.base_urls.emplace_back()};
      if (name == "ProgramInformation") return Frame{Into::kProgramInformation, &m};
      if (name == "Period") {
        Period& p = m.periods.emplace_back();
        a.Text("id", p.id);
        a.Text("start", p.start);
        a.Text("duration", p.duration);
        return Frame{Into::kPeriod, &p};
      }
      break;
    }
    case Into::kProgramInformation: {
      auto& m = *static_cast<MPD*>(parent.target);
      if (name == "Title") return Frame{Into::kText, nullptr, &m.titles.emplace_back()};
      break;
    }
    case Into::kPeriod: {
      auto& p = *static_cast<Period*>(parent.target);
      if (auto f = Addressing(name, a, p)) return *f;
      if (name == "AdaptationSet") {
        AdaptationSet& s = p.adaptation_sets.emplace_back();
        a.Text("id", s.id);
        a.Text("contentType", s.content_type);
        a.Text("mimeType", s.mime_type);
        a.Text("lang", s.lang);
        a.Text("codecs", s.codecs);
        a.Int("width", s.width);
        a.Int("height", s.height);
        a.Text("frameRate", s.frame_rate);
        a.Text("label", s.label);
        return Frame{Into::kAdaptationSet, &s};
      }
      break;
    }
    case Into::kAdaptationSet: {
      auto& s = *static_cast<AdaptationSet*>(parent.target);
      if (auto f = Addressing(name, a, s)) return *f;
      if (name == "ContentProtection") {
        ReadDescriptor(a, s.content_protection.emplace_back());
        // A leaf has no target, so whatever is nested in it falls to the default case and is
        // skipped.
        return Frame{Into::kLeaf};
      }
      if (name == "Role") {
        ReadDescriptor(a, s.roles.emplace_back());
        return Frame{Into::kLeaf};
      }
      if (name == "Representation") {
        Representation& r = s.representations.emplace_back();
        a.Text("id", r.id);
        a.Int("bandwidth", r.bandwidth);
        a.Int("width", r.width);
        a.Int("height", r.height);
        a.Text("codecs", r.codecs);
        a.Text("mimeType", r.mime_type);
        a.Text("frameRate", r.frame_rate);
        a.Text("audioSamplingRate", r.audio_sampling_rate);
        return Frame{Into::kRepresentation, &r};
      }
      break;
    }
    case Into::kRepresentation: {
      auto& r = *static_cast<Representation*>(parent.target);
      if (auto f = Addressing(name, a, r)) return *f;
      if (name == "ContentProtection") {
        ReadDescriptor(a, r.content_protection.emplace_back());
        return Frame{Into::kLeaf};
      }
      break;
    }
    case Into::kTemplate: {
      auto& t = *static_cast<SegmentTemplate*>(parent.target);
      if (name == "SegmentTimeline") return Timeline(t.timeline);
      break;
    }
    case Into::kList: {
      auto& l = *static_cast<SegmentList*>(parent.target);
      if (name == "SegmentTimeline") return Timeline(l.timeline);
      if (name == "Initialization") {
        // A repeated Initialization updates the first instead of adding another.
        if (!l.initialization) l.initialization.emplace();
        ReadURLType(a, *l.initialization);
        return Frame{Into::kLeaf};
      }
      if (name == "SegmentURL") {
        SegmentURL& u = l.segment_urls.emplace_back();
        a.Text("media", u.media);
        a.Text("mediaRange", u.media_range);
        return Frame{Into::kLeaf};
      }
      break;
    }
    case Into::kBase: {
      auto& b = *static_cast<SegmentBase*>(parent.target);
      if (name == "Initialization") {
        if (!b.initialization) b.initialization.emplace();
        ReadURLType(a, *b.initialization);
        return Frame{Into::kLeaf};
      }
      break;
    }
    case Into::kTimeline: {
      auto& t = *static_cast<SegmentTimeline*>(parent.target);
      if (name == "S") {
        S& s = t.s.emplace_back();
        a.Int("t", s.t);
        a.Int("d", s.d);
        a.Int("r", s.r);
        return Frame{Into::kLeaf};
      }
      break;
    }
    default:
      break;
  }
  (void)d;
  // Text inside an element that is not read still belongs to the enclosing text element.
  return Frame{Into::kIgnore, nullptr, parent.text};
}

void OnStart(void* data, const char* name, const char** atts) {
  auto* d = static_cast<Decoder*>(data);
  const std::string_view local = LocalName(name);
  const Attrs a(*d, atts);
  // An empty stack means the root element, the one place where the name must match. Its frame
  // points to the MPD itself.
  if (d->stack.empty()) {
    if (local != "MPD") {
      return d->Fail(fmt::format("expected element type <MPD> but have <{}>", local));
    }
    a.Text("type", d->mpd.type);
    a.Text("mediaPresentationDuration", d->mpd.media_presentation_duration);
    d->stack.push_back(Frame{Into::kMPD, &d->mpd});
    return;
  }
  // Child reads the parent through a reference into the stack. It returns its frame by value
  // before push_back runs, so a stack that moves as it grows does no harm.
  d->stack.push_back(Child(*d, d->stack.back(), local, a));
}

void OnEnd(void* data, const char*) {
  auto* d = static_cast<Decoder*>(data);
  // The stack is empty here when the root was refused: for an empty element, expat still reports
  // its end after the stop.
  if (!d->stack.empty()) d->stack.pop_back();
}

void OnText(void* data, const char* s, int len) {
  auto* d = static_cast<Decoder*>(data);
  if (!d->stack.empty() && d->stack.back().text != nullptr) {
    // Appends because expat may deliver one text in several pieces, for instance around "&amp;" in
    // an address or at the edge of an input piece.
    d->stack.back().text->append(s, static_cast<size_t>(len));
  }
}

// Called at the start of the declaration, before its content. Entities can be defined only there,
// so the document has none of its own to expand.
void OnDoctype(void* data, const char*, const char*, const char*, int) {
  static_cast<Decoder*>(data)->Fail("a document type declaration is not allowed");
}

void OnXmlDecl(void* data, const char*, const char* encoding, int) {
  // No encoding was declared, which in XML without a byte order mark means UTF-8.
  if (encoding == nullptr) return;
  const std::string label = core::AsciiLower(core::TrimSpace(encoding));
  if (label != "utf-8" && label != "utf8") {
    static_cast<Decoder*>(data)->Fail("unsupported XML encoding " + core::Quote(encoding));
  }
}

}  // namespace

// Feeds the document to expat in pieces while the callbacks above build the MPD. The decoder lives
// on this stack frame and the parser holds a pointer to it, so the parser is freed before return
// on each path that created it.
core::Result<MPD> Parse(std::string_view data) {
  Decoder d;
  // Read as UTF-8 whatever the document says; OnXmlDecl refuses any other declared encoding.
  d.parser = XML_ParserCreateNS("UTF-8", '\x01');
  if (d.parser == nullptr) return core::Fail(InvalidManifestError("out of memory"));
  XML_SetUserData(d.parser, &d);
  XML_SetElementHandler(d.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(d.parser, OnText);
  XML_SetStartDoctypeDeclHandler(d.parser, OnDoctype);
  XML_SetXmlDeclHandler(d.parser, OnXmlDecl);
  // XML_Parse takes its length as an int, so a large document must be split. One of 2.5 MiB goes
  // in as 1, 1 and 0.5 MiB, and the last piece is marked as final.
  constexpr size_t kPiece = 1 << 20;
  std::string failure;
  size_t at = 0;
  // Runs at least once: an empty document must reach expat with the final mark to be reported as a
  // syntax error.
  do {
    const size_t n = std::min(kPiece, data.size() - at);
    const bool last = at + n == data.size();
    if (XML_Parse(d.parser, data.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      // After a stop by the decoder, expat reports just that parsing was aborted, so the decoder's
      // own message takes precedence.
      failure = !d.failure.empty()
                    ? d.failure
                    : fmt::format("XML syntax error on line {}: {}",
                                  XML_GetCurrentLineNumber(d.parser),
                                  XML_ErrorString(XML_GetErrorCode(d.parser)));
      break;
    }
    at += n;
  } while (at < data.size());
  XML_ParserFree(d.parser);
  if (failure.empty() && !d.failure.empty()) failure = d.failure;
  if (!failure.empty()) return core::Fail(InvalidManifestError(failure));
  if (d.mpd.periods.empty()) return core::Fail(InvalidManifestError("no Period"));
  // The move is written out because a member of a local variable is not moved by itself on return.
  return std::move(d.mpd);
}

// Reads an ISO 8601 duration into seconds. "P1DT2H30M" gives 86,400 + 7,200 + 1,800 = 95,400. No
// value means missing or malformed text, which callers must keep apart from a valid 0 such as
// "PT0S".
std::optional<double> ParseDuration(std::string_view text) {
  text = core::TrimSpace(text);
  if (text.empty() || text == "P" || text == "PT" || text[0] != 'P') return std::nullopt;
  double total = 0;
  size_t pos = 1;
  // One part of designators in their order: a number (digits and points), then a designator.
  auto part = [&](std::string_view designators, const double* factors) -> bool {
    // Enforces the order and stops repeats. After the "M" of "PT5M" the search goes on from "S",
    // so "PT5M1H" and "PT5M5M" both fail.
    size_t next = 0;  // designators before this one are spent
    while (pos < text.size() && text[pos] != 'T') {
      size_t start = pos;
      while (pos < text.size() && ((text[pos] >= '0' && text[pos] <= '9') || text[pos] == '.')) {
        ++pos;
      }
      // Refuses a designator with no number before it, and a number at the end with no designator,
      // as in "PT5".
      if (pos == start || pos == text.size()) return false;
      const size_t which = designators.find(text[pos], next);
      if (which == std::string_view::npos) return false;
      double v = 0;
      // The fixed format rules out exponents, and the end check below refuses a number with two
      // points, such as "1.2.3".
      auto [p, ec] = std::from_chars(text.data() + start, text.data() + pos, v,
                                     std::chars_format::fixed);
      if (ec != std::errc() || p != text.data() + pos || !std::isfinite(v) || v < 0) {
        return false;
      }
      total += v * factors[which];
      next = which + 1;
      ++pos;
    }
    return true;
  };
  // Years count as 365 days and months as 30. The date and time parts need separate tables because
  // "M" is in both: "P1M" is 2,592,000 seconds, "PT1M" is 60.
  static constexpr double kDate[] = {31'536'000, 2'592'000, 604'800, 86'400};
  static constexpr double kTime[] = {3'600, 60, 1};
  if (!part("YMWD", kDate)) return std::nullopt;
  if (pos < text.size()) {
    ++pos;  // the T
    if (pos < text.size() && text[pos] == 'T') return std::nullopt;
    if (!part("HMS", kTime)) return std::nullopt;
    if (pos < text.size()) return std::nullopt;  // a second T
  }
  // Each number was finite, but multiplying and adding can still overflow.
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

bool MPD::Dynamic() const { return core::EqualFoldAscii(type, "dynamic"); }

// Gives the start and the length of a period in seconds, not its start and end; a length of 0
// means that nothing told it. With starts "PT0S" and "PT60S" and a total of "PT150S", the first
// period is {0, 60} and the second {60, 90}. An index out of range throws, as at() does.
std::pair<double, double> MPD::PeriodBounds(size_t i) const {
  const Period& p = periods.at(i);
  const double start = ParseDuration(p.start).value_or(0);
  // The period's own duration comes first, even when it is 0; the next start and the total are
  // consulted only without it.
  if (auto d = ParseDuration(p.duration)) return {start, *d};
  if (i + 1 < periods.size()) {
    // A next start that is missing, equal or earlier gives no usable length, and the total
    // duration is tried instead.
    if (auto next = ParseDuration(periods[i + 1].start); next && *next > start) {
      return {start, *next - start};
    }
  }
  if (auto total = ParseDuration(media_presentation_duration); total && *total > start) {
    return {start, *total - start};
  }
  return {start, 0};
}

// The declared total is taken as it stands. Without it the lengths of the periods are added up,
// and a period of unknown length adds 0, so the sum may be too short.
double MPD::Duration() const {
  if (auto d = ParseDuration(media_presentation_duration)) return *d;
  double sum = 0;
  for (size_t i = 0; i < periods.size(); ++i) sum += PeriodBounds(i).second;
  return sum;
}

}  // namespace dovrik::media::dash
