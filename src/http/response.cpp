/*
 * Records the answer a handler gives: a status, headers and one body, which is bytes in memory, a
 * range of an open file or a producer called at sending time. Nothing is sent here; the body
 * methods note their choice and set written. json, text, data and streamed drop a body recorded
 * earlier, so a later answer replaces the one before.
 */
#include "http/response.hpp"

#include <strings.h>
#include <unistd.h>

#include "http/kept_storage.hpp"

namespace stowly::http {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// Changes the first match in place, keeping the name's spelling; addHeader appends even when the
// name exists.
void Response::setHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v.assign(value);
      return;
    }
  }
  addHeader(name, value);
}

void Response::addHeader(std::string_view name, std::string_view value) {
  kept::append(headers, spareHeaders_, name, value);
}

void Response::reset() {
  auto spare = std::move(spareHeaders_);
  kept::spareSlots(headers, spare);
  // Moved out first, as the assignment below would throw the kept storage away.
  auto h = kept::cleared(std::move(headers));
  *this = Response();
  headers = std::move(h);
  spareHeaders_ = std::move(spare);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](auto& h) { return iequals(h.first, name); });
}

void Response::json(int st, const json::Value& value) {
  status = st;
  if (!header("Content-Type")) setHeader("Content-Type", "application/json; charset=utf-8");
  // Before "::" only namespaces and types are looked up, so this reaches the json namespace
  // although a method has the same name.
  body = json::write(value);
  fileFd.reset();
  stream = nullptr;
  written = true;
}

void Response::envelope(int st, std::string_view message, std::optional<json::Value> detail) {
  json::Object o;
  o.emplace("code", st);
  o.emplace("message", std::string(message));
  if (detail) o.emplace("detail", std::move(*detail));
  json(st, json::Value(std::move(o)));
}

void Response::text(int st, std::string b) {
  status = st;
  if (!header("Content-Type")) setHeader("Content-Type", "text/plain; charset=utf-8");
  body = std::move(b);
  fileFd.reset();
  stream = nullptr;
  written = true;
}

void Response::data(int st, std::string contentType, std::string b) {
  status = st;
  // Unlike json and text, this overrides a type set before; an empty contentType leaves such a
  // header in place.
  if (!contentType.empty()) setHeader("Content-Type", std::move(contentType));
  body = std::move(b);
  fileFd.reset();
  stream = nullptr;
  written = true;
}

void Response::streamed(int st, std::int64_t length, std::function<bool(ByteSink&)> producer) {
  status = st;
  body.clear();
  fileFd.reset();
  stream = std::move(producer);
  streamLength = length;
  written = true;
}

void Response::file(int st, UniqueFd fd, std::int64_t offset, std::int64_t length) {
  status = st;
  body.clear();
  fileFd = std::move(fd);
  fileOffset = offset;
  fileLength = length;
  written = true;
}

}  // namespace stowly::http
