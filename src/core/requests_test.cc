/*
 * Pins the JSON form of the request, patch, filter, queue, probe and result types: member order,
 * what is left out, and the exact text of decoding errors. Most tests send a literal through
 * StrictRoundTrip and expect the same literal back, so a literal must list its members in the
 * encoder's order. MustDecode then gives a value whose fields are checked one by one, and encoding
 * a default-built value shows which members are written even when nothing was set. Error checks
 * compare the whole message, path included, so rewording a message breaks them. The tests share
 * only constants and can run in any order.
 */
#include "core/requests.h"

#include <gtest/gtest.h>

#include "core/queues.h"
#include "core/record_testing.h"

namespace dovrik::core {
namespace {

using namespace core::testing;  // NOLINT: test helpers

// Every member present, in documented order; decoding strictly and encoding again must give the
// same text byte for byte.
constexpr std::string_view kFullAddRequest =
    R"({"url":"https://example.com/a.iso","mirrors":["https://m.example.org/a.iso"],"kind":"http",)"
    R"("name":"a.iso","dir":"/home/u/Downloads","queueId":"main","groupId":"g1","priority":0,)"
    R"("category":"iso","tags":["x","y"],"dependsOn":["t0"],"start":false,)"
    R"("scheduledAt":"2023-11-14T22:13:20.5Z","source":"browser:chrome","referer":"https://example.com/",)"
    R"("pageUrl":"https://example.com/page","cookies":"a=b","headers":{"X-A":"1"},"size":1234,)"
    R"("mimeType":"application/x-iso9660-image","torrentFile":"ZDQ6aW5mb2Vl","metalinkFile":"PG1s",)"
    R"("options":{"connections":4},"dedupe":"ask","cookiesPolicy":"never","origin":"videoButton"})";

TEST(AddRequest, JsonRoundTripKeepsEveryMemberInOrder) {
  EXPECT_EQ(StrictRoundTrip<AddRequest>(kFullAddRequest), kFullAddRequest);
  auto r = MustDecode<AddRequest>(kFullAddRequest);
  // The JSON text is base64 and the field holds the decoded bytes: 12 characters without padding,
  // "ZDQ6aW5mb2Vl", give these 9 bytes.
  EXPECT_EQ(r.torrent_file, (Bytes{'d', '4', ':', 'i', 'n', 'f', 'o', 'e', 'e'}));
  EXPECT_EQ(r.metalink_file, (Bytes{'<', 'm', 'l'}));
  EXPECT_EQ(r.options.connections, 4);
  // Compares an optional with false, so a start lost in decoding fails here too: an empty optional
  // equals neither true nor false.
  EXPECT_EQ(r.start, false);

  // The empty request leaves out everything but the url and the options.
  EXPECT_EQ(Encode(AddRequest{}), R"({"url":"","options":{}})");
}

TEST(AddRequest, AbsentPriorityAndSourceTakeTheirDefaults) {
  auto absent = MustDecode<AddRequest>(R"({"url":"u"})");
  EXPECT_FALSE(absent.priority.has_value());
  // The default comes from the accessor and not from decoding: the field itself stays empty, so
  // absent gives 1 here while an explicit 0 below stays 0.
  EXPECT_EQ(absent.PriorityOrDefault(), 1);
  EXPECT_FALSE(absent.start.has_value());
  EXPECT_EQ(absent.SourceOrDefault(), "api");

  auto zero = MustDecode<AddRequest>(R"({"url":"u","priority":0,"start":true,"source":"cli"})");
  ASSERT_TRUE(zero.priority.has_value());
  EXPECT_EQ(zero.PriorityOrDefault(), 0);
  EXPECT_EQ(zero.start, true);
  EXPECT_EQ(zero.SourceOrDefault(), "cli");
  // A present zero priority stays in the JSON form.
  EXPECT_EQ(Encode(zero), R"({"url":"u","priority":0,"start":true,"source":"cli","options":{}})");
}

// The path in front of a message uses dots for members, a zero-based index for list items, as in
// tags[1], and a quoted key for map entries, as in headers["X-A"].
TEST(AddRequest, StrictDecodingErrorsNameTheMember) {
  struct Row {
    const char* name;
    std::string_view input;
    // The whole expected text. The two base64 rows reach different checks: "YWJjZA" has 6
    // characters and fails on length, while "ab-_" has 4 and fails at offset 2, the '-', counted
    // from 0.
    std::string_view message;
  } rows[] = {
      {"unknown member", R"({"url":"u","bogus":1})", "bogus: unknown field"},
      {"unknown nested member", R"({"options":{"media":{"x":1}}})",
       "options.media.x: unknown field"},
      {"unpadded base64", R"({"torrentFile":"YWJjZA"})",
       "torrentFile: illegal base64 data: length is not a multiple of 4"},
      {"base64 of another alphabet", R"({"metalinkFile":"ab-_"})",
       "metalinkFile: illegal base64 data at input byte 2"},
      {"bad kind", R"({"kind":"gopher"})", R"(kind: unknown value "gopher")"},
      {"bad time", R"({"scheduledAt":"tomorrow"})",
       R"(scheduledAt: invalid RFC 3339 time "tomorrow")"},
      {"priority as text", R"({"priority":"1"})", "priority: expected integer, got string"},
      {"header value not text", R"({"headers":{"X-A":1}})",
       R"(headers["X-A"]: expected string, got number)"},
      {"bad tag", R"({"tags":["a",false]})", "tags[1]: expected string, got boolean"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StrictDecodeError<AddRequest>(row.input), row.message);
  }
}

TEST(BatchAddRequest, JsonFormAndItemLimits) {
  constexpr std::string_view full =
      R"({"items":[{"url":"a","options":{}},{"url":"b","priority":3,"options":{}}],"groupName":"G",)"
      R"("groupId":"g","queueId":"q","dir":"/d","dedupe":"allow","sequential":true,"start":false})";
  EXPECT_EQ(StrictRoundTrip<BatchAddRequest>(full), full);
  // An empty items list is still written, unlike the batch's other members, which disappear when
  // unset.
  EXPECT_EQ(Encode(BatchAddRequest{}), R"({"items":[]})");
  EXPECT_EQ(StrictDecodeError<BatchAddRequest>(R"({"items":[{"url":"a","extra":1}]})"),
            "items[0].extra: unknown field");

  // Both limits are tested from each side: 0 fails and 1 passes, 10'000 passes and 10'001 fails.
  // An empty message stands for success.
  struct Row {
    size_t items;
    std::string_view message;
  } rows[] = {
      {0, "items: at least one item is required"},
      {1, ""},
      {10'000, ""},
      {10'001, "items: at most 10000 items per batch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.items);
    BatchAddRequest batch;
    // Fills the batch with default requests whose url is empty. They are accepted at 1 and 10'000,
    // so this check judges the number of items and not their content.
    batch.items.resize(row.items);
    auto checked = CheckItemCount(batch);
    EXPECT_EQ(ErrorText(checked), row.message);
    // Only a failed result holds an error to read, so the rows that pass must skip this part.
    if (!checked) {
      // The field carries the bare member name, apart from the message text that also starts with
      // it.
      EXPECT_EQ(As<ValidationError>(checked.error())->field, "items");
    }
  }
}

// The three lists appear even when empty, while groupId and a skipped entry's existingId appear
// only when set: the entry for "b" has none and must not gain an empty one.
TEST(BatchAddResult, EmptyListsAreWritten) {
  EXPECT_EQ(Encode(BatchAddResult{}), R"({"tasks":[],"skipped":[],"errors":[]})");
  constexpr std::string_view text =
      R"({"tasks":[],"skipped":[{"url":"a","reason":"duplicate","existingId":"t1"},)"
      R"({"url":"b","reason":"excluded"}],"errors":[{"url":"c","error":"bad url"}],"groupId":"g"})";
  EXPECT_EQ(StrictRoundTrip<BatchAddResult>(text), text);
}

// A patch member has to tell three cases apart: absent, present but empty, and present with a
// value. Folding the first two together would either lose a request to clear a member or clear
// members nobody mentioned.
TEST(TaskPatch, AbsentLeavesAlonePresentReplacesEvenWhenEmpty) {
  EXPECT_EQ(Encode(TaskPatch{}), "{}");

  auto absent = MustDecode<TaskPatch>(R"({"name":"n"})");
  EXPECT_FALSE(absent.tags.has_value());
  EXPECT_FALSE(absent.headers.has_value());
  EXPECT_FALSE(absent.favorite.has_value());

  // The input puts headers before favorite, yet the encoding expected below puts it after
  // speedLimit: decoding takes members in another order, encoding uses its own.
  auto cleared = MustDecode<TaskPatch>(
      R"({"name":"","tags":[],"headers":{},"favorite":false,"speedLimit":0,"scheduledAt":""})");
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(cleared.tags.has_value());
  EXPECT_TRUE(cleared.tags->empty());
  ASSERT_TRUE(cleared.headers.has_value());
  EXPECT_EQ(cleared.favorite, false);
  EXPECT_EQ(cleared.speed_limit, 0);
  EXPECT_EQ(cleared.name, "");
  // Present-and-empty members survive encoding, so the patch means the same after a round trip.
  EXPECT_EQ(
      Encode(cleared),
      R"({"name":"","tags":[],"favorite":false,"speedLimit":0,"headers":{},"scheduledAt":""})");

  // A JSON null reads as absent.
  auto null_tags = MustDecode<TaskPatch>(R"({"tags":null})");
  EXPECT_FALSE(null_tags.tags.has_value());
}

TEST(TaskPatch, EveryMemberInDocumentedOrder) {
  constexpr std::string_view full =
      R"({"name":"n","dir":"/d","url":"https://x/","mirrors":[],"priority":2,"queueId":"q",)"
      R"("groupId":"g","category":"c","tags":["t"],"favorite":true,"archived":false,"speedLimit":10,)"
      R"("connections":2,"maxConnections":8,"headers":{"A":"b"},"cookies":"k=v","credentialId":"cr",)"
      R"("checksum":{"algo":"sha256","value":"ab"},"dependsOn":["t1"],"scheduledAt":"2024-01-02T03:04:05Z",)"
      R"("postActions":[{"type":"move","params":{"to":"/x"}}],"media":{"audioOnly":true},)"
      R"("torrent":{"sequential":true}})";
  // The literal includes an empty mirrors list and a false archived, so present-but-empty members
  // are covered in the full form as well.
  EXPECT_EQ(StrictRoundTrip<TaskPatch>(full), full);
  EXPECT_EQ(StrictDecodeError<TaskPatch>(R"({"checksum":{"algo":"a","value":"b","x":1}})"),
            "checksum.x: unknown field");
  // An add request accepts size, but a patch does not, so strict decoding reports it as unknown.
  EXPECT_EQ(StrictDecodeError<TaskPatch>(R"({"size":1})"), "size: unknown field");
}

// The result has two layers: the outer one fails on text that is not a time, and the inner
// optional is empty when the text was empty, meaning the schedule is cleared.
TEST(TaskPatch, ScheduledAtEmptyClearsAndOtherTextsMustBeTimes) {
  auto cleared = ParseScheduledAt("");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->has_value());

  // The offset must be applied: 23:13:20 at +01:00 is 22:13:20 UTC, which is 1'700'000'000 seconds
  // after the 1970 epoch.
  auto at = ParseScheduledAt("2023-11-14T23:13:20+01:00");
  ASSERT_TRUE(at);
  ASSERT_TRUE(at->has_value());
  // The first star unwraps the result and the second the optional, hence the two assertions before
  // it.
  EXPECT_EQ(**at, Time(std::chrono::seconds(1'700'000'000)));

  auto bad = ParseScheduledAt("soon");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(scheduledAt: invalid RFC 3339 time "soon")");
  EXPECT_NE(As<ValidationError>(bad.error()), nullptr);
}

TEST(TaskFilter, JsonRoundTripAndEnumLists) {
  constexpr std::string_view full =
      R"({"ids":["a"],"statuses":["queued","failed"],"kinds":["torrent"],"queueId":"q","groupId":"g",)"
      R"("category":"c","favorite":false,"archived":true,"query":"linux iso","domain":"example.com",)"
      R"("exts":["iso"],"minSize":1,"maxSize":2,"since":"2023-11-14T22:13:20Z",)"
      R"("until":"2023-11-15T22:13:20Z","source":"browser:*","hasError":false,"sort":"size",)"
      R"("order":"desc","offset":20,"limit":10})";
  EXPECT_EQ(StrictRoundTrip<TaskFilter>(full), full);
  EXPECT_EQ(Encode(TaskFilter{}), "{}");
  auto f = MustDecode<TaskFilter>(R"({"favorite":false})");
  EXPECT_EQ(f.favorite, false);  // only non-favorites, not "no condition"
  EXPECT_EQ(StrictDecodeError<TaskFilter>(R"({"statuses":["queued","sleeping"]})"),
            R"(statuses[1]: unknown value "sleeping")");

  // An empty page still writes its list and its total.
  EXPECT_EQ(Encode(TaskPage{}), R"({"tasks":[],"total":0})");
}

TEST(Queue, CountsAreKeyedByStatusWord) {
  Queue q;
  q.id = "main";
  q.name = "Main";
  q.created_at = Time(std::chrono::seconds(1'700'000'000));
  // A new queue has priority 1, not 0. Zero numbers and false flags are written, while the unset
  // dir, afterComplete and counts are left out.
  EXPECT_EQ(Encode(q),
            R"({"id":"main","name":"Main","maxActive":0,"sequential":false,"priority":1,)"
            R"("speedLimit":0,"stopped":false,"order":0,"createdAt":"2023-11-14T22:13:20Z"})");

  constexpr std::string_view full =
      R"({"id":"q","name":"Q","maxActive":3,"sequential":true,"priority":2,"speedLimit":100,)"
      R"("dir":"/d","stopped":true,"afterComplete":"shutdown","order":4,)"
      R"("createdAt":"2023-11-14T22:13:20Z","counts":{"active":1,"queued":5}})";
  EXPECT_EQ(StrictRoundTrip<Queue>(full), full);
  auto decoded = MustDecode<Queue>(full);
  // The map key is the Status value, so the word "queued" was converted while decoding.
  EXPECT_EQ(decoded.counts.at(Status::kQueued), 5);
  // A bad map key is reported as an unknown key, where a bad enum value elsewhere is an unknown
  // value.
  EXPECT_EQ(StrictDecodeError<Queue>(R"({"counts":{"sleeping":1}})"),
            R"(counts["sleeping"]: unknown key "sleeping")");
}

TEST(QueueAndGroupPatches, AbsentVersusPresent) {
  EXPECT_EQ(Encode(QueuePatch{}), "{}");
  constexpr std::string_view queue_patch =
      R"({"name":"","maxActive":0,"sequential":false,"priority":0,"speedLimit":0,"dir":"",)"
      R"("stopped":false,"afterComplete":"","order":0})";
  // Every member here is empty, zero or false, and none may be dropped, since each one is a
  // requested change.
  EXPECT_EQ(StrictRoundTrip<QueuePatch>(queue_patch), queue_patch);
  auto q = MustDecode<QueuePatch>(R"({"stopped":true})");
  EXPECT_FALSE(q.name.has_value());
  EXPECT_EQ(q.stopped, true);

  EXPECT_EQ(Encode(GroupPatch{}), "{}");
  constexpr std::string_view group_patch =
      R"({"name":"n","dir":"","queueId":"q","namingTemplate":"{name}"})";
  EXPECT_EQ(StrictRoundTrip<GroupPatch>(group_patch), group_patch);

  constexpr std::string_view group =
      R"({"id":"g","name":"G","dir":"/d","queueId":"q","namingTemplate":"t",)"
      R"("createdAt":"2023-11-14T22:13:20Z","total":5,"completed":2,"active":1,"failed":1,)"
      R"("size":100,"downloaded":50})";
  EXPECT_EQ(StrictRoundTrip<Group>(group), group);
  // A creation time that was never set is written as the first day of year 1 instead of being
  // omitted.
  EXPECT_EQ(Encode(Group{}),
            R"({"id":"","name":"","createdAt":"0001-01-01T00:00:00Z","total":0,"completed":0,)"
            R"("active":0,"failed":0,"size":0,"downloaded":0})");
}

TEST(RemoveOptions, NoMemberIsOmitted) {
  EXPECT_EQ(Encode(RemoveOptions{}), R"({"deleteFiles":false,"trash":false,"keepHistory":false})");
  EXPECT_EQ(
      StrictRoundTrip<RemoveOptions>(R"({"deleteFiles":true,"trash":true,"keepHistory":true})"),
      R"({"deleteFiles":true,"trash":true,"keepHistory":true})");
}

TEST(BulkAction, EveryActionWordAndTheRequestForms) {
  const std::string_view words[] = {"start",       "pause",       "resume",      "restart",
                                    "remove",      "setPriority", "moveToQueue", "setGroup",
                                    "setFavorite", "archive",     "setCategory", "setSpeedLimit",
                                    "verify"};
  for (std::string_view word : words) {
    SCOPED_TRACE(word);
    auto action = ParseEnum<BulkAction>(word);
    ASSERT_TRUE(action);
    // Guards against a word that parses successfully but maps to the "none" action.
    EXPECT_NE(*action, BulkAction::kNone);
    EXPECT_EQ(ToString(*action), word);
  }
  // An absent action stays "none", which the engine refuses; it never becomes a real action.
  EXPECT_EQ(MustDecode<BulkActionRequest>("{}").action, BulkAction::kNone);
  EXPECT_EQ(StrictDecodeError<BulkActionRequest>(R"({"action":"delete"})"),
            R"(action: unknown value "delete")");

  // Values in params are text, so the priority is "3" here and not the number 3 used in other
  // requests.
  constexpr std::string_view with_filter =
      R"({"action":"setPriority","filter":{"statuses":["paused"]},"params":{"priority":"3"}})";
  EXPECT_EQ(StrictRoundTrip<BulkActionRequest>(with_filter), with_filter);
  auto r = MustDecode<BulkActionRequest>(with_filter);
  EXPECT_TRUE(r.ids.empty());
  ASSERT_TRUE(r.filter.has_value());
  EXPECT_EQ(r.filter->statuses, std::vector<Status>{Status::kPaused});
  // Without a filter member the optional stays empty, which keeps "no filter" distinct from a
  // filter without conditions.
  EXPECT_FALSE(MustDecode<BulkActionRequest>(R"({"action":"pause","ids":["a"]})").filter);

  // The failed map, from task identifier to message, is omitted when empty, but affected is
  // written even at 0.
  EXPECT_EQ(Encode(BulkActionResult{}), R"({"affected":0})");
  EXPECT_EQ(StrictRoundTrip<BulkActionResult>(R"({"affected":2,"failed":{"t1":"task not found"}})"),
            R"({"affected":2,"failed":{"t1":"task not found"}})");
}

// index and selected are written even at 0 and false; priority appears only when it was given, and
// a given 0 counts.
TEST(FileSelection, PriorityAbsentDiffersFromZero) {
  EXPECT_EQ(Encode(FileSelection{}), R"({"index":0,"selected":false})");
  auto zero = MustDecode<FileSelection>(R"({"index":2,"selected":true,"priority":0})");
  EXPECT_EQ(zero.priority, 0);
  EXPECT_EQ(Encode(zero), R"({"index":2,"selected":true,"priority":0})");
}

TEST(Probe, RequestAndResultForms) {
  EXPECT_EQ(Encode(ProbeRequest{}), R"({"url":""})");
  constexpr std::string_view request =
      R"({"url":"magnet:?xt=urn:btih:aa","kind":"torrent","headers":{"A":"1"},"cookies":"c=1",)"
      R"("referer":"r","credentialId":"c1","proxy":"socks5://127.0.0.1:1080","torrentFile":"AAE=",)"
      R"("metalinkFile":"Ag==","media":true})";
  EXPECT_EQ(StrictRoundTrip<ProbeRequest>(request), request);
  // "AAE=" is four characters with one pad, so it decodes to two bytes, 0 and 1; the round trip
  // above also needs the pad written back.
  EXPECT_EQ(MustDecode<ProbeRequest>(request).torrent_file, (Bytes{0, 1}));

  // size starts at -1 rather than 0, and the unset kind is written as an empty word.
  EXPECT_EQ(Encode(ProbeResult{}),
            R"({"url":"","kind":"","name":"","size":-1,"resumable":false,"segmentable":false})");
  // The etag's value includes its own quotation marks, so the round trip also checks that they are
  // escaped again.
  constexpr std::string_view result =
      R"({"url":"https://x/a","finalUrl":"https://y/a","kind":"http","name":"a.zip","size":10,)"
      R"("contentType":"application/zip","resumable":true,"segmentable":true,"etag":"\"e\"",)"
      R"("lastModified":"Tue, 14 Nov 2023 22:13:20 GMT","category":"archives","mirrors":["m"],)"
      R"("checksums":[{"algo":"sha256","value":"ab"}],"media":{"title":"T","formats":[{"id":"1",)"
      R"("ext":"mp4","hasVideo":true,"hasAudio":false}]},"torrent":{"infoHash":"aa","name":"n",)"
      R"("totalSize":1,"pieceSize":16384,"files":[]},"warnings":["no_range"],"duplicateOf":"t1",)"
      R"("meta":{"k":"v"}})";
  EXPECT_EQ(StrictRoundTrip<ProbeResult>(result), result);
  // The path runs through a member, a list index and another member. fps asks for a number, where
  // priority in an add request asks for an integer.
  EXPECT_EQ(StrictDecodeError<ProbeResult>(R"({"media":{"formats":[{"fps":"x"}]}})"),
            "media.formats[0].fps: expected number, got string");
}

}  // namespace
}  // namespace dovrik::core
