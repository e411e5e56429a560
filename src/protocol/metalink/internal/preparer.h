// The add-time preparer of Metalink tasks: while a task of kind metalink is being added, it loads
// the document (the copy the engine stored in the data directory, or a fetch of the task's http(s)
// URL), parses and plans it, rewrites the task into an ordinary download of the first file with a
// usable URL and hands the other usable files to a background expansion that adds them through
// the Manager, grouped, once the first task exists.
//
// The daemon's metalink feature builds it in a few lines and keeps it as the feature's closer:
//
//   auto p = std::make_shared<metalink::Preparer>(metalink::PreparerOptions{
//       .env = env, .manager = engine.get(), .logger = daemon_logger});
//   engine->Hooks().AddPreparer(p);
//   closers.push_back([p] { return p->Close(); });
//
// Threads: Prepare runs on the thread of each add call, several at once; they share only closed_
// (under mu_) and the read-only options. Each expansion runs on a thread of its own under the
// preparer's context, which Close cancels before it joins them. The Manager must outlive Close.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/events.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/requests.h"
#include "core/services.h"
#include "feature/stage_orders.h"
#include "protocol/metalink/metalink.h"
#include "protocol/metalink/plan.h"

namespace dovrik::metalink {

inline constexpr size_t kSliceSize = 1'000;
inline constexpr std::string_view kIncompleteTag = "metalink-incomplete";

struct PreparerOptions {
  std::optional<core::Env> env;          // absent: every metalink task is left for later
  core::TaskControl* manager = nullptr;  // absent: only the first file is downloaded
  // Where the outcome of the further files is told (a metalink.files event); may be absent.
  core::EventBus* events = nullptr;
  // For each link, the task that already holds it ("" when none), in one lookup; absent: the
  // engine alone finds duplicates.
  std::function<core::Result<std::vector<core::TaskID>>(const core::Context&,
                                                        const std::vector<std::string>&)>
      find_urls;
  core::Logger logger;                   // default: drops everything
  core::Duration parent_wait{0};         // 0 or less: 120 s
  core::Duration fetch_timeout{0};       // 0 or less: 60 s
};

// The document of a task as loaded: its bytes and, for a fetched one, its URL.
struct LoadedDocument {
  std::string bytes;
  std::string url;  // "" for a stored document
};

// The group the other files of a document join when the parent has none: the request's name,
// else the fetched URL's file name, each without ".meta4" and then ".metalink"; else the first
// path component every file name shares; else "Metalink". At most 128 bytes.
std::string GroupName(const core::AddRequest& request, const Metalink& document,
                      std::string_view document_url);

// The add request of one further file of a document: the parent's settings and the file's plan;
// cookies, request headers and the credential only when the file lives on the document's host.
struct ItemContext {
  const core::Task* parent = nullptr;
  const core::AddRequest* request = nullptr;
  std::string document_host;  // "" for an uploaded document
  std::string dir;            // the parent's directory before the rewrite
  bool dir_named = false;     // the request named a directory
};
core::AddRequest Item(const ItemContext& c, const FilePlan& plan, const core::Logger& log);

class Preparer final : public core::Preparer {
 public:
  explicit Preparer(PreparerOptions options);
  // Closes when the owner has not.
  ~Preparer() override;
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  std::string Name() const override { return "metalink"; }
  int Order() const override { return feature::kMetalinkPreparerOrder; }
  // Leaves tasks of other kinds alone. Errors: "metalink: engine closed" after Close; "metalink:
  // feature not available: no environment" without an Env or settings; validation errors on
  // "url" or "metalinkFile" for a missing, refused, too large, unreadable or useless document;
  // task errors of the load (unsafe_path, io, internal, network, HTTP status). A failure leaves the
  // task as it was.
  core::Result<void> Prepare(const core::Context& ctx, core::Task& task,
                             const core::AddRequest* request) override;
  // Refuses further metalink tasks, cancels the running expansions and waits for them. Always
  // succeeds; harmless when called again.
  core::Result<void> Close();

 private:
  struct Expansion {
    core::TaskID parent;
    std::string group_id;
    std::string group_name;
    std::string dedupe;
    std::optional<bool> start;
    std::vector<core::AddRequest> requests;
    bool remote_caller = false;  // the document came from a remote caller: so do its other files
    std::vector<std::string> names;  // the document's name of each request's file
    // Files left out because they are already tasks.
    std::vector<core::ListedFile> listed;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  core::Result<LoadedDocument> Load(const core::Context& ctx, const core::Task& task,
                                    const core::Settings& settings) const;
  core::Result<std::string> Fetch(const core::Context& ctx, const core::Task& task,
                                  const core::Settings& settings) const;
  void Rewrite(core::Task& task, const core::AddRequest& request, const FilePlan& plan, bool single,
               const std::string& document_host, const std::string& document_url,
               const core::Settings& settings) const;
  void Schedule(Expansion expansion);
  void AddLater(const Expansion& e);
  bool WaitParent(const core::TaskID& id);
  // Tags the parent; true when this call added the tag.
  bool MarkParent(const core::TaskID& id);
  void UnmarkParent(const core::TaskID& id);
  // Publishes what became of the further files.
  void Tell(const core::TaskID& parent, core::MetalinkFiles outcome);

  // Set at construction.
  PreparerOptions opts_;
  core::Logger log_;
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;

  std::mutex mu_;  // guards closed_ and workers_
  bool closed_ = false;
  std::vector<Worker> workers_;
};

}  // namespace dovrik::metalink
