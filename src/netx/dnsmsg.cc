/*
 * Writes and reads DNS messages in wire format. BuildQuery and BuildResponse append fields in
 * message order to a string; ParseDNSAnswer walks the same order with a Reader, whose position
 * moves on with each read, so no field may be skipped or reordered. The parser first collects the
 * usable records, then follows aliases from the question's name until it meets addresses. Names
 * read from a message are lower-cased and end in a dot, which lets them be compared as plain
 * strings.
 */
#include "netx/dnsmsg.h"

#include <set>

#include "core/text.h"

namespace dovrik::netx {
namespace {

// Counts the names examined, the question's own included: eight aliases can be followed, and the
// ninth name must have the addresses.
constexpr int kMaxChain = 9;

// Network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Each label is written after its length, and a zero byte ends the name: "a.example." becomes 1
// "a" 7 "example" 0. On failure the labels already written stay in out.
core::Result<void> PutName(std::string& out, std::string_view name) {
  if (name.empty() || name.back() != '.') return core::Fail(core::Errorf("name {} is not absolute", core::Quote(name)));
  if (name.size() > 255) return core::Fail(core::Error::New("name too long"));
  // The root has no labels; the loop below would reject it as an empty one.
  if (name == ".") {
    out += '\0';
    return {};
  }
  size_t start = 0;
  while (start < name.size()) {
    // Finds a dot on each round, because the name is known to end with one.
    size_t dot = name.find('.', start);
    size_t len = dot - start;
    if (len == 0) return core::Fail(core::Errorf("empty label in name {}", core::Quote(name)));
    // A longer length would run into the top two bits, which mark a compression pointer.
    if (len > 63) return core::Fail(core::Errorf("label too long in name {}", core::Quote(name)));
    out += static_cast<char>(len);
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out += '\0';
  return {};
}

// Checks bounds before touching the bytes. It holds a view, so the message must outlive the reader
// and whatever Bytes returns.
class Reader {
 public:
  explicit Reader(std::string_view msg) : msg_(msg) {}
  size_t pos = 0;

  core::Result<uint16_t> U16() {
    if (pos + 2 > msg_.size()) return core::Fail(core::Error::New("insufficient data"));
    // The casts keep a byte such as 0x80 from being sign-extended where char is signed.
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(msg_[pos]) << 8) | static_cast<uint8_t>(msg_[pos + 1]));
    pos += 2;
    return v;
  }
  core::Result<uint32_t> U32() {
    auto hi = U16();
    if (!hi) return core::Fail(hi.error());
    auto lo = U16();
    if (!lo) return core::Fail(lo.error());
    return (static_cast<uint32_t>(*hi) << 16) | *lo;
  }
  // A name at pos (pointers followed), lower-cased with trailing dot; pos moves past it.
  core::Result<std::string> Name() { return NameAt(&pos); }
  // Works on a position of the caller's choice, so an alias target inside record data can be read
  // without moving pos. On success *at stands after the name as stored at that place, not after
  // the spot a pointer led to.
  core::Result<std::string> NameAt(size_t* at) {
    std::string out;
    size_t p = *at;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (p >= msg_.size()) return core::Fail(core::Error::New("insufficient data for name"));
      uint8_t len = static_cast<uint8_t>(msg_[p]);
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= msg_.size()) return core::Fail(core::Error::New("insufficient data for pointer"));
        // The low 14 bits are an offset from the start of the message: 0xc0 0x0c gives 12, the
        // first byte after the header.
        size_t target = ((len & 0x3f) << 8) | static_cast<uint8_t>(msg_[p + 1]);
        // Only the first pointer fixes where the stored name ends; later ones lie elsewhere in the
        // message.
        if (!jumped) *at = p + 2;
        jumped = true;
        // The limit on hops ends a chain of pointers that leads back to itself.
        if (++hops > 64 || target >= msg_.size()) return core::Fail(core::Error::New("too many compression pointers"));
        p = target;
        continue;
      }
      if (len & 0xc0) return core::Fail(core::Error::New("invalid label type"));
      if (len == 0) {
        if (!jumped) *at = p + 1;
        if (out.empty()) out = ".";
        if (out.size() > 255) return core::Fail(core::Error::New("name too long"));
        return out;
      }
      if (p + 1 + len > msg_.size()) return core::Fail(core::Error::New("insufficient data for label"));
      out += core::AsciiLower(msg_.substr(p + 1, len));
      out += '.';
      p += 1 + len;
    }
  }
  core::Result<std::string_view> Bytes(size_t n) {
    if (pos + n > msg_.size()) return core::Fail(core::Error::New("insufficient data"));
    auto v = msg_.substr(pos, n);
    pos += n;
    return v;
  }
  std::string_view msg() const { return msg_; }

 private:
  std::string_view msg_;
};

// Codes 0 and 3 have no names here because ParseDNSAnswer deals with them before asking.
std::string RCodeName(int rcode) {
  switch (rcode) {
    case 1: return "RCodeFormatError";
    case 2: return "RCodeServerFailure";
    case 4: return "RCodeNotImplemented";
    case 5: return "RCodeRefused";
    default: return std::to_string(rcode);
  }
}

// An answer reduced to what the alias walk needs: either ip or cname is filled, according to the
// record type.
struct Rec {
  std::string name;
  uint32_t ttl;
  std::string cname;
  std::optional<IP> ip;
};

}  // namespace

core::Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::string out;
  Put16(out, id);
  Put16(out, 0x0100);  // RD
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  if (auto ok = PutName(out, name); !ok) return core::Fail(ok.error());
  Put16(out, qtype);
  Put16(out, kClassIN);
  return out;
}

// Success does not promise addresses: not_found marks a name that does not exist, and an empty ips
// without it means that the walk found no address of the asked type.
core::Result<DNSAnswer> ParseDNSAnswer(std::string_view msg, uint16_t qtype, std::string_view qname,
                                       uint16_t id) {
  Reader r(msg);
  auto malformed = [](std::string_view what, const core::Error& e) {
    return core::Fail(core::Error::New(std::string(what) + e.Message()));
  };
  uint16_t h[6];
  // Six words: id, flags, then the counts of questions, answers, authority and additional records.
  // The last two sections are not read.
  for (auto& v : h) {
    auto x = r.U16();
    if (!x) return malformed("malformed DNS response: ", x.error());
    v = *x;
  }
  // The top flag bit marks a response; the id ties it to the query sent.
  if (!(h[1] & 0x8000) || h[0] != id) return core::Fail(core::Error::New("unexpected DNS message"));
  DNSAnswer ans;
  ans.truncated = (h[1] & 0x0200) != 0;
  int rcode = h[1] & 0x0f;
  if (rcode == 3) {
    ans.not_found = true;
    return ans;
  }
  if (rcode != 0) return core::Fail(core::Error::New("DNS server failure (" + RCodeName(rcode) + ")"));
  if (h[2] == 0) return core::Fail(core::Error::New("malformed DNS question: no question"));
  std::string want = core::AsciiLower(qname);
  for (int q = 0; q < h[2]; ++q) {
    auto name = r.Name();
    if (!name) return malformed("malformed DNS question: ", name.error());
    auto type = r.U16();
    // A failed type read is carried into cls, so the single check below covers both.
    auto cls = type ? r.U16() : core::Result<uint16_t>(core::Fail(type.error()));
    if (!cls) return malformed("malformed DNS question: ", cls.error());
    // Names from the Reader end in a dot, so qname must as well or nothing matches.
    if (q == 0 && (*type != qtype || *name != want)) {
      return core::Fail(core::Error::New("DNS answer does not match the question"));
    }
  }
  std::vector<Rec> recs;
  for (int a = 0; a < h[3]; ++a) {
    auto name = r.Name();
    if (!name) return malformed("malformed DNS answer: ", name.error());
    auto type = r.U16();
    if (!type) return malformed("malformed DNS answer: ", type.error());
    auto cls = r.U16();
    if (!cls) return malformed("malformed DNS answer: ", cls.error());
    auto ttl = r.U32();
    if (!ttl) return malformed("malformed DNS answer: ", ttl.error());
    auto rdlen = r.U16();
    if (!rdlen) return malformed("malformed DNS answer: ", rdlen.error());
    // Kept because an alias target may point anywhere in the message and has to be decoded from
    // its absolute offset, not from the cut-out data.
    size_t rdstart = r.pos;
    // Moves pos to the next record whatever the type, which is what lets the branches below skip
    // records.
    auto rdata = r.Bytes(*rdlen);
    if (!rdata) return malformed("malformed DNS answer: ", rdata.error());
    if (*cls != kClassIN) continue;
    Rec rec{*name, *ttl, "", std::nullopt};
    if (*type == kTypeA && qtype == kTypeA) {
      if (rdata->size() != 4) return core::Fail(core::Error::New("malformed DNS answer: bad A record"));
      const auto* b = reinterpret_cast<const uint8_t*>(rdata->data());
      rec.ip = IP::V4(b[0], b[1], b[2], b[3]);
    } else if (*type == kTypeAAAA && qtype == kTypeAAAA) {
      if (rdata->size() != 16) return core::Fail(core::Error::New("malformed DNS answer: bad AAAA record"));
      IP ip;
      std::copy(rdata->begin(), rdata->end(), ip.bytes.begin());
      rec.ip = ip;
    } else if (*type == kTypeCNAME) {
      size_t at = rdstart;
      auto target = r.NameAt(&at);
      if (!target) return malformed("malformed DNS answer: ", target.error());
      rec.cname = *target;
    } else {
      continue;
    }
    recs.push_back(std::move(rec));
  }
  // Names already visited; aliases that lead from a to b and back to a stop the walk there.
  std::set<std::string> seen;
  std::string cur = want;
  bool have_ttl = false;
  auto take_ttl = [&](uint32_t t) {
    // Keeps the shortest lifetime along the path: an alias with 60 and an address with 300 give
    // 60.
    if (!have_ttl || t < ans.ttl) ans.ttl = t;
    have_ttl = true;
  };
  for (int i = 0; i < kMaxChain && seen.insert(cur).second; ++i) {
    const Rec* cname = nullptr;
    // Matching by name makes the order of the records irrelevant and leaves out those off the
    // path.
    for (const Rec& rec : recs) {
      if (rec.name != cur) continue;
      if (rec.ip) {
        ans.ips.push_back(*rec.ip);
        take_ttl(rec.ttl);
      } else if (!cname) {
        cname = &rec;
      }
    }
    // Addresses at a name win over an alias there; with neither, the walk ends with ips empty.
    if (!ans.ips.empty() || !cname) break;
    take_ttl(cname->ttl);
    cur = cname->cname;
  }
  return ans;
}

std::string BuildResponse(uint16_t id, std::string_view qname, uint16_t qtype, int rcode,
                          const std::vector<DNSRecord>& answers, bool truncated) {
  std::string out;
  Put16(out, id);
  // 0x8180 sets the response, recursion desired and recursion available bits; with rcode 3 the
  // word is 0x8183, and truncation adds 0x0200.
  Put16(out, static_cast<uint16_t>(0x8180 | (truncated ? 0x0200 : 0) | (rcode & 0xf)));
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(answers.size()));
  Put16(out, 0);
  Put16(out, 0);
  (void)PutName(out, qname);
  Put16(out, qtype);
  Put16(out, kClassIN);
  for (const DNSRecord& a : answers) {
    // The owner name as a pointer to the question when it is the question's name.
    if (core::AsciiLower(a.name) == core::AsciiLower(qname)) {
      // A pointer to offset 12, where the question's name starts; it holds because the question
      // directly follows the 12-byte header.
      Put16(out, 0xc00c);
    } else {
      (void)PutName(out, a.name);
    }
    Put16(out, a.type);
    Put16(out, a.cls);
    Put16(out, static_cast<uint16_t>(a.ttl >> 16));
    Put16(out, static_cast<uint16_t>(a.ttl & 0xffff));
    // Built apart because its length has to be written before it.
    std::string rdata;
    if (a.type == kTypeCNAME) {
      (void)PutName(rdata, a.data);
    } else if (auto ip = ParseIP(a.data)) {
      if (a.type == kTypeA) {
        // An IPv4 address occupies the last 4 of the 16 bytes.
        rdata.append(reinterpret_cast<const char*>(ip->bytes.data() + 12), 4);
      } else {
        rdata.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
      }
    } else {
      // Data that is not an address goes out byte for byte.
      rdata = a.data;
    }
    Put16(out, static_cast<uint16_t>(rdata.size()));
    out += rdata;
  }
  return out;
}

}  // namespace dovrik::netx
