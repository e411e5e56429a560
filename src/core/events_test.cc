/*
 * Fixes the JSON form of events and their payloads, which clients read: member order, which empty
 * members are left out, and what strict decoding refuses. Values are either built in code and
 * encoded, or decoded from text and encoded again, then compared with the exact expected text, so
 * renaming or reordering a member in a Fields method fails here.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include "core/record_testing.h"

namespace dovrik::core {
namespace {

using namespace core::testing;  // NOLINT: test helpers

// 1,700,000,000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the time that the expected
// texts contain.
const Time kT0 = Time(std::chrono::seconds(1'700'000'000));

TEST(Event, RemovalEventsCarryOnlyWhatTheyNeed) {
  Event removed;
  removed.seq = 3;
  removed.type = EventType(kEventTaskRemoved);
  removed.time = kT0;
  removed.task_id = "t1";
  // The optional payloads and the null data leave no trace, not even a null member.
  EXPECT_EQ(Encode(removed),
            R"({"seq":3,"type":"task.removed","time":"2023-11-14T22:13:20Z","taskId":"t1"})");

  Event queue_removed;
  queue_removed.seq = 4;
  queue_removed.type = EventType(kEventQueueRemoved);
  // One extra nanosecond shows that the fraction is written to nine digits when needed, while the
  // whole second above has none.
  queue_removed.time = kT0 + std::chrono::nanoseconds(1);
  queue_removed.data = RemovedData("q1");
  EXPECT_EQ(Encode(queue_removed),
            R"({"seq":4,"type":"queue.removed","time":"2023-11-14T22:13:20.000000001Z",)"
            R"("data":{"id":"q1"}})");
}

// Whether data is written depends on the pointer being null, not on the value being empty: {}, []
// and 0 are kept, while an explicit null decodes to no data and is then left out.
TEST(Event, DataIsAbsentOnlyWhenNoValueIsGiven) {
  struct Row {
    const char* name;
    std::string_view input;
    std::string_view output;
    bool has_data;
  } rows[] = {
      {"absent", R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z"})",
       R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z"})", false},
      {"null", R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z","data":null})",
       R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z"})", false},
      {"empty object", R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z","data":{}})",
       R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z","data":{}})", true},
      {"empty list", R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z","data":[]})",
       R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z","data":[]})", true},
      {"zero", R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z","data":0})",
       R"({"seq":1,"type":"x","time":"2023-11-14T22:13:20Z","data":0})", true},
      // Whatever the data holds is kept as it is, unknown members included.
      {"power countdown",
       R"({"seq":2,"type":"power.pending","time":"2023-11-14T22:13:20Z",)"
       R"("data":{"action":"shutdown","inSeconds":60,"z":{"a":[1,2]}}})",
       R"({"seq":2,"type":"power.pending","time":"2023-11-14T22:13:20Z",)"
       R"("data":{"action":"shutdown","inSeconds":60,"z":{"a":[1,2]}}})",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StrictRoundTrip<Event>(row.input), row.output);
    // Checks the decoded pointer as well, since the text alone would not tell whether an absent
    // member had become a JSON null held in memory.
    EXPECT_EQ(MustDecode<Event>(row.input).data != nullptr, row.has_data);
  }
}

TEST(Event, FullEventRoundTripsWithEveryPayload) {
  // The seq is the largest 64-bit unsigned value, which would be damaged on its way through a
  // signed integer or a double. The time's fraction .25 has to come back without padding zeros.
  constexpr std::string_view text =
      R"({"seq":18446744073709551615,"type":"task.updated","time":"2023-11-14T22:13:20.25Z",)"
      R"("taskId":"t1","task":{"id":"t1","kind":"http","url":"https://x/a","name":"a","dir":"/d",)"
      R"("size":-1,"downloaded":0,"status":"active","priority":1,"queueId":"main","category":"",)"
      R"("favorite":false,"archived":false,"source":"api","options":{},"hasSecrets":false,)"
      R"("resumable":false,"speed":0,"avgSpeed":0,"eta":-1,"connections":0,"attempts":0,)"
      R"("activeSeconds":0,"createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"},)"
      R"("progress":{"taskId":"t1","status":"active","phase":"download","downloaded":5,"size":10,)"
      R"("speed":1,"avgSpeed":1,"eta":5,"connections":2,"segments":[{"index":0,"start":0,"end":10,)"
      R"("done":5,"active":true}],"torrent":{"infoHash":"aa","peers":1,"seeds":0,"uploaded":0,)"
      R"("uploadSpeed":0,"ratio":0.5,"seeding":false,"piecesDone":1,"piecesTotal":2}},)"
      R"("stats":{"downloadSpeed":1,"uploadSpeed":0,"active":1,"queued":0,"waiting":0,"paused":0,)"
      R"("seeding":0,"completed":0,"failed":0,"total":1,"downloadedToday":5,"uploadedToday":0,)"
      R"("downloadedTotal":5,"online":true,"metered":false,"effectiveLimit":0,"connections":2},)"
      R"("notification":{"id":"n1","level":"success","title":"Done","body":"a is ready.",)"
      R"("taskId":"t1","action":"open"},"data":{"k":"v"}})";
  // The input is its own expected output, so it must list the members in the order in which the
  // Fields methods name them.
  EXPECT_EQ(StrictRoundTrip<Event>(text), text);
  auto e = MustDecode<Event>(text);
  EXPECT_EQ(e.seq, UINT64_MAX);
  ASSERT_TRUE(e.task);
  EXPECT_EQ(e.task->status, Status::kActive);
  ASSERT_TRUE(e.progress);
  EXPECT_EQ(e.progress->segments.at(0).done, 5);
  // The error gives the path to the unknown member, here inside the nested task.
  EXPECT_EQ(StrictDecodeError<Event>(R"({"task":{"id":"t","secrets":{}}})"),
            "task.secrets: unknown field");
  // A negative number for an unsigned member is refused; it does not wrap round to a huge seq.
  EXPECT_EQ(StrictDecodeError<Event>(R"({"seq":-1})"), "seq: number -1 out of range");
}

TEST(Notification, MembersInOrderAndEmptyOnesLeftOut) {
  Notification n;
  n.id = "n1";
  n.level = std::string(kLevelInfo);
  n.title = "Dovrik update available";
  n.body = "Dovrik 1.2 is available (you have 1.1).";
  // taskId and action are empty and therefore missing; the other four members are written whatever
  // they hold.
  EXPECT_EQ(Encode(n), R"({"id":"n1","level":"info","title":"Dovrik update available",)"
                       R"("body":"Dovrik 1.2 is available (you have 1.1)."})");
}

TEST(Progress, UnknownSizeAndEtaAreMinusOne) {
  Progress p;
  p.task_id = "t";
  // Only task_id is set, so this also pins the defaults: status is queued, and the empty phase,
  // segments and torrent are left out while zero counters stay.
  EXPECT_EQ(Encode(p),
            R"({"taskId":"t","status":"queued","downloaded":0,"size":-1,"speed":0,"avgSpeed":0,)"
            R"("eta":-1,"connections":0})");
}

TEST(GlobalStats, HistoryLeftOutWithoutSamples) {
  GlobalStats s;
  // Zeros and false are real readings and stay in the output; only the empty history is dropped.
  EXPECT_EQ(
      Encode(s),
      R"({"downloadSpeed":0,"uploadSpeed":0,"active":0,"queued":0,"waiting":0,"paused":0,)"
      R"("seeding":0,"completed":0,"failed":0,"total":0,"downloadedToday":0,"uploadedToday":0,)"
      R"("downloadedTotal":0,"online":false,"metered":false,"effectiveLimit":0,"connections":0})");
  // The samples are one second apart, as t counts milliseconds. The second one is all zero apart
  // from its time, and its zeros must still be written.
  s.history = {{1'700'000'000'000, 100, 5}, {1'700'000'001'000, 0, 0}};
  std::string text = Encode(s);
  // Searches for the history part alone, because the totals in front of it were compared in full
  // above.
  EXPECT_NE(text.find(R"("history":[{"t":1700000000000,"down":100,"up":5},{"t":1700000001000,)"
                      R"("down":0,"up":0}])"),
            std::string::npos);
  EXPECT_EQ(StrictRoundTrip<GlobalStats>(text), text);
}

}  // namespace
}  // namespace dovrik::core
