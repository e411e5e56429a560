// JSON forms of the statistics, log, network, engine, verification, integration, media, torrent and
// credential records.
#include <functional>

#include <gtest/gtest.h>

#include "core/credential.h"
#include "core/media_info.h"
#include "core/record_testing.h"
#include "core/system_info.h"

namespace dovrik::core {
namespace {

using namespace core::testing;  // NOLINT: test helpers

// One record type's expectations with the type itself erased: the two functions hide T, so rows
// for unrelated records sit in one array and run through one loop.
struct FormRow {
  const char* name;
  std::function<std::string()> empty;                       // the default record's form
  std::function<std::string(std::string_view)> round_trip;  // strict decode, then encode
  std::string_view empty_form;
  std::string_view full_form;  // every member present, in documented order
};

// Builds the row of record type T. The default record is made inside the lambda, when the loop
// calls it, not while the table is being filled.
template <class T>
FormRow Row(const char* name, std::string_view empty_form, std::string_view full_form) {
  return {name, [] { return Encode(T{}); }, StrictRoundTrip<T>, empty_form, full_form};
}

// Texts are compared whole, so a renamed, reordered or wrongly omitted member fails. A new member
// that is left out when empty changes neither text of its row: it is tested only once the full
// form carries it.
TEST(InformationRecords, EmptyAndFullFormsRoundTripInOrder) {
  // Members present in the full form but not in the empty one are those left out when empty:
  // DayStats drops byCategory and byDomain yet keeps its zero counts, and MediaHint shrinks to {}.
  // A list shown as [] or a time shown as year 1 is written even when unset.
  const FormRow rows[] = {
      Row<DayStats>("DayStats",
                    R"({"date":"","downloaded":0,"uploaded":0,"completed":0,"failed":0})",
                    R"({"date":"2024-02-29","downloaded":10,"uploaded":2,"completed":1,"failed":1,)"
                    R"("byCategory":{"iso":10},"byDomain":{"a.example":4,"b.example":6}})"),
      Row<LogEntry>("LogEntry", R"({"time":"0001-01-01T00:00:00Z","level":"","message":""})",
                    R"({"time":"2023-11-14T22:13:20.123456789Z","level":"warn","message":"slow",)"
                    R"("taskId":"t1","attrs":{"host":"x","speed":"1"}})"),
      Row<NetworkErrorRecord>(
          "NetworkErrorRecord",
          R"({"id":0,"time":"0001-01-01T00:00:00Z","host":"","kind":"","message":""})",
          R"({"id":7,"time":"2023-11-14T22:13:20Z","taskId":"t1","host":"example.com",)"
          R"("kind":"connection_refused","code":111,"message":"connect: connection refused"})"),
      Row<NetInterface>("NetInterface", R"({"name":"","up":false,"addrs":[]})",
                        R"({"name":"eth0","up":true,"addrs":["192.0.2.1/24","2001:db8::1/64"]})"),
      Row<NetworkStatus>(
          "NetworkStatus",
          R"({"online":false,"metered":false,"interfaces":[],"changedAt":"0001-01-01T00:00:00Z"})",
          R"({"online":true,"metered":true,"interfaces":[{"name":"lo","up":true,"addrs":[]}],)"
          R"("changedAt":"2023-11-14T22:13:20Z","reason":"metered connection"})"),
      Row<EngineInfo>(
          "EngineInfo",
          R"({"version":"","os":"","arch":"","startedAt":"0001-01-01T00:00:00Z","dataDir":"",)"
          R"("configDir":"","defaultDir":"","capabilities":{},"remote":false})",
          R"({"version":"1.0.0","commit":"abc","os":"linux","arch":"amd64",)"
          R"("startedAt":"2023-11-14T22:13:20Z","dataDir":"/d","configDir":"/c","defaultDir":"/dl",)"
          R"("capabilities":{"ftp":false,"http":true},"tools":{"ffmpeg":"6.0"},"remote":true})"),
      Row<VerifyResult>("VerifyResult", R"({"ok":false,"checked":[],"size":0,"sizeOk":false})",
                        R"({"ok":false,"checked":[{"algo":"sha256","value":"aa"}],)"
                        R"("expected":{"algo":"sha256","value":"bb"},"size":3,"sizeOk":true,)"
                        R"("missing":["/d/b"],"message":"checksum mismatch"})"),
      Row<IntegrationState>(
          "IntegrationState",
          R"({"autostart":false,"protocols":{"magnet":false,"dovrik":false},)"
          R"("fileTypes":{"torrent":false,"metalink":false},"contextMenu":false,"browsers":{}})",
          R"({"autostart":true,"protocols":{"magnet":true,"dovrik":true},)"
          R"("fileTypes":{"torrent":true,"metalink":false},"contextMenu":true,)"
          R"("browsers":{"chrome":true,"firefox":false},"managedByApp":["protocols.magnet"],)"
          R"("overridden":["fileTypes.torrent"]})"),
      Row<MediaFormat>(
          "MediaFormat", R"({"id":"","ext":"","hasVideo":false,"hasAudio":false})",
          R"({"id":"137","ext":"mp4","width":1920,"height":1080,"fps":29.97,)"
          R"("videoCodec":"avc1","audioCodec":"mp4a","bitrate":4500.5,"filesize":1000,)"
          R"("audioLanguage":"en","protocol":"https","note":"1080p","hasVideo":true,)"
          R"("hasAudio":true,"drm":true,"url":"https://v/","audioUrl":"https://a/"})"),
      Row<SubtitleTrack>(
          "SubtitleTrack", R"({"lang":""})",
          R"({"lang":"en","name":"English","ext":"vtt","auto":true,"url":"https://s/"})"),
      Row<PlaylistInfo>("PlaylistInfo", R"({"title":"","count":0,"entries":[]})",
                        R"({"id":"p","title":"P","count":1,"entries":[{"index":1,"id":"e",)"
                        R"("title":"E","url":"https://e/","duration":61.5}]})"),
      Row<MediaSource>(
          "MediaSource", R"({"kind":"","url":"","cookies":false,"engine":""})",
          R"({"kind":"stream","url":"https://s/m.m3u8","cookies":true,"engine":"native",)"
          R"("degraded":"login_required"})"),
      Row<MediaAttempt>("MediaAttempt", R"({"kind":"","url":"","cookies":false,"ok":false})",
                        R"({"kind":"page","url":"https://p/","cookies":false,"ok":false,)"
                        R"("reason":"geo_blocked","message":"not available"})"),
      Row<MediaInfo>(
          "MediaInfo", R"({"title":""})",
          R"({"id":"v","title":"T","uploader":"U","uploadDate":"20240101","duration":3.5,)"
          R"("thumbnail":"https://t/","webpageUrl":"https://w/","extractor":"generic",)"
          R"("isLive":true,"drm":true,"formats":[{"id":"1","ext":"webm","hasVideo":false,)"
          R"("hasAudio":true}],"subtitles":[{"lang":"fr"}],"audioLanguages":["en","fr"],)"
          R"("chapters":4,"playlist":{"title":"L","count":0,"entries":[]},)"
          R"("source":{"kind":"page","url":"https://w/","cookies":false,"engine":"ytdlp"},)"
          R"("attempts":[{"kind":"page","url":"https://w/","cookies":false,"ok":true}]})"),
      Row<MediaHint>("MediaHint", "{}",
                     R"({"duration":12.5,"width":640,"height":360,"title":"clip"})"),
      Row<MediaStream>("MediaStream", R"({"url":""})",
                       R"({"url":"https://s/v.mpd","type":"dash","mime":"application/dash+xml",)"
                       R"("size":5,"referer":"https://p/","cookies":"s=1"})"),
      Row<TorrentInfo>(
          "TorrentInfo", R"({"infoHash":"","name":"","totalSize":0,"pieceSize":0,"files":[]})",
          R"({"infoHash":"aa","name":"n","totalSize":3,"pieceSize":16384,)"
          R"("files":[{"index":0,"path":"n/a","size":3,"downloaded":0,"priority":1,)"
          R"("selected":true}],"trackers":["udp://t:80"],"comment":"c","private":true})"),
  };
  for (const FormRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.empty(), row.empty_form);
    // Reading the empty form back must accept its empty texts, such as "kind":"" of
    // NetworkErrorRecord, though a nonempty unknown kind is refused in the next test.
    EXPECT_EQ(row.round_trip(row.empty_form), row.empty_form);
    // Strict decoding refuses an unlisted member, so this also shows that the record lists each
    // name in the full form; encoding then shows that each value was kept.
    EXPECT_EQ(row.round_trip(row.full_form), row.full_form);
  }
}

// Each text holds one fault, and the expected message pins both the path built on the way down and
// the wording.
TEST(InformationRecords, StrictDecodingErrors) {
  EXPECT_EQ(StrictDecodeError<NetworkErrorRecord>(R"({"kind":"meltdown"})"),
            R"(kind: unknown value "meltdown")");
  // A map entry's path quotes its key in brackets, where a list element has its bare index. The
  // text "1" is not converted to the integer 1.
  EXPECT_EQ(StrictDecodeError<DayStats>(R"({"byDomain":{"a":"1"}})"),
            R"(byDomain["a"]: expected integer, got string)");
  // The path grows from playlist to playlist.entries, then playlist.entries[0], then .x. The
  // absent title and count raise no error, as a member missing from the text keeps its default.
  EXPECT_EQ(StrictDecodeError<MediaInfo>(R"({"playlist":{"entries":[{"index":1,"x":2}]}})"),
            "playlist.entries[0].x: unknown field");
  // The part after the path is ParseRFC3339's own message, passed on by DecodeValue, so a change
  // of its wording shows here.
  EXPECT_EQ(StrictDecodeError<LogEntry>(R"({"time":"yesterday"})"),
            R"(time: invalid RFC 3339 time "yesterday")");
}

// Runs the same record through several credential types, so a form that depended on the type could
// not let the secret through for one of them. A type added to CredentialType has to be added to
// the list by hand.
TEST(Credential, SecretNeverInTheJsonFormWhateverTheType) {
  const std::string_view types[] = {"basic", "bearer", "ssh_password", "ssh_key",
                                    "s3",    "proxy",  "api_key",      "archive"};
  for (std::string_view word : types) {
    SCOPED_TRACE(word);
    auto type = ParseEnum<CredentialType>(word);
    // Ends the test if the word is not a known type, before *type is read.
    ASSERT_TRUE(type);
    Credential c;
    c.id = "c1";
    c.name = "n";
    c.type = *type;
    c.host_pattern = "*.example.com";
    c.username = "u";
    // Upper case keeps the two searches below apart: find is case-sensitive, so one looks for this
    // value and the other for a member named secret.
    c.secret = "TOPSECRET";
    // extra is part of the JSON form, unlike secret, so whatever is stored in it can be read
    // there.
    c.extra = {{"region", "eu-west-1"}};
    // 1,700,000,000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, a whole second, so the
    // text has no fraction.
    c.created_at = Time(std::chrono::seconds(1'700'000'000));
    c.updated_at = c.created_at;
    std::string text = Encode(c);
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // In the format string {{ and }} stand for single braces; only the {} after type is filled,
    // with word.
    EXPECT_EQ(
        text,
        fmt::format(R"({{"id":"c1","name":"n","type":"{}","hostPattern":"*.example.com",)"
                    R"("username":"u","extra":{{"region":"eu-west-1"}},)"
                    R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"}})",
                    word));
    EXPECT_EQ(StrictRoundTrip<Credential>(text), text);
  }
  // Nor can a secret be read from that form: strictly it is an unknown member, loosely it is
  // ignored.
  EXPECT_EQ(StrictDecodeError<Credential>(R"({"secret":"x"})"), "secret: unknown field");
  auto loose = FromJson<Credential>(*ParseJson(R"({"secret":"x"})"));
  ASSERT_TRUE(loose.has_value()) << loose.error().Message();
  // Decoding touches only members the record lists, so secret keeps its default.
  EXPECT_EQ(loose->secret, "");
  EXPECT_EQ(StrictDecodeError<Credential>(R"({"type":"kerberos"})"),
            R"(type: unknown value "kerberos")");
}

}  // namespace
}  // namespace dovrik::core
