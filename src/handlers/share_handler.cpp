#include "handlers/share_handler.hpp"

#include <utility>

#include "handlers/common.hpp"
#include "http/pipeline.hpp"
#include "utils/crypto.hpp"

namespace stowly::handlers {

namespace {

constexpr std::string_view kNoFile = "未找到文件";
constexpr std::string_view kDownloadAuthFailed = "下载鉴权失败";

// Failed look-ups: one locks the address out for a minute. Shares: ten a minute.
constexpr int kErrorLimit = 1;
constexpr int kErrorMinutes = 1;
constexpr int kUploadLimit = 10;
constexpr int kUploadMinutes = 1;

}  // namespace

ShareHandler::ShareHandler(db::Database& db, config::AppSettings& settings, const Clock& clock, std::string dataRoot)
    : db_(db),
      settings_(settings),
      fileStorage_(settings, dataRoot, clock),
      fileSvc_(db, settings, fileStorage_, clock),
      storage_(settings, dataRoot, clock),
      jwt_(settings.GetString("admin_token"), clock),
      errorLimiter_(kErrorLimit, kErrorMinutes, clock),
      uploadLimiter_(kUploadLimit, kUploadMinutes, clock) {}

std::unique_ptr<ShareHandler> NewShareHandler(db::Database& db, config::AppSettings& settings, const Clock& clock,
                                              std::string dataRoot) {
  return std::make_unique<ShareHandler>(db, settings, clock, std::move(dataRoot));
}

bool ShareHandler::checkUploadPermission(http::Request& req, http::Response& res) const {
  return handlers::checkUploadPermission(req, res, settings_, jwt_);
}

std::string ShareHandler::resolveIP(const http::Request& req) const { return http::resolveIP(req); }

void ShareHandler::serveFile(http::Response& res, const models::FileCodes& rec) const {
  handlers::serveFile(res, storage_, rec);
}

void ShareHandler::ShareText(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res)) return;
  const std::string ip = resolveIP(req);
  if (!uploadLimiter_.CheckIp(ip)) return res.envelope(423, kTooManyRequests);

  const std::string text = req.postForm("text").value_or("");
  const std::string expireValue = req.postForm("expire_value").value_or("1");
  const std::string expireStyle = req.postForm("expire_style").value_or("day");
  auto shared = fileSvc_.ShareText(text, atoiOrZero(expireValue), expireStyle);
  if (!shared) return res.envelope(403, shared.message());
  uploadLimiter_.AddIp(ip);
  res.ok(std::move(shared).value());
}

void ShareHandler::ShareFile(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res)) return;
  const std::string ip = resolveIP(req);
  if (!uploadLimiter_.CheckIp(ip)) return res.envelope(423, kTooManyRequests);

  // The file goes to disk as it arrives; the expiry fields may come before
  // or after it, so the service is asked only once the body has ended.
  std::unique_ptr<services::FileUpload> upload;
  http::Form form;
  auto route = [&](const http::PartHeader& h) -> std::unique_ptr<ByteSink> {
    if (!h.isFile) return nullptr;
    // Only the first file part named "file" counts; other files are not read.
    if (h.name != "file" || h.fileName.empty() || upload) return std::make_unique<DiscardSink>();
    upload = fileSvc_.BeginUpload(h.fileName);
    return std::make_unique<ForwardSink>(*upload);
  };
  auto parsed = req.readMultipart(route, form);
  if (!parsed || !upload) return res.envelope(400, kNoFile);

  const std::string expireValue = form.field("expire_value").value_or("1");
  const std::string expireStyle = form.field("expire_style").value_or("day");
  auto shared = fileSvc_.FinishUpload(*upload, atoiOrZero(expireValue), expireStyle);
  if (!shared) return res.envelope(403, shared.message());
  uploadLimiter_.AddIp(ip);
  res.ok(std::move(shared).value());
}

void ShareHandler::GetCodeFile(http::Request& req, http::Response& res) {
  const std::string ip = resolveIP(req);
  if (!errorLimiter_.CheckIp(ip)) return res.envelope(423, kTooManyRequests);

  // The pickup is counted before anything is served, and stays counted
  // when the file cannot be sent.
  auto rec = fileSvc_.Pickup(req.query("code"));
  if (!rec) {
    errorLimiter_.AddIp(ip);
    return res.envelope(404, kFileNotFound);
  }
  if (!rec->Text.empty()) return res.ok(rec->Text);
  serveFile(res, *rec);
}

void ShareHandler::SelectFile(http::Request& req, http::Response& res) {
  const std::string ip = resolveIP(req);
  if (!errorLimiter_.CheckIp(ip)) return res.envelope(423, kTooManyRequests);

  http::JsonBody body;
  std::string code;
  if (!body.parse(req.readAllBody()) || !body.str("code", code)) {
    errorLimiter_.AddIp(ip);
    return res.envelope(400, kBadParams);
  }
  auto answer = fileSvc_.SelectFile(code);
  if (!answer) {
    errorLimiter_.AddIp(ip);
    return res.envelope(404, kFileNotFound);
  }
  res.ok(std::move(*answer));
}

void ShareHandler::DownloadFile(http::Request& req, http::Response& res) {
  const std::string ip = resolveIP(req);
  if (!errorLimiter_.CheckIp(ip)) return res.envelope(423, kTooManyRequests);

  const std::string key = req.query("key");
  const std::string code = req.query("code");
  if (!utils::ConstantTimeEqual(key, storage_.GetSelectToken(code))) {
    errorLimiter_.AddIp(ip);
    return res.envelope(403, kDownloadAuthFailed);
  }
  // Neither expiry nor pickups matter here: a valid key of a stored share works.
  auto rec = fileSvc_.GetByCode(code);
  if (!rec) return res.envelope(404, kFileNotFound);
  if (!rec->Text.empty()) return res.ok(rec->Text);
  serveFile(res, *rec);
}

}  // namespace stowly::handlers
