// The log handler between the torrent code (and the BitTorrent library, whose records the service
// routes through it) and the daemon's logger: it drops records below a minimum level and rewrites
// messages and attributes so that tracker URLs with pass keys, magnet links, query strings and
// user information never reach a log. The generic RedactString runs after the torrent-specific
// rewriting, so everything it masks stays masked.
//
// Thread-safety: handlers are immutable once built (WithAttrs and WithGroup make new ones), so the
// library's threads and the torrent code log through them at once without locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace dovrik::torrent {

// next wrapped so that records below min are dropped and the rest are redacted. The service wraps
// its own logger with debug and the library's with warn. A null next drops everything.
std::shared_ptr<core::Handler> NewRedactingHandler(std::shared_ptr<core::Handler> next,
                                                   core::Level min);

// The attribute with its value redacted, key unchanged: texts through RedactText, groups member by
// member, objects (errors included) replaced by their redacted text form only when redaction
// changes it; numbers, booleans, durations and times unchanged.
core::Attr RedactAttr(const core::Attr& attr);

// Every URL (http, https, udp, ws, wss) and magnet link in text through RedactTrackerURL, then the
// whole text through the generic RedactString.
std::string RedactText(std::string_view text);

// One URL, stricter than security::RedactURL because trackers carry pass keys in their paths:
// "magnet:?redacted" for a magnet link; "[redacted-url]" when it does not parse; else the
// URL with the user "redacted" (no password), the query "redacted", no fragment, and every path
// segment of 16 or more letters, digits, "_" or "-" (a likely pass key) as "redacted".
std::string RedactTrackerURL(std::string_view text);

// An error whose task error's message RedactText changes becomes that task error alone (without
// the chain around it) with the redacted message; any other error is returned as it is. Errors
// leave the downloader through it, so pass keys and magnet links never reach a task or the API.
core::Error RedactErr(core::Error err);

}  // namespace dovrik::torrent
