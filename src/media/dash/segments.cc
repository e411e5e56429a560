// DASH addressing: references, base URLs, ranges, inheritance, templates and lists.
#include "media/dash/segments.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "media/fetch/resolver.h"

namespace dovrik::media::dash {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Refusals made here carry kUnsupported, including those for malformed manifests, which add a
// fixed prefix through InvalidError.
core::Error RefuseError(std::string message) {
  return native::RefusalError(core::ErrorKind::kUnsupported, std::move(message));
}
core::Error InvalidError(std::string_view detail) {
  return RefuseError(fmt::format("invalid DASH manifest: {}", detail));
}
core::Error TooManyError() { return RefuseError("too many DASH segments"); }
core::Error Beyond64Error() { return InvalidError("segment times beyond 64 bits"); }

// Returns true when the sum fits. On overflow out still receives the wrapped value, so a caller
// has to stop on false.
bool Add(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// The first entry that is not blank.
const std::string* FirstBase(const std::vector<std::string>& list) {
  // The result points into list and is untrimmed; ResolveRef trims it later. Null means that this
  // level adds no base.
  for (const auto& b : list) {
    if (!core::TrimSpace(b).empty()) return &b;
  }
  return nullptr;
}

// Types other than x, X and o print as decimal. The value is unsigned because Formatted handles
// the sign.
std::string Digits(uint64_t v, char type) {
  switch (type) {
    case 'x':
      return fmt::format("{:x}", v);
    case 'X':
      return fmt::format("{:X}", v);
    case 'o':
      return fmt::format("{:o}", v);
    default:
      return fmt::format("{}", v);
  }
}

// The width counts digits without the sign: -5 with width 3 becomes "-005". A longer number is not
// cut.
std::string Formatted(int64_t v, int width, char type) {
  const bool negative = v < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude has no
  // signed counterpart.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = Digits(magnitude, type);
  if (digits.size() < static_cast<size_t>(width)) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return negative ? "-" + digits : digits;
}

// The segment list of a template, built one step at a time under the limit.
class Expander {
 public:
  // Keeps references to the template, the representation and out, so all three must outlive the
  // expander. Segments are appended to the caller's out, next to an initialization already stored
  // there.
  Expander(const core::URL& base, const SegmentTemplate& t, const Representation& r,
           Addressed& out)
      : join_(base), t_(t), r_(r), out_(out) {}

  core::Result<void> Step(int64_t number, int64_t time) {
    // Checked before appending, so the list stops at exactly kMaxSegments. Timeline relies on this
    // to end huge repeat counts.
    if (out_.segments.size() >= kMaxSegments) return core::Fail(TooManyError());
    std::string ref = Expand(t_.media, r_.id, r_.bandwidth, number, time);
    auto u = join_(ref);
    if (!u) return core::Fail(InvalidError("bad URL " + core::Quote(ref)));
    out_.segments.push_back(native::Segment{.url = std::move(*u)});
    return {};
  }

 private:
  fetch::Resolver join_;
  const SegmentTemplate& t_;
  const Representation& r_;
  Addressed& out_;
};

// Turns SegmentTimeline entries into steps. Number and time run on from one entry to the next, and
// an entry's own t resets the time but not the number.
core::Result<void> Timeline(Expander& step, const SegmentTemplate& t, int64_t timescale,
                            int64_t number, double period_duration) {
  // -1 means that the end is unknown; this matters only to an open-ended repeat that has no
  // following start time.
  int64_t end = -1;
  if (period_duration > 0) {
    const double ticks = std::round(period_duration * static_cast<double>(timescale));
    // 2^63 is the first double past int64.
    if (!std::isfinite(ticks) || ticks >= 9223372036854775808.0) return core::Fail(Beyond64Error());
    // Entry times include the presentation time offset, so the end must too: with offset 900000,
    // timescale 90000 and 10 seconds, it is 1800000.
    if (!Add(t.presentation_time_offset.value_or(0), static_cast<int64_t>(ticks), end)) {
      return core::Fail(Beyond64Error());
    }
  }
  const auto& entries = t.timeline->s;
  int64_t time = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const S& s = entries[i];
    if (s.t) time = *s.t;
    // A zero duration would divide by zero below and keep the time from advancing.
    if (s.d <= 0) return core::Fail(InvalidError("SegmentTimeline entry without duration"));
    int64_t repeat = s.r;
    if (repeat < 0) {
      // A negative repeat runs to the start of the next entry if that is given, else to the end of
      // the period.
      const int64_t limit = i + 1 < entries.size() && entries[i + 1].t ? *entries[i + 1].t : end;
      if (limit < 0) {
        return core::Fail(
            InvalidError("open-ended SegmentTimeline repeat without a known period duration"));
      }
      // The count of extra segments needed to reach the limit. From time 0 to limit 10 with d = 4:
      // ceil(2.5) - 1 = 2, giving segments at 0, 4 and 8. Doubles keep the subtraction from
      // overflowing.
      const double r = std::ceil((static_cast<double>(limit) - static_cast<double>(time)) /
                                 static_cast<double>(s.d)) -
                       1;
      // Past the limit the count only needs to exceed it: the step refuses the excess.
      repeat = r < 0 ? -1 : r > static_cast<double>(kMaxSegments) ? kMaxSegments
                                                                    : static_cast<int64_t>(r);
    }
    // repeat counts the segments after the first, so 0 gives one and -1 gives none.
    for (int64_t k = 0; k <= repeat; ++k) {
      if (auto ok = step.Step(number, time); !ok) return ok;
      // The sums are checked after the last segment as well, so a timeline whose final end passes
      // 64 bits is refused.
      if (!Add(number, 1, number) || !Add(time, s.d, time)) return core::Fail(Beyond64Error());
    }
  }
  return {};
}

}  // namespace

// Fetches at most kManifestLimit bytes and parses them. A failure of the fetch or the parser is
// passed on unchanged.
core::Result<Manifest> Load(const core::Context& ctx, const fetch::Client& client,
                            std::string_view url) {
  auto body = client.Fetch(ctx, url, std::nullopt, kManifestLimit);
  if (!body) return core::Fail(body.error());
  auto mpd = Parse(body->body);
  if (!mpd) return core::Fail(mpd.error());
  // References are relative to where the manifest was finally served from, which differs from url
  // after a redirect.
  auto final_url = core::ParseURL(body->final_url);
  if (!final_url) return core::Fail(InvalidError("bad URL " + core::Quote(body->final_url)));
  return Manifest{.mpd = std::move(*mpd), .url = std::move(*final_url)};
}

core::Result<core::URL> ResolveRef(const core::URL& base, std::string_view ref) {
  auto u = core::ParseURL(core::TrimSpace(ref));
  if (!u) return core::Fail(InvalidError("bad URL " + core::Quote(ref)));
  return base.ResolveReference(*u);
}

// Walks from the manifest inwards, resolving each level against the result so far. With the
// manifest at /a/m.mpd, a base "b/" on the MPD and "c.mp4" on the representation give /a/b/c.mp4.
// Levels without a non-blank base change nothing.
core::Result<core::URL> BaseFor(const Manifest& m, const Period& p, const AdaptationSet& as,
                                const Representation& r) {
  core::URL base = m.url;
  for (const auto* level : {&m.mpd.base_urls, &p.base_urls, &as.base_urls, &r.base_urls}) {
    if (const std::string* b = FirstBase(*level)) {
      auto u = ResolveRef(base, *b);
      if (!u) return core::Fail(u.error());
      base = std::move(*u);
    }
  }
  return base;
}

// Both ends are inclusive and required: "100-199" becomes offset 100 and length 100, while "100-"
// is refused.
core::Result<fetch::Range> ParseRange(std::string_view text) {
  const std::string_view t = core::TrimSpace(text);
  auto bad = [&] { return core::Fail(InvalidError("bad byte range " + core::Quote(text))); };
  const size_t dash = t.find('-');
  if (dash == std::string_view::npos) return bad();
  auto number = [](std::string_view s) -> std::optional<int64_t> {
    // from_chars takes no leading plus sign, so one is removed first.
    if (s.starts_with('+')) s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, so "12x" fails just as an empty number does.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto a = number(t.substr(0, dash));
  auto b = number(t.substr(dash + 1));
  if (!a || !b || *a < 0 || *b < *a) return bad();
  // b - a + 1 overflows only for a = 0, b = the largest value.
  int64_t length = 0;
  if (!Add(*b - *a, 1, length)) return bad();
  return fetch::Range{*a, length};
}

// A blank ref means the base itself, as when the segments are ranges of one file. A blank range
// leaves seg.range unset.
core::Result<native::Segment> URLSegment(const core::URL& base, std::string_view ref,
                                         std::string_view range) {
  native::Segment seg;
  if (!core::TrimSpace(ref).empty()) {
    auto u = ResolveRef(base, ref);
    if (!u) return core::Fail(u.error());
    seg.url = u->String();
  } else {
    seg.url = base.String();
  }
  if (!core::TrimSpace(range).empty()) {
    auto r = ParseRange(range);
    if (!r) return core::Fail(r.error());
    seg.range = *r;
  }
  return seg;
}

// Inherits field by field: what the inner level sets wins, the rest comes from the outer one. An
// empty inner media or initialization counts as not set, so it cannot clear the outer value.
std::optional<SegmentTemplate> MergeTemplate(const std::optional<SegmentTemplate>& outer,
                                             const std::optional<SegmentTemplate>& inner) {
  if (!outer) return inner;
  if (!inner) return outer;
  SegmentTemplate t = *outer;
  if (!inner->media.empty()) t.media = inner->media;
  if (!inner->initialization.empty()) t.initialization = inner->initialization;
  if (inner->start_number) t.start_number = inner->start_number;
  if (inner->timescale) t.timescale = inner->timescale;
  if (inner->duration) t.duration = inner->duration;
  if (inner->presentation_time_offset) t.presentation_time_offset = inner->presentation_time_offset;
  if (inner->timeline) t.timeline = inner->timeline;
  return t;
}

std::optional<SegmentList> MergeList(const std::optional<SegmentList>& outer,
                                     const std::optional<SegmentList>& inner) {
  if (!outer) return inner;
  if (!inner) return outer;
  SegmentList l = *outer;
  if (inner->timescale) l.timescale = inner->timescale;
  if (inner->duration) l.duration = inner->duration;
  if (inner->start_number) l.start_number = inner->start_number;
  if (inner->initialization) l.initialization = inner->initialization;
  if (inner->timeline) l.timeline = inner->timeline;
  // The inner list replaces the outer one as a whole; entries are not joined.
  if (!inner->segment_urls.empty()) l.segment_urls = inner->segment_urls;
  return l;
}

// Tries the addressing forms in a fixed order: a template with media, then a list with URLs, then
// the base URL as a single file. A template without media does not block the later forms.
core::Result<Addressed> TrackSegments(const Manifest& m, size_t period, const AdaptationSet& as,
                                      const Representation& r) {
  // at() throws for an index out of range, so period must be valid.
  const Period& p = m.mpd.periods.at(period);
  auto base = BaseFor(m, p, as, r);
  if (!base) return core::Fail(base.error());
  const double period_duration = m.mpd.PeriodBounds(period).second;
  // Merged from the outside in: period, then adaptation set, then representation, so the innermost
  // value wins.
  const auto tmpl =
      MergeTemplate(MergeTemplate(p.segment_template, as.segment_template), r.segment_template);
  if (tmpl && !tmpl->media.empty()) return TemplateSegments(*base, *tmpl, r, period_duration);
  const auto list = MergeList(MergeList(p.segment_list, as.segment_list), r.segment_list);
  Addressed out;
  if (list && !list->segment_urls.empty()) {
    if (list->initialization) {
      auto init =
          URLSegment(*base, list->initialization->source_url, list->initialization->range);
      if (!init) return core::Fail(init.error());
      out.init = std::move(*init);
    }
    // Checked before memory is reserved for the list.
    if (list->segment_urls.size() > kMaxSegments) return core::Fail(TooManyError());
    out.segments.reserve(list->segment_urls.size());
    for (const SegmentURL& su : list->segment_urls) {
      auto seg = URLSegment(*base, su.media, su.media_range);
      if (!seg) return core::Fail(seg.error());
      out.segments.push_back(std::move(*seg));
    }
    return out;
  }
  out.segments.push_back(native::Segment{.url = base->String()});
  // Tells the caller that the one segment is the complete media file and not a piece of it.
  out.whole = true;
  return out;
}

// A non-empty timeline takes precedence over a duration, even when the two were inherited from
// different levels. With neither, the media pattern must name a single file.
core::Result<Addressed> TemplateSegments(const core::URL& base, const SegmentTemplate& t,
                                         const Representation& r, double period_duration) {
  const int64_t timescale = t.timescale.value_or(1);
  if (timescale <= 0) return core::Fail(InvalidError("bad timescale"));
  const int64_t number = t.start_number.value_or(1);
  Addressed out;
  if (!t.initialization.empty()) {
    // An initialization belongs to no segment, so number and time are passed as 0; the id and
    // bandwidth are what can vary.
    auto u = ResolveRef(base, Expand(t.initialization, r.id, r.bandwidth, 0, 0));
    if (!u) return core::Fail(u.error());
    out.init = native::Segment{.url = u->String()};
  }
  Expander step(base, t, r, out);
  if (t.timeline && !t.timeline->s.empty()) {
    if (auto ok = Timeline(step, t, timescale, number, period_duration); !ok) {
      return core::Fail(ok.error());
    }
    return out;
  }
  if (t.duration && *t.duration > 0) {
    if (period_duration <= 0) {
      return core::Fail(
          RefuseError("cannot determine the number of DASH segments (unknown period "
                      "duration)"));
    }
    // A partial last segment counts: 5 seconds at duration 2 gives 3. The small subtraction
    // absorbs rounding, so a quotient of 3.0000000000000004 stays 3 and does not ask for a fourth
    // segment.
    const double count = std::ceil(period_duration * static_cast<double>(timescale) /
                                       static_cast<double>(*t.duration) -
                                   1e-9);
    // Compared as a double, because casting a value beyond int64 is undefined.
    if (!std::isfinite(count) || count > static_cast<double>(kMaxSegments)) {
      return core::Fail(TooManyError());
    }
    const auto n = static_cast<int64_t>(std::max(count, 0.0));
    out.segments.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      int64_t num = 0, time = 0;
      if (!Add(number, i, num) || __builtin_mul_overflow(i, *t.duration, &time)) {
        return core::Fail(Beyond64Error());
      }
      if (auto ok = step.Step(num, time); !ok) return core::Fail(ok.error());
    }
    return out;
  }
  // The closing dollar is left out of the search so that forms with a width, such as
  // "$Number%05d$", match too. Without these identifiers the pattern gives one URL, and a single
  // step below suffices.
  if (t.media.find("$Number") != std::string::npos || t.media.find("$Time") != std::string::npos) {
    return core::Fail(InvalidError("SegmentTemplate without duration nor SegmentTimeline"));
  }
  if (auto ok = step.Step(number, 0); !ok) return core::Fail(ok.error());
  return out;
}

// Replaces the identifiers of a template in one pass from left to right; inserted text, such as an
// id holding a dollar, is not scanned again. Malformed or unknown identifiers remain as written.
std::string Expand(std::string_view tmpl, std::string_view rep_id, int64_t bandwidth,
                   int64_t number, int64_t time) {
  static constexpr std::string_view kNames[] = {"RepresentationID", "Number", "Bandwidth", "Time",
                                                "SubNumber"};
  // "$$" first becomes a marker no URL holds, so that neither of its dollars opens or closes an
  // identifier.
  static constexpr std::string_view kMarker{"\0dollar\0", 8};
  std::string marked;
  const bool doubled = tmpl.find("$$") != std::string_view::npos;
  if (doubled) {
    marked.reserve(tmpl.size() + 8);
    for (size_t i = 0; i < tmpl.size(); ++i) {
      if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
        marked += kMarker;
        ++i;
      } else {
        marked += tmpl[i];
      }
    }
  }
  const std::string_view m = doubled ? std::string_view(marked) : tmpl;
  std::string out;
  out.reserve(m.size() + 16);
  for (size_t i = 0; i < m.size();) {
    // Tested before the dollar check so that a marker turns back into one plain dollar.
    if (doubled && m.substr(i).starts_with(kMarker)) {
      out += '$';
      i += kMarker.size();
      continue;
    }
    if (m[i] != '$') {
      // Up to the next dollar or marker in one piece.
      size_t next = m.find_first_of(doubled ? std::string_view("$\0", 2) : "$", i + 1);
      // The search starts at i + 1, so the loop advances even when it stands on a lone zero byte.
      if (next == std::string_view::npos) next = m.size();
      out.append(m.substr(i, next - i));
      i = next;
      continue;
    }
    // $name[%[0]W{d,x,X,o}]$, else the dollar is kept as it stands.
    const std::string_view rest = m.substr(i + 1);
    std::string_view name;
    // None of the names is a prefix of another, so at most one matches and the order is of no
    // importance.
    for (std::string_view n : kNames) {
      if (rest.starts_with(n)) name = n;
    }
    size_t at = name.size();
    int width = 0;
    char type = 'd';
    bool ok = !name.empty();
    if (ok && at < rest.size() && rest[at] == '%') {
      size_t digits = at + 1;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      const std::string_view run = rest.substr(at + 1, digits - at - 1);
      // "%0" and one or two digits of width; the 0 flag changes nothing, zeros pad either way.
      ok = (run.size() == 1 || run.size() == 2 || (run.size() == 3 && run[0] == '0')) &&
           digits < rest.size() &&
           std::string_view("dxXo").find(rest[digits]) != std::string_view::npos;
      if (ok) {
        // The accepted forms hold the width to 99 at most, which bounds the padding a manifest can
        // ask for.
        for (char c : run) width = width * 10 + (c - '0');
        type = rest[digits];
        at = digits + 1;
      }
    }
    ok = ok && at < rest.size() && rest[at] == '$';
    // Just the dollar is consumed, so a later one can still open an identifier: "a$b$Number$" with
    // number 7 gives "a$b7".
    if (!ok) {
      out += '$';
      ++i;
      continue;
    }
    if (name == "RepresentationID") {
      out += rep_id;
    } else {
      // SubNumber falls through to number, like Number itself.
      const int64_t v = name == "Bandwidth" ? bandwidth : name == "Time" ? time : number;
      out += Formatted(v, width, type);
    }
    // Skips the opening dollar, the at characters up to the closing one, and that one too. For
    // "$Number%05d$" at is 10, so i moves by 12.
    i += 1 + at + 1;
  }
  return out;
}

// The size is asked for first because the pieces are cut from it; if that fails, the error is
// returned and nothing is cut.
core::Result<std::vector<native::Segment>> Chunk(const core::Context& ctx,
                                                 const fetch::Client& client,
                                                 std::string_view url) {
  auto size = client.Size(ctx, url);
  if (!size) return core::Fail(size.error());
  return native::Pieces(url, size->size, size->ranged);
}

}  // namespace dovrik::media::dash
