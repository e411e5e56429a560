// DNS messages (RFC 1035, with name compression): building a one-question query and reading the
// answers of a response down to the addresses of a name, following its CNAME chain. Shared by the
// DNS-over-HTTPS resolver and the custom-server stub resolver. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "netx/ipaddr.h"

namespace dovrik::netx {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

// A query for name (absolute, with the trailing dot) of type qtype with only RD set. Refuses
// empty labels, labels over 63 bytes and names over 255 bytes.
[[nodiscard]] core::Result<std::string> BuildQuery(uint16_t id, std::string_view name,
                                                   uint16_t qtype);

struct DNSAnswer {
  std::vector<IP> ips;
  uint32_t ttl = 0;        // the smallest TTL of the records used
  bool not_found = false;  // NXDOMAIN
  bool truncated = false;  // TC was set
};

// Reads a response to a query of qtype for qname (with trailing dot): it must have QR set and the
// given id; NXDOMAIN gives not_found; other RCODEs fail with "DNS server failure (<name>)"; the
// first question must match; the answer section's chain from qname (at most 9 names, no name
// twice) gives the addresses.
[[nodiscard]] core::Result<DNSAnswer> ParseDNSAnswer(std::string_view msg, uint16_t qtype,
                                                     std::string_view qname, uint16_t id = 0);

// A response message, for tests and scripted servers.
struct DNSRecord {
  std::string name;  // with trailing dot
  uint16_t type = kTypeA;
  uint16_t cls = kClassIN;
  uint32_t ttl = 60;
  std::string data;  // A/AAAA: the address text; CNAME: the target name
};
std::string BuildResponse(uint16_t id, std::string_view qname, uint16_t qtype, int rcode,
                          const std::vector<DNSRecord>& answers, bool truncated = false);

}  // namespace dovrik::netx
