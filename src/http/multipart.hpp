// Incremental multipart/form-data parser: bytes go in as they arrive, part
// headers and part data come out, nothing is buffered beyond one delimiter.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace stowly::http {

// The boundary parameter of a multipart Content-Type, empty when missing.
std::string multipartBoundary(std::string_view contentType);
// Parses a Content-Disposition value into a part header.
PartHeader parseDisposition(std::string_view value);

class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary);
  using OnHeader = std::function<void(const PartHeader&)>;
  using OnData = std::function<void(std::string_view)>;
  using OnEnd = std::function<void()>;
  // False on malformed input (see error()).
  bool feed(std::string_view data, const OnHeader& onHeader, const OnData& onData, const OnEnd& onEnd);
  bool done() const { return state_ == State::Done; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
  // Runs the states over view; used: how much of it is dealt with (the rest
  // waits for more bytes).
  bool run(std::string_view view, size_t& used, const OnHeader& onHeader, const OnData& onData, const OnEnd& onEnd);
  // The length of view's longest end that could begin a delimiter.
  size_t delimiterStartAtEnd(std::string_view view) const;
  std::string delimiter_;  // "\r\n--" boundary
  std::string buf_;        // bytes of an earlier call not dealt with yet
  State state_ = State::Preamble;
  std::string error_;
};

}  // namespace stowly::http
