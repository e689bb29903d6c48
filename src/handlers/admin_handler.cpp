#include "handlers/admin_handler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "handlers/common.hpp"
#include "models/models.hpp"
#include "utils/password.hpp"

namespace stowly::handlers {

namespace {

constexpr std::string_view kBadRequest = kBadParams;
constexpr std::string_view kNotFound = kFileNotFound;
constexpr std::int64_t kTokenLifetime = 86400;

// The ten settings that hold integers, coerced on update.
constexpr std::string_view kIntegerKeys[] = {"errorCount",   "errorMinute", "max_save_seconds", "onedrive_proxy",
                                             "openUpload",   "port",        "s3_proxy",         "uploadCount",
                                             "uploadMinute", "uploadSize"};

// An optional sign and decimal digits, nothing else; none when it does not
// read or does not fit 64 bits.
std::optional<std::int64_t> parseStrictInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (r.ec != std::errc()) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A query integer the way the list and download read it: not a number is 0,
// out of range is the nearest limit.
std::int64_t queryInt(std::string_view s) {
  if (auto v = parseStrictInt(s)) return *v;
  bool negative = !s.empty() && s.front() == '-';
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

bool isPlainEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Number and size sum of the share records matching where.
struct Tally {
  std::int64_t count = 0;
  std::int64_t size = 0;
};

Tally tally(db::Database& db, std::string_view where, const std::vector<db::Param>& params) {
  std::string sql = "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM filecodes";
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  auto rows = db.query(sql, params, "AdminHandler.Dashboard");
  if (!rows || rows->empty()) return {};
  return Tally{(*rows)[0].getInt(0), (*rows)[0].getInt(1)};
}

std::string localTimeText(SysTime t) {
  LocalTm tm = toLocal(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.year, tm.month, tm.day, tm.hour, tm.minute,
                     tm.second);
}

// Reads a JSON body; answers 400 and returns false when it is unreadable.
bool readBody(http::Request& req, http::Response& res, http::JsonBody& body) {
  if (!body.parse(req.readAllBody())) {
    res.envelope(400, kBadRequest);
    return false;
  }
  return true;
}

}  // namespace

DayBounds localDayBounds(SysTime now) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  struct tm yesterday = tm;
  const time_t today = mktime(&tm);
  yesterday.tm_mday -= 1;
  const time_t before = mktime(&yesterday);
  return DayBounds{SysTime(std::chrono::seconds(before)), SysTime(std::chrono::seconds(today))};
}

json::Value coerceInteger(const json::Value& v) {
  if (v.isNumber()) return json::Value(config::valueToInt(v));
  if (v.isString()) {
    if (auto i = parseStrictInt(v.asString())) return json::Value(*i);
  }
  return v;
}

json::Value coerceOpacity(const json::Value& v) {
  if (!v.isString()) return v;
  std::string_view s = v.asString();
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (body.empty() || r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(d)) return v;
  if (s.front() == '+' && body.front() == '-') return v;  // "+-1"
  return json::Value(d);
}

AdminHandler::AdminHandler(db::Database& db, config::AppSettings& settings, const Clock& clock, std::string dataRoot)
    : db_(db),
      settings_(settings),
      clock_(clock),
      fileStorage_(settings, dataRoot, clock),
      storage_(settings, dataRoot, clock),
      fileSvc_(db, settings, fileStorage_, clock),
      jwt_(settings.GetString("admin_token"), clock) {}

std::unique_ptr<AdminHandler> NewAdminHandler(db::Database& db, config::AppSettings& settings, const Clock& clock,
                                              std::string dataRoot) {
  return std::make_unique<AdminHandler>(db, settings, clock, std::move(dataRoot));
}

bool AdminHandler::checkAdminPermission(http::Request& req, http::Response& res) const {
  if (utils::checkAdminToken(jwt_, req.header("Authorization")) == utils::AuthOutcome::Pass) return true;
  res.abortWith(401, kUnauthorized);
  return false;
}

void AdminHandler::Login(http::Request& req, http::Response& res) {
  http::JsonBody body;
  std::string password;
  if (!body.parse(req.readAllBody()) || !body.str("password", password)) {
    res.envelope(400, kBadRequest);
    return;
  }
  // The stored value is a salted hash; the comparison takes the same time
  // whatever the typed password.
  if (!utils::VerifyPassword(password, settings_.GetString("admin_token"))) {
    res.envelope(401, "密码错误");
    return;
  }
  std::string token = jwt_.CreateToken(json::Object{{"is_admin", true}}, kTokenLifetime);
  res.ok(json::Object{{"token", std::move(token)}, {"token_type", "Bearer"}});
}

void AdminHandler::Dashboard(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  const Tally all = tally(db_, "", {});

  std::string uptime = "0";
  if (auto kv = models::first<models::KeyValue>(db_, "`key` = ?", {std::string("sys_start")}); kv && !kv->Value.empty())
    uptime = kv->Value;

  const SysTime now = clock_.now();
  const DayBounds day = localDayBounds(now);
  const Tally yesterday =
      tally(db_, "created_at BETWEEN ? AND ?",
            {models::timeParam(day.yesterdayStart), models::timeParam(day.todayStart - std::chrono::nanoseconds(1))});
  const Tally today =
      tally(db_, "created_at BETWEEN ? AND ?", {models::timeParam(day.todayStart), models::timeParam(now)});

  res.ok(json::Object{
      {"totalFiles", all.count},
      {"storageUsed", std::to_string(all.size)},
      {"sysUptime", uptime},
      {"yesterdayCount", yesterday.count},
      {"yesterdaySize", std::to_string(yesterday.size)},
      {"todayCount", today.count},
      {"todaySize", std::to_string(today.size)},
  });
}

void AdminHandler::FileDelete(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  std::uint64_t id = 0;
  if (!readBody(req, res, body)) return;
  if (!body.uint64("id", id)) return res.envelope(400, kBadRequest);
  fileSvc_.DeleteFile(id);
  res.ok("删除成功");
}

void AdminHandler::FileList(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  const std::int64_t page = queryInt(req.queryParam("page").value_or("1"));
  const std::int64_t size = queryInt(req.queryParam("size").value_or("10"));
  const std::string keyword = req.queryParam("keyword").value_or("");
  services::FileListPage found = fileSvc_.ListFiles(page, size, keyword);
  json::Array data;
  data.reserve(found.files.size());
  for (const auto& f : found.files) data.push_back(f.toJson());
  res.ok(json::Object{{"page", page}, {"size", size}, {"data", std::move(data)}, {"total", found.total}});
}

void AdminHandler::GetConfig(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  res.ok(settings_.GetAllConfig());
}

void AdminHandler::UpdateConfig(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  if (!readBody(req, res, body)) return;
  json::Object changes = body.object();
  changes.erase("themesChoices");

  auto admin = changes.find("admin_token");
  if (admin == changes.end() || admin->second.isNull() ||
      (admin->second.isString() && admin->second.asString().empty())) {
    res.envelope(400, "管理员密码不能为空");
    return;
  }
  // The settings show the stored hash; sending it back keeps the password.
  const std::string typed = config::valueToString(admin->second);
  const std::string stored = settings_.GetString("admin_token");
  if (typed == stored)
    admin->second = stored;
  else
    admin->second = utils::HashPassword(typed);

  for (std::string_view key : kIntegerKeys) {
    auto it = changes.find(key);
    if (it != changes.end() && !it->second.isNull()) it->second = coerceInteger(it->second);
  }
  if (auto it = changes.find("opacity"); it != changes.end() && !it->second.isNull())
    it->second = coerceOpacity(it->second);

  settings_.UpdateConfig(changes);
  res.ok("更新成功");
}

void AdminHandler::FileDownload(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  const std::int64_t id = queryInt(req.queryParam("id").value_or(""));
  std::optional<models::FileCodes> rec;
  if (id > 0) rec = fileSvc_.GetById(static_cast<std::uint64_t>(id));
  if (!rec) return res.envelope(404, kNotFound);
  if (!rec->Text.empty()) return res.ok(rec->Text);

  serveFile(res, storage_, *rec);
}

void AdminHandler::GetLocalLists(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  const std::string dir = storage_.GetLocalDir();
  (void)services::mkdirAll(dir);

  DIR* d = ::opendir(dir.c_str());
  if (!d) return res.ok(json::Array{});
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  json::Array files;
  for (const auto& name : names) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const SysTime mtime =
        SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    files.push_back(json::Object{{"file", name}, {"ctime", localTimeText(mtime)}, {"size", std::int64_t{st.st_size}}});
  }
  if (files.empty()) return res.ok(nullptr);
  res.ok(std::move(files));
}

void AdminHandler::DeleteLocalFile(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  std::string name;
  if (!readBody(req, res, body)) return;
  if (!body.str("filename", name)) return res.envelope(400, kBadRequest);
  if (!isPlainEntryName(name)) return res.envelope(404, kNotFound);
  // A file, or a folder only when it is empty.
  if (std::remove((storage_.GetLocalDir() + "/" + name).c_str()) != 0) return res.envelope(404, kNotFound);
  res.ok("删除成功");
}

void AdminHandler::ShareLocalFile(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  std::string name, style;
  std::int64_t value = 0;
  if (!readBody(req, res, body)) return;
  if (!body.str("filename", name) || !body.int64("expire_value", value) || !body.str("expire_style", style))
    return res.envelope(400, kBadRequest);
  auto shared = fileSvc_.ShareLocalFile(name, value, style);
  if (!shared) return res.envelope(404, shared.message());
  res.ok(std::move(shared).value());
}

void AdminHandler::UpdateFile(http::Request& req, http::Response& res) {
  if (!checkAdminPermission(req, res)) return;
  http::JsonBody body;
  std::uint64_t id = 0;
  std::string code, prefix, suffix, expiredAt;
  std::int64_t expiredCount = 0;
  if (!readBody(req, res, body)) return;
  if (!body.uint64("id", id) || !body.str("code", code) || !body.str("prefix", prefix) || !body.str("suffix", suffix) ||
      !body.str("expired_at", expiredAt) || !body.int64("expired_count", expiredCount))
    return res.envelope(400, kBadRequest);
  if (auto r = fileSvc_.UpdateFile(id, code, prefix, suffix, expiredAt, expiredCount); !r)
    return res.envelope(400, r.message());
  res.ok("更新成功");
}

}  // namespace stowly::handlers
