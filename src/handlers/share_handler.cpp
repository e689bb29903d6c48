#include "handlers/share_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/numbers.hpp"
#include "handlers/common.hpp"
#include "handlers/upload_budget.hpp"
#include "http/pipeline.hpp"
#include "http/static_files.hpp"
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

namespace {

// What a terminal shows: the English first, the service's own text after it.
void shellAnswer(http::Response& res, int status, std::string_view english, std::string_view own) {
  res.text(status, fmt::format("{}\n{}\n", english, own));
}

void shellRefusal(http::Response& res, services::PickupOutcome outcome) {
  using services::PickupOutcome;
  switch (outcome) {
    case PickupOutcome::Quarantined:
      return shellAnswer(res, 404, "This code's share has expired or been removed.", msg::kCodeExpired);
    case PickupOutcome::PassphraseRequired:
      return shellAnswer(res, 403, "This share needs its passphrase: send it in the X-Stowly-Passphrase header.",
                         msg::kPassphraseRequired);
    case PickupOutcome::PassphraseWrong:
      return shellAnswer(res, 403, "Wrong passphrase.", msg::kPassphraseWrong);
    default:
      return shellAnswer(res, 404, "No share has this code (or it has expired, or its pickups are used up).",
                         msg::kFileNotFound);
  }
}

// The service's own trouble, for a shell.
void shellTrouble(http::Response& res, const Error& error) {
  answerErrorText(res, error, 404);
  const std::string own = std::move(res.body);
  shellAnswer(res, res.status, "The server cannot answer this now; try again later.",
              std::string_view(own).substr(0, own.size() - (own.ends_with('\n') ? 1 : 0)));
}

// A range the file cannot meet: answered (416) before the pickup is
// counted, so asking past the end of a file already whole costs nothing.
bool rangeUnsatisfiable(const http::Request& req, const models::FileCodes& rec) {
  auto range = req.header("Range");
  if (!range || req.header("If-Range") || !rec.Text.empty() || rec.UUIDFileName.empty()) return false;
  return http::parseRange(*range, rec.Size).kind == http::RangeRequest::kUnsatisfiable;
}

}  // namespace

void ShareHandler::RawPickup(http::Request& req, http::Response& res) {
  const std::string& code = req.param("code");
  // A browser or a chat app's link preview gets the page, and nothing is
  // consumed by looking.
  if (acceptsHtml(req)) {
    res.setHeader("Location", "/#/?code=" + queryEscape(code));
    return res.text(303, "");
  }
  const std::string ip = http::resolveIP(req);
  if (auto key = req.queryParam("key")) return ResumeRaw(req, res, ip, *key);
  auto ticket = admitLimiter(*s_.errorLimiter, ip, res, Answer::Shell);
  if (!ticket) return;
  auto refuse = [&](services::PickupOutcome outcome) {
    if (services::failedLookup(outcome)) {
      ticket->commit();
      s_.metrics.failedLookup();
    }
    shellRefusal(res, outcome);
  };
  const std::string passphrase = passphraseOf(req);
  // A look (HEAD), or a range the file cannot meet, counts no pickup; either
  // is still a look-up, and a wrong code a failed one.
  const bool head = req.method == "HEAD";
  if (head || req.header("Range")) {
    auto peeked = s_.files.Peek(code, passphrase);
    if (!peeked) return shellTrouble(res, peeked.error());
    if (!peeked->share) return refuse(peeked->outcome);
    if (head) return serveRaw(req, res, *peeked->share);
    if (rangeUnsatisfiable(req, *peeked->share)) {
      res.setHeader("Content-Range", fmt::format("bytes */{}", peeked->share->Size));
      return res.text(416, "416 Range Not Satisfiable\n");
    }
  }
  auto picked = s_.files.Pickup(code, passphrase);
  if (!picked) return shellTrouble(res, picked.error());
  if (!picked->share) return refuse(picked->outcome);
  s_.metrics.pickup();
  serveRaw(req, res, *picked->share);
}

void ShareHandler::ResumeRaw(http::Request& req, http::Response& res, const std::string& ip, std::string_view key) {
  // The key of the code is handed out only with a pickup that counted, as
  // the download link's is: with it the share is served again (a cut
  // download resumes with Range) for as long as the key is valid and the
  // share is stored, whatever its pickups left. A valid key guesses
  // nothing, so a client locked out for its failed look-ups still resumes;
  // a wrong one is a failed look-up.
  const std::string& code = req.param("code");
  if (!utils::ConstantTimeEqual(key, s_.storage.GetSelectToken(code))) {
    if (!checkLimiter(*s_.errorLimiter, ip, res, Answer::Shell)) return;
    s_.errorLimiter->add(ip);
    return shellAnswer(res, 403, "This download key is wrong or has expired: pick the share up again.",
                       msg::kDownloadAuthFailed);
  }
  auto rec = s_.files.GetByCode(code);
  if (!rec) return shellTrouble(res, rec.error());
  if (!*rec) return shellRefusal(res, services::PickupOutcome::Missing);
  serveRaw(req, res, **rec);
}

void ShareHandler::serveRaw(http::Request& req, http::Response& res, const models::FileCodes& rec) {
  if (!rec.Text.empty() || rec.UUIDFileName.empty()) {
    return res.data(200, "text/plain; charset=utf-8", rec.Text);
  }
  // Where the same download goes on without counting again.
  res.setHeader("X-Stowly-Resume", fmt::format("{}/s/{}?key={}", siteOrigin(req), queryEscape(rec.Code),
                                               s_.storage.GetSelectToken(rec.Code)));
  serveFile(req, res, s_.backends, rec, s_.storage.KeyValidFor());
  if (res.status == 404) shellRefusal(res, services::PickupOutcome::Missing);
}

}  // namespace stowly::handlers
