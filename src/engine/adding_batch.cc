// Batch adding: many add requests in one call, in chunks that each cost one duplicate query and
// one commit. One bad or duplicate item never fails the batch; the result tells every item's fate.
#include <map>

#include "core/errors.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/internal/adding.h"
#include "security/redact.h"
#include "store/normalize.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// Counts items, not added tasks: 1200 items make chunks of 500, 500 and 200, even when some are
// blank or duplicates.
constexpr size_t kBatchChunk = 500;

// The fate of an item that was never tried because the request was cancelled.
const core::Error& ItemCanceled() {
  static const core::Error err = core::Error::New("canceled");
  return err;
}

// One per item of a chunk, in request order. An item that was prepared has neither task nor err
// until the commit result fills one in.
struct ItemOutcome {
  std::string url;  // as sent
  std::optional<core::Task> task;
  core::Error err;
};

core::Error DuplicateTaskError(core::TaskID id) {
  return core::Error(std::make_shared<DuplicateError>(std::move(id)));
}

// Moves the task out of the outcome, so it must come after the last step that reads or changes
// outcomes. A URL as sent can carry a token, hence the redaction before it enters the result.
void Report(core::BatchAddResult& out, ItemOutcome& o) {
  if (o.task && !o.err) {
    out.tasks.push_back(std::move(*o.task));
    return;
  }
  std::string url = security::RedactURL(o.url);
  if (core::Is(o.err, ItemCanceled())) {
    out.errors.push_back({.url = std::move(url), .error = "canceled"});
  } else if (auto dup = core::As<DuplicateError>(o.err)) {
    out.skipped.push_back(
        {.url = std::move(url), .reason = "duplicate", .existing_id = dup->existing});
  } else if (core::Is(o.err, core::ErrForbidden)) {
    out.skipped.push_back({.url = std::move(url), .reason = "excluded", .existing_id = {}});
  } else {
    out.errors.push_back({.url = std::move(url), .error = security::RedactString(o.err.Message())});
  }
}


// Whatever pointed at a refused task now points where its refusal does, or nowhere.
void FollowRefusals(const std::map<core::TaskID, core::Error>& refused,
                    std::map<std::string, core::TaskID>& seen, std::vector<ItemOutcome>& outcomes) {
  // If task A was refused as a duplicate of X, a URL mapped to A now maps to X. If A was refused
  // for another reason, the entry goes, so a later chunk tries that URL afresh instead of skipping
  // it for a task that was not added.
  for (auto it = seen.begin(); it != seen.end();) {
    auto r = refused.find(it->second);
    if (r == refused.end()) {
      ++it;
    } else if (auto dup = core::As<DuplicateError>(r->second)) {
      it->second = dup->existing;
      ++it;
    } else {
      it = seen.erase(it);
    }
  }
  for (auto& o : outcomes) {
    auto dup = core::As<DuplicateError>(o.err);
    if (!dup) continue;
    auto r = refused.find(dup->existing);
    if (r == refused.end()) continue;
    auto again = core::As<DuplicateError>(r->second);
    // An item skipped in favour of a task that was itself refused for another reason takes over
    // that reason, since there is no existing task to name.
    o.err = again ? DuplicateTaskError(again->existing) : r->second;
  }
}

// An item with the batch's queue, folder, start, group and duplicate policy where it names none.
core::AddRequest ItemRequest(const core::BatchAddRequest& request, const core::AddRequest& item,
                             const std::string& group, const std::string& policy) {
  core::AddRequest r = item;
  if (r.queue_id.empty()) r.queue_id = request.queue_id;
  if (r.dir.empty()) r.dir = request.dir;
  if (!r.start) r.start = request.start;
  // The batch's group replaces one the item names itself, while queue, folder and policy yield to
  // the item.
  if (!group.empty()) r.group_id = group;
  if (r.dedupe.empty()) r.dedupe = policy;
  return r;
}

}  // namespace

core::Result<core::BatchAddResult> internal::Adding::AddTasks(
    const core::Context& ctx, const core::BatchAddRequest& request) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  if (auto checked = core::CheckItemCount(request); !checked) return core::Fail(checked.error());
  // A batch skips repeats unless it says otherwise, whatever the duplicate setting.
  std::string policy = request.dedupe.empty() ? std::string(core::kDedupeSkip) : request.dedupe;
  // Checked before a group is made, so a refused policy leaves nothing to undo.
  if (policy != core::kDedupeSkip && policy != core::kDedupeAsk && policy != core::kDedupeAllow) {
    return core::Fail(core::InvalidError("dedupe", "must be skip, ask or allow"));
  }

  std::string group(core::TrimSpace(request.group_id));
  bool created_group = false;
  if (!group.empty()) {
    if (auto g = store_.Queues().GetGroup(ctx, group); !g) return core::Fail(g.error());
  } else if (!core::TrimSpace(request.group_name).empty()) {
    core::Group g;
    g.name = request.group_name;
    g.dir = request.dir;
    g.queue_id = request.queue_id;
    // The group has to exist before the first item, because the requests built below carry its id.
    // A group_id, when given, wins over group_name.
    auto made = queues_.CreateGroup(g);
    if (!made) return core::Fail(made.error());
    group = made->id;
    created_group = true;
  }

  core::BatchAddResult out;
  // Normalised URL to the batch task that took it.
  std::map<std::string, core::TaskID> seen;
  // The task that the next link of a sequential batch waits for; it carries over from chunk to
  // chunk.
  core::TaskID pred;
  bool canceled = false;
  const auto& items = request.items;
  for (size_t begin = 0; begin < items.size(); begin += kBatchChunk) {
    size_t end = std::min(items.size(), begin + kBatchChunk);
    if (canceled) {
      for (size_t i = begin; i < end; ++i) {
        out.errors.push_back({.url = security::RedactURL(items[i].url), .error = "canceled"});
      }
      continue;
    }

    std::vector<std::string> urls;
    // The URLs the chunk query covers. For one of these, absence from the answer means that no
    // task has it; for another URL it would only mean that nobody asked.
    std::set<std::string> own;
    for (size_t i = begin; i < end; ++i) {
      if (core::TrimSpace(items[i].url).empty()) continue;
      urls.push_back(items[i].url);
      own.insert(store::NormalizeURL(items[i].url));
    }
    std::set<core::TaskID> failed = FailedInMemory();
    auto found = store_.Tasks().FindByURLs(ctx, urls);
    // Looks in seen first, since tasks prepared in this chunk are not committed yet and the chunk
    // query cannot know them. An empty id means no task has the URL. The lambda refers to locals
    // of this chunk and must not outlive it.
    URLFinder find = [&](const std::string& url) -> core::Result<core::TaskID> {
      std::string norm = store::NormalizeURL(url);
      if (auto it = seen.find(norm); it != seen.end()) return it->second;
      // A URL a preparer brought in, or any URL when the chunk query failed, is asked alone.
      if (!found || !own.contains(norm)) return FindURL(ctx, url);
      auto hit = found->find(norm);
      if (hit == found->end()) return core::TaskID();
      if (failed.contains(hit->second)) return FindURL(ctx, url);
      return hit->second;
    };

    std::vector<ItemOutcome> outcomes;
    outcomes.reserve(end - begin);
    std::vector<PendingAdd> adds;
    std::vector<core::TaskID> add_ids;
    // Ids prepared in this chunk but not committed. A chain link may depend on one of them before
    // the store knows it.
    std::set<core::TaskID> pending;
    const core::TaskID chunk_pred = pred;
    for (size_t i = begin; i < end; ++i) {
      const core::AddRequest& item = items[i];
      if (ctx.IsDone()) {
        for (size_t j = i; j < end; ++j) {
          outcomes.push_back({.url = items[j].url, .task = std::nullopt, .err = ItemCanceled()});
        }
        canceled = true;
        break;
      }
      outcomes.push_back({.url = item.url, .task = std::nullopt, .err = {}});
      ItemOutcome& o = outcomes.back();
      core::AddRequest r = ItemRequest(request, item, group, policy);
      core::TaskID seq_prev;
      // seq_prev records which dependency the chain added, apart from those the item named itself.
      if (request.sequential && !pred.empty()) {
        r.depends_on.push_back(pred);
        seq_prev = pred;
      }
      std::string norm = core::TrimSpace(item.url).empty() ? "" : store::NormalizeURL(item.url);
      // A repeat within the batch ends here, before any preparation, and leaves pred alone, so a
      // chain passes over it. Under ask or allow it goes on to PrepareAdd.
      if (r.dedupe == core::kDedupeSkip && !norm.empty()) {
        if (auto it = seen.find(norm); it != seen.end()) {
          o.err = DuplicateTaskError(it->second);
          continue;
        }
      }
      auto prepared = PrepareAdd(ctx, find, pending, r);
      if (!prepared) {
        o.err = prepared.error();
        continue;
      }
      // The slot ties the add back to its outcome, because items that failed or were skipped have
      // an outcome but no entry in adds.
      prepared->slot = outcomes.size() - 1;
      prepared->seq_prev = seq_prev;
      const core::TaskID id = prepared->t->id;
      pending.insert(id);
      // emplace keeps the first taker of a URL when repeats are allowed. The second entry covers a
      // preparation that ended with another URL than the one sent.
      if (!norm.empty()) seen.emplace(norm, id);
      if (!prepared->norm.empty()) seen.emplace(prepared->norm, id);
      pred = id;
      add_ids.push_back(id);
      adds.push_back(std::move(*prepared));
    }

    CommitAdds(ctx, adds);
    std::map<core::TaskID, core::Error> refused;
    core::TaskID last_accepted;
    for (size_t k = 0; k < adds.size(); ++k) {
      ItemOutcome& o = outcomes[adds[k].slot];
      if (adds[k].err) {
        o.err = adds[k].err;
        refused[add_ids[k]] = adds[k].err;
      } else {
        o.task = std::move(adds[k].ret);
        last_accepted = add_ids[k];
      }
    }
    // pred may name a task the commit refused. The chain resumes from the last accepted one or, if
    // the whole chunk fell through, from where it stood before the chunk.
    pred = last_accepted.empty() ? chunk_pred : last_accepted;

    // Comes before Report, which empties the outcomes, and before the next chunk, which reads
    // seen.
    if (!refused.empty()) FollowRefusals(refused, seen, outcomes);
    for (auto& o : outcomes) Report(out, o);
  }

  // Only a group made by this call is removed; one the caller named stays even when nothing was
  // added.
  if (created_group && out.tasks.empty()) {
    (void)queues_.DeleteGroup(group, false);
  } else {
    out.group_id = group;
  }
  return out;
}

}  // namespace dovrik::engine
