#include "organize/internal/routes.h"

#include <algorithm>

#include "apiutil/answer.h"
#include "apiutil/remote_guard.h"
#include "apiutil/request.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "organize/internal/messages.h"
#include "organize/internal/task_files.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

struct EmptyRequest {
  bool secure = false;
  template <class V>
  void Fields(V& v) {
    v("secure", secure, core::kOmitEmpty);
  }
};

struct EmptyResult {
  int64_t removed = 0;
  int64_t freed = 0;
  std::vector<std::string> errors;  // what stayed, when some items could not be deleted
  template <class V>
  void Fields(V& v) {
    v("removed", removed);
    v("freed", freed);
    v("errors", errors, core::kOmitEmpty);
  }
};

// The request with its body counted, so that an absent or empty optional body can be told from
// one of white space only.
class CountedRequest final : public apiutil::Request, private apiutil::BodyReader {
 public:
  explicit CountedRequest(apiutil::Request& r) : r_(r) {}
  std::string_view Method() const override { return r_.Method(); }
  std::string_view Path() const override { return r_.Path(); }
  std::vector<std::string> QueryValues(std::string_view n) const override {
    return r_.QueryValues(n);
  }
  std::string PathValue(std::string_view n) const override { return r_.PathValue(n); }
  std::string_view Header(std::string_view n) const override { return r_.Header(n); }
  std::vector<std::string> HeaderValues(std::string_view n) const override {
    return r_.HeaderValues(n);
  }
  apiutil::BodyReader* Body() override { return r_.Body() != nullptr ? this : nullptr; }
  uint64_t BodyLimit() const override { return r_.BodyLimit(); }
  core::Context Context() const override { return r_.Context(); }
  const apiutil::Access& Caller() const override { return r_.Caller(); }
  uint64_t read = 0;

 private:
  core::Result<size_t> Read(std::span<char> buffer) override {
    auto n = r_.Body()->Read(buffer);
    if (n) read += *n;
    return n;
  }
  apiutil::Request& r_;
};

// The body as a T; an absent or empty body gives the defaults.
template <class T>
core::Result<T> DecodeOptional(apiutil::Request& r) {
  CountedRequest counted(r);
  if (counted.Body() == nullptr) return T{};
  auto decoded = apiutil::DecodeJSON<T>(counted, /*disallow_unknown=*/false);
  if (!decoded && counted.read == 0) return T{};
  return decoded;
}

std::vector<std::string> Lines(const core::Error& err) {
  std::vector<std::string> out;
  std::string text = err.Message();
  for (size_t at = 0; at <= text.size();) {
    size_t nl = std::min(text.find('\n', at), text.size());
    if (nl > at) out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace

core::Result<bool> SecureFlag(const apiutil::Request& r, std::string_view lang) {
  std::vector<std::string> values = r.QueryValues("secure");
  if (values.empty()) return false;
  const std::string v = core::AsciiLower(core::TrimSpace(values.back()));
  if (v.empty() || v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return core::Fail(core::InvalidError("secure", "{}", Text(Msg::kSecureBool, lang)));
}

void Routes::RegisterRoutes(apiutil::Router& router) {
  std::shared_ptr<Service> self = svc_;
  // Each handler gets the caller's language and answers a failure localized.
  using Body = std::function<void(apiutil::ResponseWriter&, apiutil::Request&, const std::string&,
                                  const std::function<void(const core::Error&)>&)>;
  auto handler = [self](Body body) {
    return [self, body = std::move(body)](apiutil::ResponseWriter& w, apiutil::Request& r) {
      const std::string lang = RequestLang(r, *self->Settings());
      body(w, r, lang,
           [&](const core::Error& err) { apiutil::WriteError(w, LocalizedError(lang, err)); });
    };
  };
  auto trash_id = [](apiutil::Request& r, const std::string& lang) -> core::Result<std::string> {
    std::string id = r.PathValue("id");
    if (id.empty())
      return core::Fail(core::InvalidError("id", "{}", Text(Msg::kTrashIDRequired, lang)));
    return id;
  };

  router.Handle("GET", "/api/v1/trash", handler([self](auto& w, auto& r, auto&, auto& fail) {
                  auto items = self->Bin().ListTrash(r.Context());
                  if (!items) return fail(items.error());
                  apiutil::WriteJSON(w, 200, *items);
                }));
  router.Handle("POST", "/api/v1/trash/{id}/restore",
                handler([self, trash_id](auto& w, auto& r, auto& lang, auto& fail) {
                  auto id = trash_id(r, lang);
                  if (!id) return fail(id.error());
                  if (auto done = self->Bin().RestoreTrash(r.Context(), *id); !done) {
                    return fail(done.error());
                  }
                  w.WriteHeader(204);
                }));
  router.Handle("DELETE", "/api/v1/trash/{id}",
                handler([self, trash_id](auto& w, auto& r, auto& lang, auto& fail) {
                  auto id = trash_id(r, lang);
                  if (!id) return fail(id.error());
                  auto secure = SecureFlag(r, lang);
                  if (!secure) return fail(secure.error());
                  if (auto done = self->Bin().DeleteTrash(r.Context(), *id, *secure); !done) {
                    return fail(done.error());
                  }
                  w.WriteHeader(204);
                }));
  router.Handle("POST", "/api/v1/trash/empty",
                handler([self](auto& w, auto& r, auto& lang, auto& fail) {
                  auto req = DecodeOptional<EmptyRequest>(r);
                  if (!req) return fail(req.error());
                  TrashSweep sweep = self->Bin().EmptyTrash(r.Context(), req->secure);
                  if (sweep.err && sweep.removed == 0) return fail(sweep.err);
                  EmptyResult out{.removed = sweep.removed, .freed = sweep.freed};
                  if (sweep.err) {
                    self->Log().Warn("organize: some trash items could not be deleted",
                                     {core::Attr("error", sweep.err.Message())});
                    // The counts alone would hide what stayed in the trash.
                    out.errors = Lines(LocalizedError(lang, sweep.err));
                  }
                  apiutil::WriteJSON(w, 200, out);
                }));
  router.Handle("GET", "/api/v1/duplicates", handler([self](auto& w, auto& r, auto&, auto& fail) {
                  auto sets = self->Duplicates(r.Context());
                  if (!sets) return fail(sets.error());
                  apiutil::WriteJSON(w, 200, *sets);
                }));
  router.Handle("POST", "/api/v1/maintenance/cleanup-temp",
                handler([self](auto& w, auto& r, auto& lang, auto& fail) {
                  auto req = DecodeOptional<CleanupRequest>(r);
                  if (!req) return fail(req.error());
                  std::vector<core::Error> failures;
                  auto result = self->Cleaner().CleanupTemp(r.Context(), req->dry_run, &failures);
                  if (!result) return fail(result.error());
                  if (!failures.empty()) {
                    core::Error joined = core::Join(std::move(failures));
                    if (result->removed.empty()) return fail(joined);
                    self->Log().Warn("organize: some temporary directories could not be removed",
                                     {core::Attr("error", joined.Message())});
                    result->errors = Lines(LocalizedError(lang, joined));
                  }
                  apiutil::WriteJSON(w, 200, *result);
                }));
  router.Handle("POST", "/api/v1/organize/preview",
                handler([self](auto& w, auto& r, auto& lang, auto& fail) {
                  auto req = apiutil::DecodeJSON<PreviewRequest>(r, false);
                  if (!req) return fail(req.error());
                  auto result = self->Preview(r.Context(), lang, *req);
                  if (!result) return fail(result.error());
                  apiutil::WriteJSON(w, 200, *result);
                }));
  router.HandleCheckingFolders(
      "POST", "/api/v1/files/move", handler([self](auto& w, auto& r, auto& lang, auto& fail) {
        auto req = apiutil::DecodeJSON<MoveRequest>(r, false);
        if (!req) return fail(req.error());
        // Another device may move files only into the download folders, as it may add there.
        if (apiutil::IsRemote(r)) {
          if (auto checked = apiutil::CheckRemoteDir("dir", req->dir, *self->Settings());
              !checked) {
            if (apiutil::FailRemote(w, checked.error())) return;
            return fail(checked.error());
          }
        }
        auto result = self->MoveFiles(r.Context(), req->task_ids, req->dir, lang);
        if (!result) return fail(result.error());
        apiutil::WriteJSON(w, 200, *result);
      }));
  router.Handle("POST", "/api/v1/files/rename",
                handler([self](auto& w, auto& r, auto& lang, auto& fail) {
                  auto req = apiutil::DecodeJSON<RenameRequest>(r, false);
                  if (!req) return fail(req.error());
                  auto task = self->RenameFile(r.Context(), req->task_id, req->name, lang);
                  if (!task) {
                    if (apiutil::FailRemote(w, task.error())) return;
                    return fail(task.error());
                  }
                  apiutil::WriteJSON(w, 200, *task);
                }));
  router.HandleLocal("POST", "/api/v1/files/secure-delete",
                     handler([self](auto& w, auto& r, auto& lang, auto& fail) {
                       auto req = apiutil::DecodeJSON<SecureDeleteRequest>(r, false);
                       if (!req) return fail(req.error());
                       if (auto done = self->SecureDeleteTask(r.Context(), req->task_id, lang);
                           !done) {
                         return fail(done.error());
                       }
                       w.WriteHeader(204);
                     }));
}

}  // namespace dovrik::organize
