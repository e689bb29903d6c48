#include "handlers/share_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/numbers.hpp"
#include "handlers/common.hpp"
#include "handlers/upload_budget.hpp"
#include "http/pipeline.hpp"
#include "utils/crypto.hpp"

namespace stowly::handlers {

namespace {

// Shares are refused with 403, whatever rule said no.
constexpr int kRefused = 403;

// An expiry value from a form: a number that fits, else 0 (refused by the
// rules, as an unreadable value always was).
std::int64_t expireValueOf(const std::string& text) { return parseInt(text, INT64_MIN, INT64_MAX).value_or(0); }

json::Value createdJson(const services::ShareCreated& c, bool withName) {
  json::Object o{{"code", c.code}};
  if (withName) o.emplace("name", c.name);
  return o;
}

json::Value pickupJson(const services::PickupAnswer& a) {
  return json::Object{{"code", a.code}, {"name", a.name}, {"size", a.size}, {"text", a.text}};
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool acceptsHtml(const http::Request& req) {
  auto accept = req.header("Accept");
  return accept && accept->find("text/html") != std::string_view::npos;
}

// Where a pickup without a JSON body, or a PUT, carries the passphrase: a
// header, never the URL (which logs and histories keep).
constexpr std::string_view kPassphraseHeader = "X-Stowly-Passphrase";

std::string passphraseOf(const http::Request& req) { return std::string(req.header(kPassphraseHeader).value_or("")); }

// Answers a pickup that gave nothing, in the envelope or as a line of text;
// the ones that are failed look-ups keep their admission's count (a missing
// passphrase gives it back).
void refusePickup(app::Services& s, utils::RateLimiter::Ticket& ticket, services::PickupOutcome outcome,
                  http::Response& res, bool plain) {
  using services::PickupOutcome;
  if (services::failedLookup(outcome)) {
    ticket.commit();
    s.metrics.failedLookup();
  }
  int status = 404;
  std::string_view text = msg::kFileNotFound;
  if (outcome == PickupOutcome::Quarantined) {
    text = msg::kCodeExpired;
  } else if (outcome == PickupOutcome::PassphraseRequired) {
    status = 403;
    text = msg::kPassphraseRequired;
  } else if (outcome == PickupOutcome::PassphraseWrong) {
    status = 403;
    text = msg::kPassphraseWrong;
  }
  if (plain) return res.text(status, std::string(text) + "\n");
  if (outcome == PickupOutcome::PassphraseRequired)
    return res.envelope(status, text, json::Object{{"passphrase_required", true}});
  res.envelope(status, text);
}

}  // namespace

void ShareHandler::ShareText(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res, s_.settings, s_.jwt)) return;
  const std::string ip = http::resolveIP(req);
  auto ticket = admitLimiter(*s_.uploadLimiter, ip, res);
  if (!ticket) return;
  auto meter = admitUpload(s_, req, res);
  if (!meter) return;

  const http::Form& form = req.form();
  if (form.unexpectedFile) return res.envelope(400, msg::kUnexpectedPart);
  const std::string text = form.field("text").value_or("");
  const std::string expireValue = form.field("expire_value").value_or("1");
  const std::string expireStyle = form.field("expire_style").value_or("day");
  const std::string passphrase = form.field("passphrase").value_or("");
  // The text goes into the records: counted before it does.
  if (auto r = meter->wroteWhole(static_cast<std::int64_t>(text.size())); !r)
    return answerError(res, r.error(), kRefused);
  auto shared = s_.files.ShareText(text, expireValueOf(expireValue), expireStyle, passphrase);
  if (!shared) return answerError(res, shared.error(), kRefused);
  meter->settle(static_cast<std::int64_t>(text.size()));
  ticket->commit();
  s_.metrics.shareCreated("text");
  res.ok(createdJson(*shared, false));
}

void ShareHandler::ShareFile(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res, s_.settings, s_.jwt)) return;
  const std::string ip = http::resolveIP(req);
  auto ticket = admitLimiter(*s_.uploadLimiter, ip, res);
  if (!ticket) return;
  auto meter = admitUpload(s_, req, res);
  if (!meter) return;

  // The file goes to disk as it arrives; the expiry fields may come before
  // or after it, so the service is asked only once the body has ended.
  std::unique_ptr<services::FileUpload> upload;
  http::Form form;
  // Only the first part "file" with a name is stored; any other file part
  // is read past, never kept, and refuses the form.
  bool extra = false;
  auto route = [&](const http::PartHeader& h) -> std::unique_ptr<ByteSink> {
    if (!h.isFile) return nullptr;
    if (h.name == "file" && h.fileName.empty()) return std::make_unique<DiscardSink>();
    if (h.name != "file" || upload) {
      extra = true;
      return std::make_unique<DiscardSink>();
    }
    upload = s_.files.BeginUpload(h.fileName, std::move(*meter));
    return std::make_unique<ForwardSink>(*upload);
  };
  auto parsed = req.readMultipart(route, form);
  if (!parsed || !upload) return res.envelope(400, msg::kNoFile);
  if (extra) return res.envelope(400, msg::kUnexpectedPart);

  const std::string expireValue = form.field("expire_value").value_or("1");
  const std::string expireStyle = form.field("expire_style").value_or("day");
  const std::string passphrase = form.field("passphrase").value_or("");
  auto shared = s_.files.FinishUpload(*upload, expireValueOf(expireValue), expireStyle, passphrase);
  if (!shared) return answerError(res, shared.error(), kRefused);
  ticket->commit();
  s_.metrics.shareCreated("file");
  // The answer names the file as it was sent.
  res.ok(json::Object{{"code", shared->code}, {"name", upload->fileName()}});
}

void ShareHandler::GetCodeFile(http::Request& req, http::Response& res) {
  const std::string ip = http::resolveIP(req);
  auto ticket = admitLimiter(*s_.errorLimiter, ip, res);
  if (!ticket) return;

  // The pickup is counted before anything is served, and stays counted
  // when the file cannot be sent.
  auto picked = s_.files.Pickup(req.query("code"), passphraseOf(req));
  if (!picked) return answerError(res, picked.error(), 404);
  if (!picked->share) return refusePickup(s_, *ticket, picked->outcome, res, false);
  const models::FileCodes& rec = *picked->share;
  s_.metrics.pickup();
  if (!rec.Text.empty()) return res.ok(rec.Text);
  serveFile(req, res, s_.backends, rec, s_.storage.KeyValidFor());
}

void ShareHandler::SelectFile(http::Request& req, http::Response& res) {
  const std::string ip = http::resolveIP(req);
  auto ticket = admitLimiter(*s_.errorLimiter, ip, res);
  if (!ticket) return;

  http::JsonBody body;
  std::string code;
  std::string passphrase;
  if (!body.parse(req.readAllBody()) || !body.str("code", code) || !body.str("passphrase", passphrase)) {
    ticket->commit();
    return res.envelope(400, msg::kBadParams);
  }
  auto selected = s_.files.SelectFile(code, passphrase);
  if (!selected) return answerError(res, selected.error(), 404);
  if (!selected->answer) return refusePickup(s_, *ticket, selected->outcome, res, false);
  s_.metrics.pickup();
  res.ok(pickupJson(*selected->answer));
}

void ShareHandler::DownloadFile(http::Request& req, http::Response& res) {
  const std::string ip = http::resolveIP(req);
  if (!checkLimiter(*s_.errorLimiter, ip, res)) return;

  const std::string key = req.query("key");
  const std::string code = req.query("code");
  if (!utils::ConstantTimeEqual(key, s_.storage.GetSelectToken(code))) {
    s_.errorLimiter->add(ip);
    return res.envelope(403, msg::kDownloadAuthFailed);
  }
  // Neither expiry nor pickups matter here: a valid key of a stored share works.
  auto rec = s_.files.GetByCode(code);
  if (!rec) return answerError(res, rec.error(), 404);
  if (!*rec) return res.envelope(404, msg::kFileNotFound);
  if (!(*rec)->Text.empty()) return res.ok((*rec)->Text);
  serveFile(req, res, s_.backends, **rec, s_.storage.KeyValidFor());
}

namespace {

// The site as the client reached it, for links in a text answer: the Host
// header when it is a plain host name or address, the scheme a trusted
// proxy says it used.
std::string siteOrigin(const http::Request& req) {
  std::string host(req.header("Host").value_or(""));
  const bool plain = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  if (!plain) host = "localhost";
  std::string scheme = "http";
  if (auto proto = req.header("X-Forwarded-Proto"); proto && *proto == "https" && http::isTrustedProxy(req.remoteIp))
    scheme = "https";
  return scheme + "://" + host;
}

}  // namespace

void ShareHandler::PutFile(http::Request& req, http::Response& res) {
  // A shell reads text: every answer here is a line or two of it.
  auto refuse = [&](int status, std::string_view message) { res.text(status, std::string(message) + "\n"); };
  if (s_.settings.GetInt("openUpload") != 1) {
    switch (utils::checkAdminToken(s_.jwt, req.header("Authorization"))) {
      case utils::AuthOutcome::Pass:
        break;
      case utils::AuthOutcome::NoBearer:
        return refuse(403, msg::kGuestUploadClosed);
      case utils::AuthOutcome::Invalid:
        return refuse(401, msg::kUnauthorized);
    }
  }
  const std::string ip = http::resolveIP(req);
  auto ticket = admitLimiter(*s_.uploadLimiter, ip, res, Answer::Text);
  if (!ticket) return;
  // Refused by its announced length before a byte is read (curl waits for
  // "100 Continue" and never sends it).
  const std::int64_t limit = s_.settings.GetInt64("uploadSize");
  if (auto length = req.header("Content-Length")) {
    if (auto n = parseInt(*length, 0, INT64_MAX); n && *n > limit)
      return refuse(403, services::uploadSizeMessage(limit));
  }
  const std::string passphrase = passphraseOf(req);
  if (auto r = services::checkPassphrase(passphrase); !r) return answerErrorText(res, r.error(), kRefused);
  auto meter = admitUpload(s_, req, res, true);
  if (!meter) return;
  auto upload = s_.files.BeginUpload(req.param("name"), std::move(*meter));
  http::BodyReadBuffer buf;
  for (;;) {
    const size_t n = req.readBody(buf.data(), buf.size());
    if (n == 0 || !upload->write(std::string_view(buf.data(), n))) break;
    buf.used(n);
  }
  upload->finish();
  const std::int64_t value = parseInt(req.query("expire_value", "1")).value_or(0);
  const std::string style = req.query("expire_style", "day");
  auto shared = s_.files.FinishUpload(*upload, value, style.empty() ? "day" : style, passphrase);
  if (!shared) return answerErrorText(res, shared.error(), kRefused);
  ticket->commit();
  s_.metrics.shareCreated("put");
  res.text(201, fmt::format("{}\n{}/s/{}\n", shared->code, siteOrigin(req), shared->code));
}

void ShareHandler::RawPickup(http::Request& req, http::Response& res) {
  const std::string& code = req.param("code");
  // A browser or a chat app's link preview gets the page, and nothing is
  // consumed by looking.
  if (acceptsHtml(req)) {
    res.setHeader("Location", "/#/?code=" + queryEscape(code));
    return res.text(303, "");
  }
  const std::string ip = http::resolveIP(req);
  auto ticket = admitLimiter(*s_.errorLimiter, ip, res, Answer::Text);
  if (!ticket) return;
  auto picked = s_.files.Pickup(code, passphraseOf(req));
  if (!picked) return answerErrorText(res, picked.error(), 404);
  if (!picked->share) return refusePickup(s_, *ticket, picked->outcome, res, true);
  const models::FileCodes& rec = *picked->share;
  s_.metrics.pickup();
  if (!rec.Text.empty() || rec.UUIDFileName.empty()) {
    return res.data(200, "text/plain; charset=utf-8", rec.Text);
  }
  serveFile(req, res, s_.backends, rec, s_.storage.KeyValidFor());
  if (res.status == 404) res.text(404, std::string(msg::kFileNotFound) + "\n");
}

}  // namespace stowly::handlers
