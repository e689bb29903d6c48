#include "http/multipart.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace stowly::http {

namespace {

constexpr size_t kMaxDelimiterLine = 1024;
constexpr size_t kMaxPartHeader = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return r;
}

// Parameters of a header value: key=value or key="quoted", separated by ";".
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = lower(trim(v.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string val;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        val.push_back(v[j]);
        ++j;
      }
      if (j < v.size()) ++j;  // closing quote
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      val = std::string(trim(v.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      r.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

}  // namespace

std::string multipartBoundary(std::string_view contentType) {
  for (auto& [k, v] : headerParams(contentType))
    if (k == "boundary") return v;
  return {};
}

PartHeader parseDisposition(std::string_view value) {
  PartHeader h;
  bool extended = false;
  for (auto& [k, v] : headerParams(value)) {
    if (k == "name") {
      h.name = v;
    } else if (k == "filename" && !extended) {
      h.fileName = v;
      h.isFile = true;
    } else if (k == "filename*") {
      // RFC 5987: charset'language'percent-encoded
      auto q = v.find('\'');
      auto q2 = q == std::string::npos ? std::string::npos : v.find('\'', q + 1);
      if (q2 != std::string::npos) {
        h.fileName = percentDecode(std::string_view(v).substr(q2 + 1));
        h.isFile = true;
        extended = true;
      }
    }
  }
  if (h.isFile) {
    // Only the last path element names the file.
    auto slash = h.fileName.find_last_of('/');
    if (slash != std::string::npos) h.fileName = h.fileName.substr(slash + 1);
  }
  return h;
}

MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + boundary) {
  // The first delimiter may start the body without a preceding line break.
  buf_ = "\r\n";
}

size_t MultipartParser::delimiterStartAtEnd(std::string_view view) const {
  for (size_t k = std::min(view.size(), delimiter_.size() - 1); k > 0; --k)
    if (view[view.size() - k] == delimiter_[0] &&
        view.substr(view.size() - k) == std::string_view(delimiter_).substr(0, k))
      return k;
  return 0;
}

bool MultipartParser::feed(std::string_view data, const OnHeader& onHeader, const OnData& onData, const OnEnd& onEnd) {
  // Part data goes out straight from the caller's bytes; only what an
  // earlier call left over (the start of a delimiter, a header cut short) is
  // joined with the new bytes first.
  while (!buf_.empty() && state_ != State::Done) {
    if (state_ == State::Body) {
      // Shorter than a delimiter: joined with just enough to settle it.
      const size_t take = std::min(data.size(), delimiter_.size());
      buf_.append(data.substr(0, take));
      data.remove_prefix(take);
    } else {
      buf_.append(data);
      data = {};
    }
    size_t used = 0;
    if (!run(buf_, used, onHeader, onData, onEnd)) return false;
    buf_.erase(0, used);
    if (data.empty()) return true;
  }
  if (state_ == State::Done) {
    buf_.clear();  // the epilogue is ignored
    return true;
  }
  size_t used = 0;
  if (!run(data, used, onHeader, onData, onEnd)) return false;
  if (state_ != State::Done) buf_.assign(data.substr(used));
  return true;
}

bool MultipartParser::run(std::string_view all, size_t& pos, const OnHeader& onHeader, const OnData& onData,
                          const OnEnd& onEnd) {
  pos = 0;
  for (;;) {
    std::string_view view = all.substr(pos);
    if (state_ == State::Done) {
      pos = all.size();
      return true;
    }
    if (state_ == State::Preamble) {
      auto* hit = static_cast<const char*>(memmem(view.data(), view.size(), delimiter_.data(), delimiter_.size()));
      if (!hit) {
        // Keep only what could still start a delimiter.
        if (view.size() > delimiter_.size()) pos += view.size() - delimiter_.size();
        return true;
      }
      pos += static_cast<size_t>(hit - view.data()) + delimiter_.size();
      state_ = State::AfterDelimiter;
    } else if (state_ == State::AfterDelimiter) {
      if (view.size() < 2) return true;
      if (view.substr(0, 2) == "--") {
        state_ = State::Done;
        continue;
      }
      // Transport padding before the line break is allowed. The limit is on
      // the line's length, so where the body was cut does not change the
      // outcome (an unmatched last byte may still be the CR).
      size_t eol = view.find("\r\n");
      if (eol == std::string_view::npos ? view.size() > kMaxDelimiterLine + 1 : eol > kMaxDelimiterLine) {
        error_ = "multipart: malformed delimiter line";
        return false;
      }
      if (eol == std::string_view::npos) return true;
      if (!trim(view.substr(0, eol)).empty()) {
        error_ = "multipart: expecting a new Part; got line " + std::string(view.substr(0, eol));
        return false;
      }
      pos += eol + 2;
      state_ = State::Headers;
    } else if (state_ == State::Headers) {
      size_t end;
      size_t headerLen;
      if (view.substr(0, 2) == "\r\n") {
        end = 0;
        headerLen = 2;
      } else {
        end = view.find("\r\n\r\n");
        // As above: the last three bytes may start the blank line.
        if (end == std::string_view::npos ? view.size() > kMaxPartHeader + 3 : end > kMaxPartHeader) {
          error_ = "multipart: part header too large";
          return false;
        }
        if (end == std::string_view::npos) return true;
        headerLen = end + 4;
      }
      PartHeader h;
      std::string_view lines = view.substr(0, end);
      size_t i = 0;
      while (i < lines.size()) {
        size_t e = lines.find("\r\n", i);
        if (e == std::string_view::npos) e = lines.size();
        auto line = lines.substr(i, e - i);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          auto key = lower(trim(line.substr(0, colon)));
          auto val = trim(line.substr(colon + 1));
          if (key == "content-disposition") {
            auto ct = h.contentType;
            h = parseDisposition(val);
            h.contentType = ct;
          } else if (key == "content-type") {
            h.contentType = std::string(val);
          }
        }
        i = e + 2;
      }
      pos += headerLen;
      state_ = State::Body;
      onHeader(h);
    } else {  // Body
      auto* hit = static_cast<const char*>(memmem(view.data(), view.size(), delimiter_.data(), delimiter_.size()));
      if (!hit) {
        // All but an end that may begin the delimiter.
        const size_t safe = view.size() - delimiterStartAtEnd(view);
        if (safe) onData(view.substr(0, safe));
        pos += safe;
        return true;
      }
      size_t n = static_cast<size_t>(hit - view.data());
      if (n) onData(view.substr(0, n));
      onEnd();
      pos += n + delimiter_.size();
      state_ = State::AfterDelimiter;
    }
  }
}

}  // namespace stowly::http
