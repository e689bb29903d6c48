/*
 * Answers the administrator's requests: signing in, dashboard figures, settings, stored files and
 * the files of the local listing. Login trades the password for a token; every other handler
 * begins with checkAdminPermission and returns at once when that has written the 401. A handler
 * then reads its query or JSON body, calls a service held in s_ and passes a failed Result to
 * answerError with a status picked for that call. Helpers that return false have already answered,
 * so their callers must not write to the response again.
 */
#include "handlers/admin_handler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/numbers.hpp"
#include "config/settings_update.hpp"
#include "handlers/common.hpp"
#include "utils/password.hpp"

namespace stowly::handlers {

namespace {

constexpr std::int64_t kTokenLifetime = 86400;
// Also divides INT64_MAX to bound the page in FileList, so that page times size cannot overflow 64
// bits.
constexpr std::int64_t kMaxPageSize = 1000;
constexpr int kMaxDays = 366;

std::string localTimeText(SysTime t) {
  LocalTm tm = toLocal(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.year, tm.month, tm.day, tm.hour, tm.minute,
                     tm.second);
}

// Reads a JSON body; answers 400 and returns false when it is unreadable.
bool readBody(http::Request& req, http::Response& res, http::JsonBody& body) {
  if (!body.parse(req.readAllBody())) {
    res.envelope(400, msg::kBadParams);
    return false;
  }
  return true;
}

// A query number: absent is the fallback, not a number is 0, beyond the
// bounds the nearest bound.
std::int64_t queryNumber(const http::Request& req, std::string_view name, std::int64_t fallback, std::int64_t min,
                         std::int64_t max) {
  auto text = req.queryParam(name);
  // The fallback is returned without clamping, so a caller must pass one inside its own bounds.
  if (!text) return fallback;
  // With bounds 1 to 366, "abc" gives 1 and not the fallback, because 0 is clamped up to the
  // minimum.
  return parseIntClamped(*text, min, max).value_or(std::clamp<std::int64_t>(0, min, max));
}

}  // namespace

// Any outcome other than Pass gets the same 401, so the answer does not tell why the token was
// refused.
bool AdminHandler::checkAdminPermission(http::Request& req, http::Response& res) const {
  if (utils::checkAdminToken(s_.jwt, req.header("Authorization")) == utils::AuthOutcome::Pass) return true;
  res.abortWith(401, msg::kUnauthorized);
  return false;
}

void AdminHandler::Login(http::Request& req, http::Response& res) {
  http::JsonBody body;
  std::string password;
  // The order matters: the password is looked up only in a body that parsed.
  if (!body.parse(req.readAllBody()) || !body.str("password", password)) {
    res.envelope(400, msg::kBadParams);
    return;
  }
  // The stored value is a salted hash; the comparison takes the same time
  // whatever the typed password.
  if (!utils::VerifyPassword(password, s_.settings.GetString("admin_token"))) {
    res.envelope(401, msg::kWrongPassword);
    return;
  }
  // Made with the same s_.jwt that checkAdminPermission hands to checkAdminToken.
  std::string token = s_.jwt.CreateToken(json::Object{{"is_admin", true}}, kTokenLifetime);
  res.ok(json::Object{{"token", std::move(token)}, {"token_type", "Bearer"}});
}

void AdminHandler::Dashboard(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  auto d = s_.stats.Overview();
  if (!d) return answerError(res, d.error(), 500);
  // Byte totals go out as decimal text and counts as they are: a client that reads JSON numbers as
  // doubles would lose exactness above 2^53.
  res.ok(json::Object{
      {"totalFiles", d->all.count},
      {"storageUsed", std::to_string(d->all.bytes)},
      {"sysUptime", d->startedAt},
      {"yesterdayCount", d->yesterday.count},
      {"yesterdaySize", std::to_string(d->yesterday.bytes)},
      {"todayCount", d->today.count},
      {"todaySize", std::to_string(d->today.bytes)},
  });
}

void AdminHandler::DashboardDaily(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  // The cast to int loses nothing, since the result lies between 1 and 366: days=0 becomes 1 and
  // days=1000 becomes 366.
  const auto days = static_cast<int>(queryNumber(req, "days", 30, 1, kMaxDays));
  auto series = s_.stats.Daily(days);
  if (!series) return answerError(res, series.error(), 500);
  json::Array out;
  // The bytes are passed on as they are here, without the conversion to text that Dashboard makes.
  for (const auto& d : *series) out.push_back(json::Object{{"date", d.date}, {"count", d.count}, {"bytes", d.bytes}});
  res.ok(json::Object{{"days", std::move(out)}});
}

void AdminHandler::FileDelete(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  std::uint64_t id = 0;
  if (!readBody(req, res, body)) return;
  if (!body.uint64("id", id)) return res.envelope(400, msg::kBadParams);
  if (auto r = s_.files.DeleteFile(id); !r) return answerError(res, r.error(), 500);
  res.ok(std::string(msg::kDeleted));
}

void AdminHandler::FileList(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  // Page 0 (or less) is the first page.
  const std::int64_t page = queryNumber(req, "page", 1, 0, INT64_MAX / kMaxPageSize);
  // A size of 0 is let through to ListFiles, while 5000 is cut to 1000.
  const std::int64_t size = queryNumber(req, "size", 10, 0, kMaxPageSize);
  const std::string keyword = req.queryParam("keyword").value_or("");
  auto found = s_.files.ListFiles(page, size, keyword);
  if (!found) return answerError(res, found.error(), 500);
  json::Array data;
  data.reserve(found->rows.size());
  for (const auto& f : found->rows) data.push_back(f.toJson());
  // Page and size are the bounded numbers, not the typed ones: a request for size=5000 reads 1000
  // here, and page 0 is echoed as 0.
  res.ok(json::Object{{"page", page}, {"size", size}, {"data", std::move(data)}, {"total", found->total}});
}

void AdminHandler::GetConfig(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  res.ok(config::visibleSettings(s_.settings));
}

void AdminHandler::UpdateConfig(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  if (!readBody(req, res, body)) return;
  // Must run before the storage steps, so that they compare and try values in stored form and not
  // the mask sent back for an unchanged secret.
  auto changes = config::prepareUpdate(body.object(), s_.settings);
  if (!changes) return answerError(res, changes.error(), 400);
  // A storage configuration is stored only once it works: otherwise every
  // upload after it would fail.
  if (storageChanged(*changes) && !checkStorage(res, *changes)) return;
  // Nothing is stored before this call, so each earlier return leaves the settings as they were.
  if (auto r = s_.settings.UpdateConfig(*changes); !r) return answerError(res, r.error(), 500);
  res.ok(std::string(msg::kUpdated));
}

// Takes the same path as UpdateConfig but stores nothing, and probes even when no storage setting
// differs from the current one.
void AdminHandler::TestStorage(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  if (!readBody(req, res, body)) return;
  auto changes = config::prepareUpdate(body.object(), s_.settings);
  if (!changes) return answerError(res, changes.error(), 400);
  if (checkStorage(res, *changes)) res.envelope(200, msg::kStorageCheckPassed);
}

// True when a storage setting would get a new value. A form that sends every setting back with its
// storage values untouched gives false, which spares UpdateConfig the probe.
bool AdminHandler::storageChanged(const json::Object& changes) const {
  const json::Object current = s_.settings.GetAllConfig();
  for (const auto& [key, value] : changes) {
    // A storage setting whose key matches none of these would be stored without a probe, so new
    // backends need their keys added here.
    if (key != "file_storage" && !key.starts_with("s3_") && key != "aws_session_token" && !key.starts_with("webdav_"))
      continue;
    auto it = current.find(key);
    // Both sides are compared as text, so a different JSON type alone is no change when the texts
    // agree. A key absent from the current settings counts as changed.
    if (it == current.end() || config::valueToString(it->second) != config::valueToString(value)) return true;
  }
  return false;
}

// Tries the storage the changes would lead to. On failure it answers 400 itself; on success it
// leaves the response to the caller.
bool AdminHandler::checkStorage(http::Response& res, const json::Object& changes) {
  json::Object merged = s_.settings.GetAllConfig();
  // The changes are laid over a copy of the current settings, so an update of a single field is
  // tried together with the stored rest.
  for (const auto& [key, value] : changes) merged[key] = value;
  auto backend = s_.backends.build(merged);
  // A backend that cannot be built is never probed; its error takes the place of the probe's, and
  // both are reported the same way below.
  Result<void> checked = backend ? (*backend)->probe() : Result<void>(backend.error());
  if (checked) return true;
  logLine(fmt::format("存储连接测试失败: {}", checked.message()));
  res.envelope(400, msg::kStorageCheckFailed, json::Value(checked.message()));
  return false;
}

void AdminHandler::FileDownload(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  const std::int64_t id = queryNumber(req, "id", 0, 0, INT64_MAX);
  // Starts as a successful lookup that found nothing: a missing, unreadable or negative id becomes
  // 0, skips the query and ends in the 404 for an absent file.
  Result<std::optional<models::FileCodes>> rec = std::optional<models::FileCodes>();
  if (id > 0) rec = s_.files.GetById(static_cast<std::uint64_t>(id));
  if (!rec) return answerError(res, rec.error(), 404);
  if (!*rec) return res.envelope(404, msg::kFileNotFound);
  // A record with text is answered with that text and never reaches serveFile.
  if (!(*rec)->Text.empty()) return res.ok((*rec)->Text);
  serveFile(req, res, s_.backends, **rec, s_.storage.KeyValidFor());
}

void AdminHandler::GetLocalLists(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  auto entries = s_.local.List();
  if (!entries) return answerError(res, entries.error(), 500);
  // An empty listing is answered with null, not with an empty array, so clients must accept both
  // forms.
  if (entries->empty()) return res.ok(nullptr);
  json::Array files;
  for (const auto& e : *entries)
    files.push_back(json::Object{{"file", e.name}, {"ctime", localTimeText(e.modified)}, {"size", e.size}});
  res.ok(std::move(files));
}

void AdminHandler::DeleteLocalFile(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  std::string name;
  if (!readBody(req, res, body)) return;
  if (!body.str("filename", name)) return res.envelope(400, msg::kBadParams);
  if (auto r = s_.local.Delete(name); !r) return answerError(res, r.error(), 404);
  res.ok(std::string(msg::kDeleted));
}

void AdminHandler::ShareLocalFile(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  // The file is copied into the stored files: the floor holds for it too.
  auto meter = s_.budget.admit(services::Uploader{{}, true}, std::nullopt);
  // Admission comes before the body is read, so a refused share ends here. On a later early return
  // the meter is destroyed with this scope.
  if (!meter) return answerError(res, meter.error(), 507);
  http::JsonBody body;
  std::string name, style, passphrase;
  std::int64_t value = 0;
  if (!readBody(req, res, body)) return;
  if (!body.str("filename", name) || !body.int64("expire_value", value) || !body.str("expire_style", style) ||
      !body.str("passphrase", passphrase))
    return res.envelope(400, msg::kBadParams);
  // The meter is moved into the call and must not be used afterwards.
  auto shared = s_.local.Share(name, value, style, passphrase, std::move(*meter));
  if (!shared) return answerError(res, shared.error(), 404);
  // Reached only after a successful share, so failed attempts are not counted.
  s_.metrics.shareCreated("local");
  res.ok(json::Object{{"code", shared->code}, {"name", name}});
}

void AdminHandler::UpdateFile(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  std::uint64_t id = 0;
  std::string code, prefix, suffix, expiredAt;
  std::int64_t expiredCount = 0;
  if (!readBody(req, res, body)) return;
  // All six fields must be read before the record is touched; the first that fails ends the
  // request with 400.
  if (!body.uint64("id", id) || !body.str("code", code) || !body.str("prefix", prefix) || !body.str("suffix", suffix) ||
      !body.str("expired_at", expiredAt) || !body.int64("expired_count", expiredCount))
    return res.envelope(400, msg::kBadParams);
  if (auto r = s_.files.UpdateFile(id, code, prefix, suffix, expiredAt, expiredCount); !r)
    return answerError(res, r.error(), 400);
  res.ok(std::string(msg::kUpdated));
}

}  // namespace stowly::handlers
