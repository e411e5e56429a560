// dovrik queue list|create|start|stop|delete.
#include <memory>

#include <fmt/format.h>

#include "cli/abs_dir.h"
#include "cli/client_commands.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/text_forms.h"
#include "cli/with_client.h"
#include "core/id.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

// A status missing from the counts means that no download of the queue has it.
int64_t CountOf(const core::Queue& q, core::Status s) {
  auto it = q.counts.find(s);
  return it == q.counts.end() ? 0 : it->second;
}

// The shortest beginning of an id that ResolveQueueID accepts. PrintQueues hands the same number
// to UniquePrefixes; if the two differed, the list could show ids that the other commands do not
// take.
constexpr size_t kMinQueuePrefix = 4;

// Ignores outer blanks and the case of ASCII letters, so " Films " and "films" are one name.
// Creating a queue and looking one up both use this rule; a looser one in the lookup would make
// names ambiguous that create had accepted.
bool SameName(std::string_view a, std::string_view b) {
  return core::AsciiLower(core::TrimSpace(a)) == core::AsciiLower(core::TrimSpace(b));
}

std::string IdList(const std::vector<std::string>& ids) {
  return fmt::format("{}", fmt::join(ids, ", "));
}

// JSON output carries the queues as they are, with full ids; the shortening below is for the
// table.
core::Result<void> PrintQueues(const Invocation& inv, const std::vector<core::Queue>& queues) {
  if (inv.json()) return PrintJSON(inv.out, core::ToJson(queues));
  const int width = TableWidth(inv.out);
  std::vector<std::string> ids;
  for (const auto& q : queues) ids.push_back(q.id);
  // Every queue is here, so a generated id shows as the prefix ResolveQueueID takes back; an id
  // chosen by a person shows as it was chosen.
  auto shown = UniquePrefixes(ids, {}, kMinQueuePrefix);
  for (const auto& q : queues) {
    if (!core::IsNewIDForm(q.id)) shown[q.id] = q.id;
  }
  Table table = NewTable(inv.out);
  table.FitTo(width, {1}, 8);
  // Both headers and the rows below have the same nine columns in the same order; a new column has
  // to be added in all three places.
  table.Row("ID\tNAME\tSTATE\tMAX ACTIVE\tSEQUENTIAL\tPRIORITY\tSPEED LIMIT\tACTIVE\tQUEUED");
  table.NarrowHeader("ID\tNAME\tSTATE\tMAX\tSEQ\tPRIORITY\tLIMIT\tACTIVE\tQUEUED");
  for (const auto& q : queues) {
    table.Row(std::vector<std::string>{
        shown[q.id], q.name, q.stopped ? "stopped" : "running",
        q.max_active > 0 ? std::to_string(q.max_active) : "default",
        q.sequential ? "true" : "false", PriorityName(q.priority), HumanSpeed(q.speed_limit),
        std::to_string(CountOf(q, core::Status::kActive)),
        std::to_string(CountOf(q, core::Status::kQueued))});
  }
  return table.Flush();
}

}  // namespace

// Turns what the user typed into a queue id. An exact id goes before a name, and a name before the
// beginning of an id: if one queue has the id "films" and another the name "Films", "films" means
// the first. Several matches of the same kind are an error that lists their ids, so that the user
// can repeat the command with one of them.
core::Result<std::string> ResolveQueueID(const core::Context& ctx, client::Client& client,
                                         std::string_view text) {
  std::string wanted(core::TrimSpace(text));
  // Refused before the queues are asked for. An empty text would otherwise match a queue without a
  // name.
  if (wanted.empty()) return core::Fail(UsageError("empty queue id"));
  auto queues = client.Queues().ListQueues(ctx);
  if (!queues) return core::Fail(MakeOpError("queue " + wanted, queues.error()));
  std::vector<std::string> named, prefixed;
  for (const auto& q : *queues) {
    // Returns from inside the loop, so an exact id wins even when a queue of that name came
    // earlier in the list.
    if (q.id == wanted) return wanted;
    if (SameName(q.name, wanted)) named.push_back(q.id);
    // Unlike names, ids are compared with their case. A text of three characters can still match
    // as a whole id or as a name.
    if (wanted.size() >= kMinQueuePrefix && q.id.starts_with(wanted)) prefixed.push_back(q.id);
  }
  // A single name match settles it, even if the text also begins the id of another queue.
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    return core::Fail(core::Errorf("{}: ambiguous queue name (ids {})", wanted, IdList(named)));
  }
  if (prefixed.size() == 1) return prefixed.front();
  if (prefixed.size() > 1) {
    return core::Fail(
        core::Errorf("{}: ambiguous queue id prefix (ids {})", wanted, IdList(prefixed)));
  }
  // Nothing matched: the trimmed text goes back as it is, and the caller's own request decides
  // what becomes of an unknown id.
  return wanted;
}

namespace {

using QueueCall = core::Result<void> (client::QueueRoutes::*)(const core::Context&,
                                                              std::string_view);

// Adds one command that takes a queue and calls one route on it; start, stop and delete differ
// just in their texts and in call. The help must not end with a full stop, as the long form
// appends one. The action keeps copies of call and done because it runs long after this function
// has returned.
void AddQueueActionCommand(Command& group, std::string name, std::string help, QueueCall call,
                           std::string done) {
  group.AddCommand(CommandInfo{
      .name = name,
      .short_help = help,
      .long_help = help + ".\n\nQUEUE is a queue's id, its name, or the beginning of its id.",
      .usage = "QUEUE",
      .args = ExactArgs(1),
      .action = [call, done](Invocation& inv) -> core::Result<void> {
        return WithClient(
            inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
              auto resolved = ResolveQueueID(ctx, c, inv.args[0]);
              if (!resolved) return core::Fail(resolved.error());
              const std::string& id = *resolved;
              if (auto r = (c.Queues().*call)(ctx, id); !r) {
                // The message names the resolved id, which shows the user which queue a name or a
                // prefix led to.
                return core::Fail(MakeOpError("queue " + id, r.error()));
              }
              return PrintResult(
                  inv, core::ToJson(ActionResult{.id = id, .ok = true}),
                  [&](std::FILE* out) { return PrintText(out, fmt::format("{} {}\n", done, id)); });
            });
      },
  });
}

// Points at the flags of the create command, which belong to the command tree. The values are read
// when the action runs, after the parse has filled them in, so the pointers must stay valid while
// further flags are added.
struct QueueCreateFlags {
  const Flag<std::string>* id;
  const Flag<int64_t>* max_active;
  const Flag<bool>* sequential;
  const Flag<std::string>* priority;
  const Flag<std::string>* speed_limit;
  const Flag<std::string>* dir;
};

// The queue `queue create` sends; each refusal is a usage error.
core::Result<core::Queue> QueueToCreate(const std::string& arg, const QueueCreateFlags& f) {
  core::Queue q;
  // Empty when the flag is not given, which asks for a generated id.
  q.id = f.id->value();
  q.name = std::string(core::TrimSpace(arg));
  if (q.name.empty()) return core::Fail(UsageError("the queue name is empty"));
  // 0 passes, since it is also the value without the flag; it leaves the limit to the settings,
  // and the list shows it as "default".
  if (f.max_active->value() < 0) return core::Fail(UsageError("--max-active must be positive"));
  q.max_active = f.max_active->value();
  q.sequential = f.sequential->value();
  // An empty text means that the flag was not given, so the queue keeps its initial priority. The
  // speed limit and the directory below work the same way.
  if (!f.priority->value().empty()) {
    auto p = ParsePriority(f.priority->value());
    if (!p) return core::Fail(UsageError(p.error()));
    q.priority = *p;
  }
  if (!f.speed_limit->value().empty()) {
    auto limit = ParseSize(f.speed_limit->value());
    // The parse error does not know which flag the text came from, so the flag's name is put in
    // front.
    if (!limit) return core::Fail(UsageError(core::Wrap(limit.error(), "--speed-limit")));
    q.speed_limit = *limit;
  }
  if (!f.dir->value().empty()) {
    auto dir = AbsDir(f.dir->value());
    if (!dir) return core::Fail(UsageError(core::Wrap(dir.error(), "--dir")));
    q.dir = *dir;
  }
  return q;
}

}  // namespace

// The group itself has no action, so "dovrik queue" alone prints its help.
void RegisterQueueCommands(Command& root) {
  Command& group = root.AddCommand(CommandInfo{
      .name = "queue",
      .short_help = "Manage download queues",
      .args = SubcommandArgs(),
  });
  group.AddCommand(CommandInfo{
      .name = "list",
      .aliases = {"ls"},
      .short_help = "List the queues",
      .args = ExactArgs(0),
      .action = [](Invocation& inv) -> core::Result<void> {
        return WithClient(inv,
                          [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
                            auto queues = c.Queues().ListQueues(ctx);
                            if (!queues) return core::Fail(queues.error());
                            return PrintQueues(inv, *queues);
                          });
      },
  });

  // The action needs the flags, but they can be added only once the command exists. Both therefore
  // share this struct: the action captures it now, and its pointers are set after AddCommand has
  // returned. It is shared because the action outlives this function.
  auto flags = std::make_shared<QueueCreateFlags>();
  Command& create = group.AddCommand(CommandInfo{
      .name = "create",
      .short_help = "Create a queue",
      .usage = "NAME",
      .args = ExactArgs(1),
      .action = [flags](Invocation& inv) -> core::Result<void> {
        // The arguments are checked before a client is involved, so a wrong flag is reported
        // whether or not the daemon can be reached.
        auto queue = QueueToCreate(inv.args[0], *flags);
        if (!queue) return core::Fail(queue.error());
        return WithClient(
            inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
              // Queues are named on the command line: two of one name could not be told apart.
              auto queues = c.Queues().ListQueues(ctx);
              if (!queues) return core::Fail(queues.error());
              for (const auto& q : *queues) {
                // The same comparison as in ResolveQueueID: "films" is refused when "Films"
                // exists, since neither could then be chosen by name.
                if (SameName(q.name, queue->name)) {
                  return core::Fail(core::Errorf("a queue named {} exists already (id {})",
                                                 core::Quote(q.name), q.id));
                }
              }
              auto created = c.Queues().CreateQueue(ctx, *queue);
              if (!created) return core::Fail(created.error());
              // Prints the queue that came back rather than the one sent, as that one has the id
              // even when it was generated.
              return PrintResult(inv, core::ToJson(*created), [&](std::FILE* out) {
                return PrintText(out, TerminalSafe(fmt::format("Created queue {} ({})\n",
                                                               created->id, created->name)));
              });
            });
      },
  });
  // The 0 after each name means that the flag has no one-letter form.
  flags->id = &create.AddStringFlag("id", 0, "queue id (default: generated)");
  flags->max_active = &create.AddIntFlag(
      "max-active", 0, "downloads running at once (default: downloads.maxActive)");
  flags->sequential = &create.AddBoolFlag("sequential", 0,
                                          "run the downloads strictly one after another, in order");
  flags->priority =
      &create.AddStringFlag("priority", 0, "queue priority: low, normal, high or critical");
  flags->speed_limit = &create.AddStringFlag(
      "speed-limit", 0, "speed limit of the whole queue, e.g. 2M (bytes per second)");
  flags->dir = &create.AddStringFlag("dir", 0, "default destination directory of the queue");

  // These need no flags of their own, so the shared helper registers them whole.
  AddQueueActionCommand(group, "start", "Let a queue start downloads again",
                        &client::QueueRoutes::StartQueue, "Started queue");
  AddQueueActionCommand(group, "stop",
                        "Stop a queue from starting downloads (running ones go back to queued)",
                        &client::QueueRoutes::StopQueue, "Stopped queue");
  AddQueueActionCommand(group, "delete", "Delete a queue (its downloads move to the main queue)",
                        &client::QueueRoutes::DeleteQueue, "Deleted queue");
}

}  // namespace dovrik::cli
