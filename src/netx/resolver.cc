/*
 * Looks names up through glibc's asynchronous getaddrinfo_a, so that a waiting caller can notice
 * its context ending. LookupIP answers literals at once; otherwise it queues a request, polls it
 * in short slices, and turns the result list into distinct addresses of the wanted family.
 * Failures go through DNSErr, which fills one error record for all lookups here.
 * MergeAddressAnswers joins separate A and AAAA results under the same error form.
 */
#include "netx/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/classify.h"

namespace dovrik::netx {
namespace {

class GaiResolver final : public Resolver {
 public:
  core::Result<std::vector<IP>> LookupIP(const core::Context& ctx, std::string_view network,
                                         std::string_view host) override {
    // A literal never reaches the system resolver. One of the other family gives an empty list
    // here, not an error.
    if (auto ip = ParseIPLiteral(host)) return FilterFamily(network, {*ip});
    // The request keeps a bare pointer to this copy, which also supplies the terminating null that
    // a string_view may lack.
    std::string name(host);
    addrinfo hints{};
    hints.ai_family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
    // Fixing the socket type avoids getting the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    gaicb req{};
    req.ar_name = name.c_str();
    req.ar_request = &hints;
    gaicb* list[1] = {&req};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
      return core::Fail(DNSErr("resolver unavailable", name, "", false, false));
    }
    // gai_suspend cannot be woken by the context; short slices bound how late a cancel is seen.
    int rc;
    // The request, its hints and the name live in this frame, so the function must not return
    // while the lookup is still in progress.
    while ((rc = gai_error(&req)) == EAI_INPROGRESS) {
      if (ctx.IsDone()) {
        // A request already being worked on may refuse to be cancelled; the loop then goes on
        // waiting until it finishes by itself.
        if (gai_cancel(&req) == EAI_CANCELED) {
          bool timed_out = core::Is(ctx.Err(), core::ErrDeadlineExceeded);
          return core::Fail(DNSErr(ctx.Err().Message(), name, "", timed_out, false));
        }
      }
      // 20 ms.
      timespec slice{0, 20'000'000};
      const gaicb* wait[1] = {&req};
      gai_suspend(wait, 1, &slice);
    }
    if (rc != 0) {
      if (req.ar_result) freeaddrinfo(req.ar_result);
      if (ctx.IsDone() && rc == EAI_CANCELED) {
        return core::Fail(DNSErr(ctx.Err().Message(), name, "",
                                 core::Is(ctx.Err(), core::ErrDeadlineExceeded), false));
      }
      bool not_found = rc == EAI_NONAME || rc == EAI_NODATA;
      // A temporary failure counts as a timeout only if the context has ended as well.
      return core::Fail(DNSErr(not_found ? "no such host" : gai_strerror(rc), name, "",
                               rc == EAI_AGAIN && ctx.IsDone(), not_found));
    }
    std::vector<IP> out;
    for (addrinfo* ai = req.ar_result; ai; ai = ai->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
      if (auto ip = FromSockaddr(ss)) {
        if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
      }
    }
    freeaddrinfo(req.ar_result);
    out = FilterFamily(network, std::move(out));
    // The name may exist with addresses of the other family alone; that is reported as not found
    // too.
    if (out.empty()) return core::Fail(DNSErr("no such host", name, "", false, true));
    return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  static auto r = std::make_shared<GaiResolver>();
  return r;
}

core::Error DNSErr(std::string reason, std::string name, std::string server, bool timed_out,
                   bool not_found) {
  auto e = std::make_shared<core::DNSError>();
  e->reason = std::move(reason);
  e->name = std::move(name);
  e->server = std::move(server);
  e->timed_out = timed_out;
  e->not_found = not_found;
  return core::Error(e);
}

core::Result<std::vector<IP>> MergeAddressAnswers(const core::Result<std::vector<IP>>& a,
                                                  const core::Result<std::vector<IP>>& aaaa,
                                                  std::string_view host, std::string_view server) {
  std::vector<IP> out;
  if (a) out = *a;
  if (aaaa) out.insert(out.end(), aaaa->begin(), aaaa->end());
  if (!out.empty()) return out;
  if (!a) {
    auto dns = core::As<core::DNSError>(a.error());
    // With "no such host" for A and a server failure for AAAA, the AAAA error is returned, because
    // the name may still have IPv6 addresses that could not be asked for.
    if (dns && dns->not_found && !aaaa) return core::Fail(aaaa.error());
    return core::Fail(a.error());
  }
  if (!aaaa) return core::Fail(aaaa.error());
  return core::Fail(DNSErr("no such host", std::string(host), std::string(server), false, true));
}

std::vector<IP> FilterFamily(std::string_view network, std::vector<IP> ips) {
  // Only the last character counts, so "tcp4" selects like "ip4", and a name ending in neither
  // digit keeps the whole list.
  bool only4 = network.ends_with('4'), only6 = network.ends_with('6');
  if (!only4 && !only6) return ips;
  std::erase_if(ips, [&](const IP& ip) { return only4 ? !ip.Is4() : ip.Is4(); });
  return ips;
}

}  // namespace dovrik::netx
