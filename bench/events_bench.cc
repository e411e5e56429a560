// The event stream under load: 8 and then 64 WebSocket clients on loopback follow a real engine's
// bus while 1,000 events per second are published for three seconds. Reports the delivery latency from
// Publish to the client's read (p50, p99, max) and how many events arrived.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "api/server.h"
#include "api/websocket_client_testing.h"
#include "core/json.h"
#include "engine/engine_testing.h"

namespace dovrik::api {
namespace {

constexpr int kRate = 1000;  // events per second
constexpr int kEvents = 3 * kRate;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A loopback port held by a listening socket, so that the server must take a free one.
class BenchHeldPort {
 public:
  BenchHeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~BenchHeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Argument: the number of streams.
void BM_StreamsAtOneThousandEventsPerSecond(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  BenchHeldPort held;
  engine::EngineHome home;
  (void)home.settings->Update([&](core::Settings& s) -> core::Result<void> {
    s.api.port = held.port();
    return {};
  });
  auto e = home.NewEngine({.clock = &core::SystemClock()});
  if (!e->Start(core::Context::Background())) return state.SkipWithError("engine start");
  const std::string token(64, 't');
  auto server = Server::New({.manager = e.get(),
                             .settings = home.settings.get(),
                             .paths = home.paths,
                             .token = token,
                             .version = "bench"});
  if (!server || !(*server)->Start(core::Context::Background())) {
    return state.SkipWithError("server start");
  }

  std::mutex mu;
  std::vector<int64_t> latencies;  // nanoseconds, guarded by mu
  int64_t delivered = 0;           // guarded by mu
  for (auto _ : state) {
    std::vector<std::unique_ptr<WSClient>> clients;
    for (int i = 0; i < streams; ++i) {
      auto dial = DialWS({.port = (*server)->Port(),
                          .headers = {"Authorization: Bearer " + token},
                          .subprotocols = {"dovrik"}});
      if (!dial.client) return state.SkipWithError(("dial: " + dial.error).c_str());
      clients.push_back(std::move(dial.client));
    }
    std::vector<std::jthread> readers;
    for (auto& client : clients) {
      readers.emplace_back([&, c = client.get()] {
        std::vector<int64_t> mine;
        mine.reserve(kEvents);
        while (static_cast<int>(mine.size()) < kEvents) {
          auto text = c->NextText(nullptr, std::chrono::seconds(30));
          if (!text) break;
          int64_t now = SteadyNanos();
          // Cheaper than parsing: the client's cost is not what is measured.
          if (text->find("\"type\":\"bench.tick\"") == std::string::npos) continue;
          size_t at = text->find("\"t\":");
          if (at == std::string::npos) continue;
          mine.push_back(now - std::stoll(text->substr(at + 4)));
        }
        std::lock_guard lock(mu);
        delivered += static_cast<int64_t>(mine.size());
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    // Every client has its greeting before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / kRate) * i);
      core::Event ev;
      ev.type = "bench.tick";
      ev.task_id = "bench";
      ev.data = std::make_shared<const core::Json>(core::Json{{"t", SteadyNanos()}});
      e->Status().Events().Publish(std::move(ev));
    }
    readers.clear();
    for (auto& client : clients) client->Close();
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    if (latencies.empty()) return 0.0;
    size_t i = std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()));
    return latencies[i] / 1e3;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = latencies.empty() ? 0.0 : latencies.back() / 1e3;
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["expected"] = static_cast<double>(streams) * kEvents;
  (void)(*server)->Close();
  (void)e->Close();
}
BENCHMARK(BM_StreamsAtOneThousandEventsPerSecond)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovrik::api
