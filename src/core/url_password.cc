#include "core/url_password.h"

#include <algorithm>
#include <set>

#include "core/url.h"

namespace dovrik::core {

SplitURL SplitURLPassword(std::string_view raw) {
  SplitURL out{std::string(raw), {}, false};
  if (raw.find('@') == std::string_view::npos) return out;
  auto u = ParseURL(raw);
  if (!u || !u->user || !u->user->password_set) return out;
  out.password = u->user->password;
  u->user = Userinfo::User(u->user->username);
  out.url = u->String();
  out.found = true;
  return out;
}

std::string JoinURLPassword(std::string_view raw, std::string_view password) {
  if (password.empty()) return std::string(raw);
  auto u = ParseURL(raw);
  if (!u || (u->host.empty() && !u->user)) return std::string(raw);
  std::string user = u->user ? u->user->username : std::string();
  u->user = Userinfo::UserPassword(std::move(user), std::string(password));
  return u->String();
}

bool MoveURLPasswords(Task* task) {
  if (task == nullptr) return false;
  bool changed = false;
  StringMap found;
  SplitURL main = SplitURLPassword(task->url);
  if (main.found) {
    found[main.url] = main.password;
    task->url = main.url;
    changed = true;
  }
  if (!task->mirrors.empty()) {
    std::set<std::string> seen = {task->url};
    std::vector<std::string> kept;
    for (const std::string& mirror : task->mirrors) {
      SplitURL m = SplitURLPassword(mirror);
      if (m.found) changed = true;
      if (!seen.insert(m.url).second) {
        // The main URL again, or a repeated mirror: its password must not replace the one of
        // the entry kept.
        changed = true;
        continue;
      }
      if (m.found) found[m.url] = m.password;
      if (m.url != mirror) changed = true;
      kept.push_back(m.url);
    }
    task->mirrors = std::move(kept);
  }
  // A referer's or page's password is no credential of this download: dropped, not kept.
  for (SparseText* other : {&task->referer, &task->page_url}) {
    SplitURL s = SplitURLPassword(*other);
    if (s.found) {
      *other = s.url;
      changed = true;
    }
  }
  if (!found.empty()) {
    if (!task->secrets) task->secrets = std::make_shared<TaskSecrets>();
    for (auto& [url, password] : found) task->secrets->url_passwords[url] = password;
    task->has_secrets = true;
  }
  if (task->secrets && !task->secrets->url_passwords.empty()) {
    auto& stored = task->secrets->url_passwords;
    for (auto it = stored.begin(); it != stored.end();) {
      bool ours = !it->first.empty() &&
                  (it->first == task->url || std::find(task->mirrors.begin(), task->mirrors.end(),
                                                       it->first) != task->mirrors.end());
      if (ours) {
        ++it;
      } else {
        it = stored.erase(it);
        changed = true;
      }
    }
    if (IsEmpty(task->secrets.get())) task->secrets.reset();
  }
  return changed;
}

void WithURLPasswords(Task* task) {
  if (task == nullptr || !task->secrets || task->secrets->url_passwords.empty()) return;
  const StringMap& stored = task->secrets->url_passwords;
  if (auto it = stored.find(task->url); it != stored.end()) {
    task->url = JoinURLPassword(task->url, it->second);
  }
  std::vector<std::string> mirrors;
  mirrors.reserve(task->mirrors.size());
  for (const std::string& m : task->mirrors) {
    auto it = stored.find(m);
    mirrors.push_back(it == stored.end() ? m : JoinURLPassword(m, it->second));
  }
  task->mirrors = std::move(mirrors);
}

void RedactURLPasswords(Task* task) {
  if (task == nullptr) return;
  task->url = StripURLPassword(task->url);
  task->referer = StripURLPassword(task->referer);
  task->page_url = StripURLPassword(task->page_url);
  std::vector<std::string> mirrors;
  bool any = false;
  for (const std::string& m : task->mirrors) {
    mirrors.push_back(StripURLPassword(m));
    any = any || mirrors.back() != m;
  }
  if (any) task->mirrors = std::move(mirrors);
}

}  // namespace dovrik::core
