/*
 * Cuts a password out of a URL by parsing it and writing it again, and applies that cut to a
 * task's url, mirrors, referer and page_url. The url goes first, because mirrors are compared with
 * its stripped form. Pruning of stored passwords comes last, since it matches their keys against
 * the URLs the earlier steps leave.
 */
#include "store/internal/url_passwords.h"

#include <memory>
#include <set>

#include "core/url.h"

namespace dovrik::store::internal {

SplitURL SplitURLPassword(std::string_view raw) {
  SplitURL out{std::string(raw), "", false};
  if (raw.find('@') == std::string_view::npos) return out;
  auto u = core::ParseURL(raw);
  if (!u || !u->user || !u->user->password_set) return out;
  out.password = u->user->password;
  u->user = core::Userinfo::User(u->user->username);
  out.url = u->String();
  out.found = true;
  return out;
}

bool MoveURLPasswords(core::Task& task) {
  bool changed = false;
  core::StringMap moved;
  auto main = SplitURLPassword(task.url);
  if (main.found) {
    moved[main.url] = main.password;
    task.url = main.url;
    changed = true;
  }
  if (!task.mirrors.empty()) {
    // Seeded with the stripped url, so a mirror that differs from it only by its password is
    // dropped too.
    std::set<std::string> seen = {task.url};
    std::vector<std::string> kept;
    for (const auto& m : task.mirrors) {
      auto s = SplitURLPassword(m);
      if (s.found) {
        moved[s.url] = s.password;
        changed = true;
      }
      if (!seen.insert(s.url).second) {
        changed = true;
        continue;
      }
      kept.push_back(s.url);
    }
    task.mirrors = std::move(kept);
  }
  // These passwords are not put in moved, so they are lost on purpose.
  for (auto* field : {&task.referer, &task.page_url}) {
    auto s = SplitURLPassword(*field);
    if (s.found) {
      *field = s.url;
      changed = true;
    }
  }
  if (!moved.empty()) {
    if (!task.secrets) task.secrets = std::make_shared<core::TaskSecrets>();
    // Overwrites the same key but keeps other stored entries.
    for (auto& [k, v] : moved) task.secrets->url_passwords[k] = v;
    task.has_secrets = true;
  }
  if (task.secrets && !task.secrets->url_passwords.empty()) {
    auto& pw = task.secrets->url_passwords;
    for (auto it = pw.begin(); it != pw.end();) {
      bool known = !it->first.empty() &&
                   (it->first == task.url || std::find(task.mirrors.begin(), task.mirrors.end(),
                                                       it->first) != task.mirrors.end());
      if (known) {
        ++it;
      } else {
        it = pw.erase(it);
        changed = true;
      }
    }
    if (core::IsEmpty(task.secrets.get())) task.secrets.reset();
  }
  return changed;
}

}  // namespace dovrik::store::internal
