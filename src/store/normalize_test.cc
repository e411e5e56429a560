/*
 * Checks NormalizeURL through a table of links and the exact keys they must give, covering
 * ordinary URLs, input that is only trimmed, and magnet links. One loop runs the rows, so a new
 * case needs just a new row.
 */
#include "store/normalize.h"

#include <gtest/gtest.h>

namespace dovrik::store {
namespace {

TEST(NormalizeURL, Keys) {
  struct Row {
    const char* name;
    const char* in;
    const char* want;
  };
  // Some rows come in pairs that mark a boundary. "?gclid=1" loses its question mark because its
  // query is emptied, while a bare "?" keeps it because an empty query is never filtered. The row
  // with "021" shows that ports are matched as text, and "B=%41+1;c=2" that kept pieces are
  // neither unescaped nor split at ";". The hex and base32 magnet rows expect the same key, so
  // both spellings of one hash meet.
  const Row rows[] = {
      {"case, userinfo, default port, fragment, tracking",
       "HTTP://User:Pw@EXAMPLE.com:80/Some/Path?utm_source=x&b=1&FBCLID=2#frag",
       "http://example.com/Some/Path?b=1"},
      {"https without path", "https://example.com", "https://example.com/"},
      {"other port kept, path added", "https://example.com:8443", "https://example.com:8443/"},
      {"ftp default port", "ftp://h.example:21/f", "ftp://h.example/f"},
      {"ftp other port", "ftp://h.example:2121/f", "ftp://h.example:2121/f"},
      {"port with leading zero", "ftp://h.example:021/f", "ftp://h.example:021/f"},
      {"ipv6 default port", "http://[2001:DB8::1]:80/x", "http://[2001:db8::1]/x"},
      {"ipv6 other port", "http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"trailing dot", "http://example.com./x", "http://example.com/x"},
      {"ipv4 untouched", "http://127.0.0.1:80/x", "http://127.0.0.1/x"},
      {"idna", "http://BÜcher.example/x", "http://xn--bcher-kva.example/x"},
      {"idna escaped", "http://b%C3%BCcher.example/x", "http://xn--bcher-kva.example/x"},
      {"idna refused stays lower", "http://A_B.example/x", "http://a_b.example/x"},
      {"idna refused non-ascii", "http://A\u2488B.example/x", "http://a\u2488b.example/x"},
      {"empty pieces", "http://h/x?a=1&&b=2", "http://h/x?a=1&b=2"},
      {"utm_ alone", "http://h/x?utm_=1&a=2", "http://h/x?a=2"},
      {"utm_ escaped", "http://h/x?utm%5F=1&a=2", "http://h/x?a=2"},
      {"utm encoded letter", "http://h/x?ut%6D_x=1&a=2", "http://h/x?a=2"},
      {"only tracking", "http://h/x?gclid=1", "http://h/x"},
      {"bare question mark kept", "http://h/x?", "http://h/x?"},
      {"raw pieces kept", "http://h/x?B=%41+1;c=2", "http://h/x?B=%41+1;c=2"},
      {"no scheme", "  example.com/x  ", "example.com/x"},
      {"white space", "   ", ""},
      {"unparsable", "http://[::1/x", "http://[::1/x"},
      {"path case and dots kept", "http://h/A/./b/../C/", "http://h/A/./b/../C/"},
      {"magnet hex upper",
       "magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=x&tr=udp://t",
       "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a"},
      {"magnet base32", "magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK",
       "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a"},
      {"magnet two xt sorted",
       "magnet:?xt=urn:btmh:1220AB&xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A",
       "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&xt=urn:btmh:1220ab"},
      {"magnet without xt", "magnet:?dn=A%20B&tr=x", "magnet:?dn=A%20B&tr=x"},
  };
  for (const auto& row : rows) {
    // The trace adds the row's name to a failure message; EXPECT_EQ lets the remaining rows run
    // after a mismatch.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NormalizeURL(row.in), row.want);
  }
}

}  // namespace
}  // namespace dovrik::store
