/*
 * Runs the S3 downloader against an S3 emulator and judges it from three sides: the returned
 * result or error, the emulator's request log, and what reached the reporter and the daemon log.
 * The fixture starts the emulator and stores a credential pointing at it; a test then calls
 * Configure to set objects and planned failures, calls Run or Probe, and reads the log afterwards.
 * The reroute classes send requests for Amazon host names to the emulator, so region handling can
 * be tested locally. The last two tests need no emulator and check the presign hook and link
 * matching directly.
 */
#include "protocol/s3/internal/downloader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/stack_testing.h"
#include "protocol/s3/internal/s3_testing.h"
#include "support/child_process.h"
#include "support/generated_content.h"
#include "support/s3_emulator.h"

namespace dovrik::s3 {
namespace {

using core::ErrorKind;
using namespace std::chrono_literals;
using nlohmann::json;

// Serves as both the credential's secret and the emulator's key, so signatures verify. The text is
// distinctive, so finding it in a log, a saved state or a temporary file means that the secret
// leaked.
constexpr std::string_view kPlantedSecret = "planted-secret-Zq8vW3";

using testsupport::S3Emulator;

// Sends requests for Amazon's names to the emulator instead, as a custom DNS entry would; the
// Host header keeps the name, so signatures and addressing stay those of Amazon.
class RerouteTransport final : public core::HTTPTransport {
 public:
  RerouteTransport(std::shared_ptr<core::HTTPTransport> inner, std::string addr)
      : inner_(std::move(inner)), addr_(std::move(addr)) {}
  core::Result<core::HTTPResponse> RoundTrip(const core::HTTPRequest& request) override {
    // The request is const and belongs to the caller, so the rewrite happens on a copy.
    core::HTTPRequest copy = request;
    if (copy.url.Hostname().ends_with(".amazonaws.com")) {
      // The Host header must be set before url.host is overwritten, or the Amazon name would be
      // lost and the signature, which covers the host, would no longer match.
      copy.header.Set("Host", copy.url.host);
      copy.url.scheme = "http";
      copy.url.host = addr_;
    }
    return inner_->RoundTrip(copy);
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<core::HTTPTransport> inner_;
  std::string addr_;
};

// Wraps the transport of each client it hands out and keeps that client's timeout and policy.
// Acquire and DialContext pass straight through, so a raw dial is not rerouted.
class RerouteFactory final : public core::HTTPClientFactory {
 public:
  RerouteFactory(std::shared_ptr<core::HTTPClientFactory> inner, std::string addr)
      : inner_(std::move(inner)), addr_(std::move(addr)) {}
  core::Result<core::ReleaseFunc> Acquire(const core::Context& ctx, std::string_view host) override {
    return inner_->Acquire(ctx, host);
  }
  core::Result<std::shared_ptr<core::HTTPClient>> Client(const core::ClientOptions& o) override {
    auto c = inner_->Client(o);
    if (!c) return c;
    return std::make_shared<core::HTTPClient>(
        std::make_shared<RerouteTransport>((*c)->transport(), addr_), (*c)->timeout(),
        (*c)->policy());
  }
  core::Result<std::unique_ptr<core::Conn>> DialContext(const core::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) override {
    return inner_->DialContext(ctx, network, address);
  }

 private:
  std::shared_ptr<core::HTTPClientFactory> inner_;
  std::string addr_;
};

// Records what a run reports. The callbacks take the lock because they may overlap; tests read
// meta without it, but only after Run has returned.
class Reports final : public core::NullReporter {
 public:
  void Log(int, std::string_view message, const core::StringMap& attrs) override {
    std::lock_guard lock(mu);
    std::string line(message);
    // Flattens the attributes to " key=value" in the map's order, and a test that matches
    // "from=us-east-1 to=eu-west-1" relies on that order. The level is dropped.
    for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
    lines.push_back(line);
  }
  void Meta(std::string_view k, std::string_view v) override {
    std::lock_guard lock(mu);
    meta[std::string(k)] = std::string(v);
  }
  core::Result<void> SaveState(const core::Bytes& state) override {
    std::lock_guard lock(mu);
    states.emplace_back(state.begin(), state.end());
    return {};
  }
  void Warn(std::string_view code) override {
    std::lock_guard lock(mu);
    warnings.emplace_back(code);
  }
  // Counts lines that contain the text, not occurrences, so two hits in one line count once.
  int Count(std::string_view text) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  // Joins lines, metadata and saved states into one text, so a single search can show that the
  // secret is in none of them.
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    for (const auto& [k, v] : meta) out += k + "=" + v + "\n";
    for (const auto& s : states) out += s + "\n";
    return out;
  }

  std::mutex mu;
  std::vector<std::string> lines, warnings, states;
  core::StringMap meta;
};

class S3Test : public ::testing::Test {
 protected:
  // The endpoint is known only once the emulator runs, so the credential comes second. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    auto e = S3Emulator::Start();
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    emu_ = std::move(*e);
    UseCredential({{"endpoint", emu_->Endpoint()}});
  }
  // Replaces the whole store but keeps the id "cred1", which MakeJob and Probe ask for. Env()
  // picks up the store when it is called, so call this before building a job. Leaving "endpoint"
  // out of extra makes the downloader use Amazon's host names.
  void UseCredential(core::StringMap extra, std::string user = "AKIDTEST") {
    core::Credential cred{.id = "cred1",
                          .name = "emulator",
                          .type = core::CredentialType::kS3,
                          .host_pattern = "bucket1",
                          .username = std::move(user),
                          .secret = std::string(kPlantedSecret),
                          .extra = std::move(extra)};
    store_ = std::make_shared<testing::OneCredentialStore>(cred);
  }
  core::Env Env() {
    core::Env env = stack_.env();
    env.credentials = store_;
    env.logger = core::Logger(core::NewJSONHandler(daemon_log_, {}));
    return env;
  }
  json Object(const std::string& file, json extra = json::object()) {
    json o = {{"file", file}, {"etag", "\"e1\""}};
    // Top-level keys in extra replace the defaults, so a caller can override "etag" as well as add
    // keys.
    o.update(extra);
    return o;
  }
  json Config(json objects, json extra = json::object()) {
    // The key id and secret must equal those UseCredential stores by default, or the emulator
    // could not verify the signatures.
    json c = {{"keys", {{"AKIDTEST", std::string(kPlantedSecret)}}}, {"objects", objects}};
    c.update(extra);
    return c;
  }
  std::string SmallFile() {
    std::string path = tmp_.Path() + "/small.bin";
    // EXPECT, because ASSERT needs a function that returns void. The 1000 bytes are the size the
    // probe test expects.
    EXPECT_TRUE(testsupport::WriteGeneratedFile(path, 3, 1000));
    return path;
  }
  core::Job MakeJob(std::string url) {
    core::Job job;
    job.task.id = "task1";
    job.task.kind = core::Kind::kS3;
    job.task.url = std::move(url);
    job.task.options.credential_id = "cred1";
    job.env = Env();
    job.dir = tmp_.Path();
    // Lies below the "tmp" directory that the secret search walks after a run.
    job.temp_dir = tmp_.Path() + "/tmp/task1";
    job.report = report_;
    return job;
  }
  core::Result<core::ProbeResult> Probe(std::string url) {
    return d_.Probe(core::Context::Background(), Env(),
                    {.url = std::move(url), .credential_id = "cred1"});
  }

  // Declared first and so destroyed last: the emulator and the downloader are gone before the
  // directory with their files is removed.
  platform::ScopedTempDir tmp_;
  httpdl::testing::LoopbackStack stack_;
  std::unique_ptr<S3Emulator> emu_;
  std::shared_ptr<testing::OneCredentialStore> store_;
  std::shared_ptr<core::MemoryWriter> daemon_log_ = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<Reports> report_ = std::make_shared<Reports>();
  Downloader d_{Options{.http = httpdl::New(), .request_timeout = 10s}};
};

// Follows a signed download from link to finished file: one HEAD signed in its header, then
// presigned requests only, with matching content and no trace of the secret.
TEST_F(S3Test, SignedObjectDownloadsOverPresignedConnections) {
  const int64_t size = 64 << 20;
  std::string file = tmp_.Path() + "/big.bin";
  ASSERT_TRUE(testsupport::WriteGeneratedFile(file, 11, size));
  // The emulator's key is the decoded name. In the link %20 stands for the space, while the bare +
  // must stay a plus sign and not turn into a second space.
  emu_->Configure(Config({{"/bucket1/dir/big file+1.bin", Object(file)}}));
  core::Job job = MakeJob("s3://bucket1/dir/big%20file+1.bin?versionId=v7");
  job.task.options.connections = 4;

  auto result = d_.Run(core::Context::Background(), job);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  ASSERT_EQ(result->files.size(), 1u);
  EXPECT_EQ(*testsupport::FileSHA256(result->files[0]), testsupport::GeneratedSHA256(11, 0, size));

  // One signed HEAD of our own; everything the HTTP transfer sends is presigned.
  std::vector<json> own;
  std::set<std::string> ranges;
  for (auto& r : emu_->Log()) {
    EXPECT_TRUE(r["sig_ok"]) << r.dump();
    // The place of the signature tells the senders apart: in a header it is the downloader's own
    // request, in the query it comes from the HTTP transfer.
    if (r["auth"] == "header") {
      own.push_back(r);
      continue;
    }
    EXPECT_EQ(r["auth"], "query") << r.dump();
    EXPECT_NE(r["query"].get<std::string>().find("versionId=v7"), std::string::npos);
    EXPECT_FALSE(r["headers"].contains("Authorization"));
    if (r["method"] == "GET") ranges.insert(r["range"].get<std::string>());
  }
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["method"], "HEAD");
  // The key is encoded anew for the wire: the space becomes %20 and the plus %2B, while the
  // slashes stay.
  EXPECT_EQ(own[0]["path"], "/bucket1/dir/big%20file%2B1.bin");
  EXPECT_EQ(own[0]["headers"]["X-Amz-Checksum-Mode"], "ENABLED");
  // A set counts a repeated range once, so this needs four different ranges, one for each
  // connection asked for.
  EXPECT_GE(ranges.size(), 4u);
  EXPECT_EQ(report_->meta["s3Region"], "us-east-1");
  EXPECT_EQ(result->meta["s3Region"], "us-east-1");
  EXPECT_EQ(report_->Count("downloading S3 object"), 1);
  EXPECT_EQ(report_->Count("access=signed (emulator)"), 1);
  EXPECT_NE(daemon_log_->Contents().find("s3: downloading S3 object"), std::string::npos);

  EXPECT_EQ(report_->All().find(kPlantedSecret), std::string::npos);
  EXPECT_EQ(daemon_log_->Contents().find(kPlantedSecret), std::string::npos);
  // Reads every regular file left below the directory except ".part" files. The directory must
  // still exist after the run, since this iterator throws on a missing path.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.Path() + "/tmp")) {
    if (!entry.is_regular_file() || entry.path().extension() == ".part") continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(kPlantedSecret), std::string::npos) << entry.path();
  }
}

TEST_F(S3Test, ProbeReadsMetadataAndChecksums) {
  std::string file = SmallFile();
  // The base64 form of a SHA-256 digest, as S3 sends it. The probe has to return the same 32 bytes
  // as the 64 hex digits expected below.
  const std::string sha_b64 = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
  // Two objects cover the two signs of a composite checksum: a "-2" suffix on the value, and the
  // type header on a value without a suffix. Neither describes the whole content, so neither may
  // be reported as the file's checksum.
  emu_->Configure(Config(
      {{"/bucket1/a/obj.bin",
        Object(file, {{"accept_ranges", false},
                      {"content_type", "application/zip"},
                      {"headers",
                       {{"X-Amz-Checksum-Sha256", sha_b64},
                        {"X-Amz-Checksum-Crc32", "AAAAAA==-2"},
                        {"X-Amz-Storage-Class", "GLACIER_IR"},
                        {"X-Amz-Version-Id", "v9"},
                        {"Content-Disposition", "attachment; filename=\"named.zip\""}}}})},
       {"/bucket1/composite",
        Object(file, {{"headers",
                       {{"X-Amz-Checksum-Type", "composite"},
                        {"X-Amz-Checksum-Sha256", sha_b64}}}})}}));

  auto probe = Probe("s3://bucket1/a/obj.bin?versionId=v9");
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->kind, core::Kind::kS3);
  // The Content-Disposition name wins over the key's last part, "obj.bin". The second object has
  // no such header and is named after its key.
  EXPECT_EQ(probe->name, "named.zip");
  EXPECT_EQ(probe->size, 1000);
  EXPECT_EQ(probe->content_type, "application/zip");
  EXPECT_EQ(probe->etag, "\"e1\"");
  // With a custom endpoint, a server that does not announce ranges is taken at its word. The
  // Amazon test below expects the opposite.
  EXPECT_FALSE(probe->resumable);
  EXPECT_FALSE(probe->segmentable);
  EXPECT_EQ(probe->warnings, std::vector<std::string>{"not_resumable"});
  // The final URL keeps the version but carries no signature parameters.
  EXPECT_EQ(probe->final_url, emu_->Endpoint() + "/bucket1/a/obj.bin?versionId=v9");
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  ASSERT_EQ(probe->checksums.size(), 1u);
  EXPECT_EQ(probe->checksums[0].algo, "sha256");
  EXPECT_EQ(probe->checksums[0].value, hex);
  EXPECT_EQ(probe->meta["checksum.sha256"], hex);
  // The composite CRC32 must be missing from the metadata too, not just from the checksum list.
  EXPECT_EQ(probe->meta.count("checksum.crc32"), 0u);
  EXPECT_EQ(probe->meta["s3StorageClass"], "GLACIER_IR");
  EXPECT_EQ(probe->meta["s3VersionId"], "v9");
  EXPECT_EQ(probe->meta["s3Region"], "us-east-1");
  EXPECT_EQ(probe->meta["contentType"], "application/zip");
  EXPECT_EQ(probe->category, "compressed");
  EXPECT_EQ(emu_->Requests("HEAD").at(0)["query"], "versionId=v9");

  auto composite = Probe("s3://bucket1/composite");
  ASSERT_TRUE(composite.has_value()) << composite.error().Message();
  EXPECT_TRUE(composite->checksums.empty());
  EXPECT_TRUE(composite->segmentable);
  EXPECT_EQ(composite->name, "composite");
}

// Checks how often a failing HEAD is repeated and which error comes out, depending on the retry
// settings, the server's code and Retry-After.
TEST_F(S3Test, RetriesOfTheHead) {
  struct Row {
    std::string name;
    int64_t max_retries;
    json fail;
    // Expected number of HEAD requests. Each failed one is followed by a GET, so the log holds
    // twice as many entries.
    size_t heads;
    ErrorKind kind;
    int64_t retry_after_ms = 0;
  };
  // Ten retries asked still give 4 HEADs, the first and three repeats, so this step has its own
  // cap. In the third row 120 s exceeds the 30 s maximum delay, so the run ends after one HEAD and
  // hands the 120000 ms to the caller.
  const Row rows[] = {
      {.name = "503 everywhere, ten retries asked",
       .max_retries = 10,
       .fail = {{"status", 503}},
       .heads = 4,
       .kind = ErrorKind::kServerError},
      {.name = "503 everywhere, no retries",
       .max_retries = 0,
       .fail = {{"status", 503}},
       .heads = 1,
       .kind = ErrorKind::kServerError},
      {.name = "Retry-After above the maximum delay ends at once",
       .max_retries = 3,
       .fail = {{"status", 503}, {"code", "SlowDown"}, {"headers", {{"Retry-After", "120"}}}},
       .heads = 1,
       .kind = ErrorKind::kRateLimited,
       .retry_after_ms = 120000},
      {.name = "NoSuchKey is not retried",
       .max_retries = 3,
       .fail = {{"status", 404}, {"code", "NoSuchKey"}},
       .heads = 1,
       .kind = ErrorKind::kNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stack_.Change([&](core::Settings& s) {
      s.downloads.retry.max_retries = row.max_retries;
      // One millisecond keeps the repeated attempts fast, while the maximum below stays at 30 s
      // for the Retry-After row to exceed.
      s.downloads.retry.base_delay_ms = 1;
      s.downloads.retry.max_delay_ms = 30000;
    });
    emu_->Configure(Config(json::object(), {{"fail", row.fail}}));
    // Without this the entries of the previous row would be counted again.
    emu_->Clear();
    auto result = d_.Run(core::Context::Background(), MakeJob("s3://bucket1/k"));
    ASSERT_FALSE(result.has_value());
    auto te = core::AsTaskError(result.error());
    EXPECT_EQ(te->kind, row.kind) << te->Message();
    EXPECT_EQ(te->retry_after_ms, row.retry_after_ms);
    auto log = emu_->Log();
    ASSERT_EQ(log.size(), 2 * row.heads);
    for (size_t i = 0; i < log.size(); ++i) {
      // An answer to HEAD has no body, so the error document with the code can only come from a
      // GET. Asking for bytes 0-0 keeps that GET to one byte should it succeed.
      EXPECT_EQ(log[i]["method"], i % 2 == 0 ? "HEAD" : "GET");
      if (i % 2 == 1) {
        EXPECT_EQ(log[i]["range"], "bytes=0-0");
      }
    }
  }
}

// Covers an anonymous refusal, a wrong clock and links that name no object.
TEST_F(S3Test, RefusalsInPlainWords) {
  std::string file = SmallFile();
  emu_->Configure(Config({{"/bucket1/k", Object(file)}}));

  UseCredential({{"endpoint", emu_->Endpoint()}}, "");
  // A credential with an endpoint but no user name or secret leads to unsigned requests, which the
  // emulator logs with auth "none".
  store_ = std::make_shared<testing::OneCredentialStore>(core::Credential{
      .id = "anon", .type = core::CredentialType::kS3, .extra = {{"endpoint", emu_->Endpoint()}}});
  auto anon = d_.Probe(core::Context::Background(), Env(),
                       {.url = "s3://bucket1/k", .credential_id = "anon"});
  ASSERT_FALSE(anon.has_value());
  auto te = core::AsTaskError(anon.error());
  EXPECT_EQ(te->kind, ErrorKind::kForbidden);
  EXPECT_EQ(te->message,
            "S3 AccessDenied: access denied to an anonymous request: the bucket is not public, "
            "store an S3 credential for it");
  EXPECT_EQ(emu_->Requests("HEAD").at(0)["auth"], "none");

  UseCredential({{"endpoint", emu_->Endpoint()}});
  core::Time now = core::SystemClock().Now();
  // The server claims to be 20 minutes ahead, so this computer is behind. The time the test itself
  // takes disappears in the rounding to whole minutes: 19m59.7s still gives "20m0s".
  emu_->Configure(Config(json::object(), {{"fail",
                               {{"status", 403},
                                {"code", "RequestTimeTooSkewed"},
                                {"server_time", core::FormatRFC3339(now + 20min)}}}}));
  auto skew = Probe("s3://bucket1/k");
  ASSERT_FALSE(skew.has_value());
  te = core::AsTaskError(skew.error());
  EXPECT_EQ(te->kind, ErrorKind::kAuthRequired);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(te->message.rfind("the clock of this computer is 20m0s behind the S3 server's", 0), 0u)
      << te->message;

  // A bare bucket and a key ending in a slash both count as directories. The 403 configured above
  // still applies, so this error does not come from the server's answer.
  for (std::string url : {"s3://bucket1", "s3://bucket1/dir/"}) {
    auto dir = d_.Run(core::Context::Background(), MakeJob(url));
    te = core::AsTaskError(dir.error());
    EXPECT_EQ(te->kind, ErrorKind::kUnsupported);
    EXPECT_EQ(te->message, "directory: use ListDir");
    EXPECT_EQ(te->host, "bucket1");
  }
}

// Here the metadata request succeeds and the transfer is refused. The run must replace the bare
// 403 with the server's reason and keep the 403 as the cause.
TEST_F(S3Test, RefusedTransferIsExplainedByTheServersCode) {
  std::string file = SmallFile();
  core::Time now = core::SystemClock().Now();
  emu_->Configure(Config({{"/bucket1/k", Object(file)}},
                         {{"fail_get",
                           {{"status", 403},
                            {"code", "RequestTimeTooSkewed"},
                            {"server_time", core::FormatRFC3339(now - std::chrono::minutes(30))}}}}));
  auto result = d_.Run(core::Context::Background(), MakeJob("s3://bucket1/k"));
  ASSERT_FALSE(result.has_value());
  auto te = core::AsTaskError(result.error());
  EXPECT_EQ(te->kind, ErrorKind::kAuthRequired);
  EXPECT_EQ(te->message.rfind("the clock of this computer is 30m0s ahead of the S3 server's", 0), 0u)
      << te->message;
  auto cause = core::AsTaskError(te->err);
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->code, 403);
  auto gets = emu_->Requests("GET");
  ASSERT_FALSE(gets.empty());
  // The last GET is signed in its header, unlike the presigned ones of the transfer: it is the
  // downloader asking for the error document.
  EXPECT_EQ(gets.back()["auth"], "header");
  EXPECT_EQ(gets.back()["range"], "bytes=0-0");
}

TEST_F(S3Test, AmazonRegionIsCorrectedOnce) {
  const int64_t size = 4 << 20;
  std::string file = tmp_.Path() + "/obj.bin";
  ASSERT_TRUE(testsupport::WriteGeneratedFile(file, 5, size));
  emu_->Configure(Config({{"/bucket1/k", Object(file, {{"accept_ranges", false}})}},
                         {{"region_hosts",
                           {{"bucket1.s3.us-east-1.amazonaws.com", "eu-west-1"},
                            {"bucket1.s3.eu-west-1.amazonaws.com", "eu-west-1"}}}}));
  // With no endpoint and no region, the first attempt goes to Amazon's us-east-1. This must
  // precede MakeJob, which captures the store.
  UseCredential({});
  core::Job job = MakeJob("s3://bucket1/k");
  job.env.http = std::make_shared<RerouteFactory>(job.env.http, "127.0.0.1:" + std::to_string(emu_->Port()));
  job.task.options.connections = 2;

  auto result = d_.Run(core::Context::Background(), job);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(*testsupport::FileSHA256(result->files.at(0)), testsupport::GeneratedSHA256(5, 0, size));
  EXPECT_EQ(report_->Count("bucket region detected, switching endpoint from=us-east-1 to=eu-west-1"), 1);
  EXPECT_EQ(report_->meta["s3Region"], "eu-west-1");
  auto log = emu_->Log();
  // The refused HEAD, its repeat and at least one GET of the transfer; ASSERT guards the indexing
  // below.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0]["status"], 301);
  EXPECT_EQ(log[1]["status"], 200);
  // Starts at 1 because entry 0 is the attempt in the wrong region. After it, each request must
  // carry the new region in both signature and host.
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_TRUE(log[i]["sig_ok"]);
    EXPECT_EQ(log[i]["region"], "eu-west-1");
    EXPECT_EQ(log[i]["host"], "bucket1.s3.eu-west-1.amazonaws.com");
  }

  // Amazon serves ranges whether or not it says so.
  core::Env env = Env();
  // A fresh Env has the plain factory, which would send this probe to the real Amazon.
  env.http = job.env.http;
  auto probe = d_.Probe(core::Context::Background(), env,
                        {.url = "s3://bucket1/k", .credential_id = "cred1"});
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_TRUE(probe->resumable && probe->segmentable);
  EXPECT_TRUE(probe->warnings.empty());
}

TEST(Presigner, SignsOnlyTheObjectHost) {
  core::FakeClock clock;
  auto hook = Presigner(Signer{.keys = {.access_key = "AK", .secret_key = "SK"}, .region = "r1"},
                        "b.s3.r1.amazonaws.com", &clock);
  core::HTTPRequest own;
  // Upper-case letters in the host check that the comparison ignores case.
  own.url = *core::ParseURL("https://B.S3.r1.amazonaws.com/k");
  EXPECT_FALSE(hook(own));
  EXPECT_NE(own.url.raw_query.find("X-Amz-Signature="), std::string::npos);

  // The first pair has a foreign URL host. The second has the right URL host but a Host header
  // naming another one, which must be refused too.
  for (auto [url, host_header] : {std::pair{"https://mirror.example/k", ""},
                                  std::pair{"https://b.s3.r1.amazonaws.com/k", "evil.example"}}) {
    SCOPED_TRACE(url);
    core::HTTPRequest other;
    other.url = *core::ParseURL(url);
    // An empty string means no override, so the header is left unset.
    if (*host_header) other.header.Set("Host", host_header);
    core::Error err = hook(other);
    auto te = core::As<core::TaskError>(err);
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, ErrorKind::kAuthRequired);
    EXPECT_EQ(te->op, "connect");
    EXPECT_EQ(te->message, "refusing to sign an S3 request for another host than the endpoint");
    // A refused request must be left without any signature parameters.
    EXPECT_TRUE(other.url.raw_query.empty());
  }
}

TEST(S3Downloader, CanHandleAndName) {
  Downloader d;
  EXPECT_EQ(d.Name(), "s3");
  struct Row {
    std::string url;
    core::Kind kind;
    bool want;
  };
  // Spaces around the link and an upper-case scheme are accepted. An explicit other kind wins over
  // the s3 scheme, and a link without a bucket is refused.
  const Row rows[] = {{" S3://bucket/k ", core::Kind::kNone, true},
                      {"s3://bucket/k", core::Kind::kS3, true},
                      {"s3://bucket/k", core::Kind::kHTTP, false},
                      {"s3:///k", core::Kind::kNone, false},
                      {"https://bucket/k", core::Kind::kNone, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    core::Task t;
    t.url = row.url;
    t.kind = row.kind;
    EXPECT_EQ(d.CanHandle(t), row.want);
  }
}

}  // namespace
}  // namespace dovrik::s3
