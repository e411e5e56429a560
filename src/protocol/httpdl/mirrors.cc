// Mirror verification: a mirror serves no byte before it proved to serve the reference file, by
// an equal announced digest or by equal bytes at a few sample offsets. A mirror accepted on its
// digest alone is trusted on its word, so a finished run that took bytes from mirrors is checked
// against the reference source's announced digest (VerifyFinished).
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/classify.h"
#include "core/errors.h"
#include "core/log.h"
#include "integrity/algo.h"
#include "integrity/file_digest.h"
#include "protocol/httpdl/segmented.h"

namespace dovrik::httpdl {

namespace {

// Checks running at once: each holds host slots and limiter tokens beside the transfer.
constexpr size_t kMaxChecks = 4;
// Sample answers asking for a retry (an accepted 401 challenge) are repeated up to this count.
constexpr int kSampleAttempts = 4;
// The middle sample falls on a multiple of this.
constexpr int64_t kSampleAlign = 65536;
// Largest read of a sample body at a time.
constexpr size_t kSampleReadPiece = 32768;

}  // namespace

std::vector<int64_t> SampleOffsets(int64_t size, int64_t sample_len) {
  if (size <= 0 || sample_len <= 0) return {};
  std::vector<int64_t> offsets{0};
  if (sample_len >= size) return offsets;
  const int64_t h = size / 2;
  const int64_t middle = h - h % kSampleAlign;
  if (sample_len < middle && middle + sample_len <= size) offsets.push_back(middle);
  const int64_t tail = size - sample_len;
  if (offsets.back() + sample_len - 1 < tail) offsets.push_back(tail);
  return offsets;
}

std::pair<bool, bool> SameDigests(const std::vector<core::Checksum>& ref,
                                  const std::vector<core::Checksum>& mirror) {
  for (const auto& r : ref) {
    for (const auto& m : mirror) {
      if (m.algo == r.algo) return {integrity::Equal(r.algo, r.value, m.value), true};
    }
  }
  return {false, false};
}

void SegRun::VerifyMirrors() {
  const int64_t sample_len = std::min(downloader_.options().mirror_sample_size, size_);
  const std::vector<int64_t> offsets = SampleOffsets(size_, sample_len);

  // The reference samples: fetched by the first check that needs them, shared by all.
  std::once_flag ref_once;
  core::Result<std::vector<std::string>> ref_result;
  RefSamples ref_samples = [&]() -> core::Result<std::vector<std::string>> {
    std::call_once(ref_once, [&] {
      std::vector<std::string> samples;
      for (int64_t off : offsets) {
        auto got = Sample(*ref_, off, std::min(size_ - off, sample_len));
        if (!got) {
          ref_result = core::Fail(core::Wrap(got.error(), "reference sample"));
          return;
        }
        samples.push_back(std::move(*got));
      }
      ref_result = std::move(samples);
    });
    return ref_result;
  };

  core::Channel<bool> places(kMaxChecks);
  core::ThreadGroup checks;
  for (const auto& src : sources_) {
    if (src->state.load() != kStatePending) continue;
    checks.Go([this, src, &offsets, &ref_samples, &places] {
      if (!places.Send(ctx_, true)) return;
      auto verified = VerifyMirror(*src, offsets, ref_samples);
      // A check cut short by the end of the run proves nothing either way.
      if (!ctx_.IsDone()) {
        if (!verified) {
          src->state.store(kStateRejected);
          src->RecordErr(core::AsTaskError(verified.error()));
          requester_.Logf(core::Level::kWarn, "mirror rejected",
                          {{"host", src->label}, {"reason", verified.error().Message()}});
        } else {
          src->state.store(kStateUsable);
          requester_.Logf(core::Level::kInfo, "mirror verified", {{"host", src->label}});
        }
        Notify();
      }
      places.TryReceive();
    });
  }
  checks.Wait();
}

core::Result<void> SegRun::VerifyMirror(Source& src, const std::vector<int64_t>& offsets,
                                        const RefSamples& ref_samples) {
  auto probed = RunProbe(ctx_, requester_, src, false);
  if (!probed) return core::Fail(probed.error());
  const ProbeInfo& p = *probed;
  if (!p.segmentable) return core::Fail(core::Error::New("no byte-range support"));
  if (p.size != size_) return core::Fail(core::Errorf("size {} differs from {}", p.size, size_));
  src.SetInfo(p.final_url, p.etag, p.last_modified);

  auto [equal, comparable] = SameDigests(info_.checksums, p.checksums);
  if (comparable) {
    if (equal) return {};
    return core::Fail(core::Error::New("announced digest differs"));
  }

  auto want = ref_samples();
  if (!want) return core::Fail(want.error());
  for (size_t i = 0; i < offsets.size() && i < want->size(); ++i) {
    const std::string& expected = (*want)[i];
    auto got = Sample(src, offsets[i], static_cast<int64_t>(expected.size()));
    if (!got) return core::Fail(got.error());
    if (*got != expected) {
      return core::Fail(core::Errorf("content differs at offset {}", offsets[i]));
    }
  }
  return {};
}

core::Result<std::string> SegRun::Sample(Source& src, int64_t offset, int64_t length) {
  for (int n = 1;; ++n) {
    bool retry = false;
    auto got = SampleOnce(src, offset, length, retry);
    if (!retry || n >= kSampleAttempts) return got;
  }
}

core::Result<std::string> SegRun::SampleOnce(Source& src, int64_t offset, int64_t length,
                                             bool& retry) {
  retry = false;
  auto acquired = requester_.env().http->Acquire(ctx_, src.DataHost());
  if (!acquired) return core::Fail(AcquireErr(ctx_, acquired.error(), src));
  core::ReleaseFunc release = std::move(*acquired);

  auto [req_ctx, cancel_req] = core::WithCancelCause(ctx_);
  const std::string range = fmt::format("bytes={}-{}", offset, offset + length - 1);
  const std::string url = src.DataURL().first;
  auto sent = requester_.Send(
      req_ctx, src, "GET", url, [&range](core::Header& h) { h.Set("Range", range); },
      downloader_.options().probe_timeout);
  if (!sent) {
    cancel_req(core::Error());
    release();
    return core::Fail(sent.error());
  }

  std::string data;
  core::Error err;
  core::HTTPResponse& resp = sent->resp;
  if (resp.status != 206) {
    if (resp.status == 401) retry = requester_.auth().Challenge(ctx_, src, resp);
    err = core::Errorf("sample request answered {}", resp.status);
  } else if (auto cr = ParseContentRange(resp.header.Get("Content-Range"));
             !cr || cr->first != offset) {
    err = core::Error::New("sample request answered an incoherent range");
  } else {
    // The whole sample must arrive within the stall time, however slowly it trickles.
    std::optional<core::StallTimer> timer;
    if (cfg_.stall > core::Duration{0}) timer.emplace(*downloader_.options().clock, cfg_.stall, cancel_req);
    data.resize(static_cast<size_t>(length));
    size_t filled = 0;
    while (filled < data.size()) {
      const size_t want = std::min(kSampleReadPiece, data.size() - filled);
      auto n = resp.body->Read(std::span<char>(data.data() + filled, want));
      if (!n) {
        const bool stalled = timer && timer->Fired();
        err = core::Wrap(requester_.TransportErr(ctx_, n.error(), &src, "read", stalled, false),
                         "sample read");
        break;
      }
      if (*n == 0) {
        err = core::Wrap(core::ErrUnexpectedEOF, "sample read");
        break;
      }
      filled += *n;
    }
  }
  resp.body->Close();
  sent->cancel();
  cancel_req(core::Error());
  release();
  if (err) return core::Fail(err);
  if (auto waited = limiter_->WaitN(ctx_, length); !waited) return core::Fail(waited.error());
  return data;
}

core::Result<void> SegRun::VerifyFinished() {
  if (mirror_bytes_.load() <= 0) return {};
  const core::Checksum* announced = nullptr;
  for (const auto& c : info_.checksums) {
    if (integrity::NormalizeAlgo(c.algo).second) {
      announced = &c;
      break;
    }
  }
  // Without a digest every mirror passed the content samples before serving.
  if (!announced) return {};
  const std::string algo = integrity::NormalizeAlgo(announced->algo).first;
  auto digests = integrity::FileDigests(parent_, part_.Path(), {algo});
  if (!digests) return core::Fail(digests.error());
  auto it = digests->find(algo);
  if (it != digests->end() && integrity::Equal(algo, it->second, announced->value)) return {};
  auto te = core::NewError(core::ErrorKind::kChecksumMismatch, "verify",
                           "downloaded file does not match the digest the source announced");
  te->retryable = false;
  if (ref_) te->host = ref_->acquire_host;
  return core::Fail(core::Error(te));
}

}  // namespace dovrik::httpdl
