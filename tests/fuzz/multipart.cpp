// Fuzz target: the incremental multipart parser, with the boundary parameter
// and Content-Disposition parsing. The body is parsed twice, whole and in
// pieces, and both runs must see the same parts: the parser may not depend on
// where the network happened to cut the stream.
//
// Input: line 1 a Content-Type value, line 2 a Content-Disposition value,
// line 3 the piece sizes (each byte modulo 64 is one size, used in turn; an
// empty line feeds one byte at a time), then the body.
#include "http/multipart.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"

namespace {

using stowly::fuzz::takeLine;
using stowly::http::MultipartParser;
using stowly::http::PartHeader;

void checkHeader(const PartHeader& h) {
  // Only the last path element names the file; no file, no name.
  FUZZ_CHECK(h.fileName.find('/') == std::string::npos);
  FUZZ_CHECK(h.isFile || h.fileName.empty());
}

bool sameHeader(const PartHeader& a, const PartHeader& b) {
  return a.name == b.name && a.fileName == b.fileName && a.contentType == b.contentType && a.isFile == b.isFile;
}

struct Trace {
  std::vector<PartHeader> headers;
  std::vector<std::string> data;  // one entry per header
  size_t ends = 0;
  bool ok = true;
  bool done = false;
};

// Parses body in pieces of the given sizes; sizes empty means one piece.
Trace parse(const std::string& boundary, std::string_view body, const std::vector<size_t>* sizes) {
  MultipartParser parser(boundary);
  Trace t;
  bool inPart = false;
  auto onHeader = [&](const PartHeader& h) {
    FUZZ_CHECK(!inPart);  // every part is ended before the next begins
    checkHeader(h);
    inPart = true;
    t.headers.push_back(h);
    t.data.emplace_back();
  };
  auto onData = [&](std::string_view d) {
    FUZZ_CHECK(inPart);
    t.data.back().append(d);
  };
  auto onEnd = [&] {
    FUZZ_CHECK(inPart);
    inPart = false;
    ++t.ends;
  };
  if (!sizes) {
    t.ok = parser.feed(body, onHeader, onData, onEnd);
  } else {
    size_t next = 0;
    while (t.ok && !body.empty()) {
      size_t n = std::min((*sizes)[next++ % sizes->size()], body.size());
      t.ok = parser.feed(body.substr(0, n), onHeader, onData, onEnd);
      body.remove_prefix(n);
    }
  }
  t.done = parser.done();
  FUZZ_CHECK(t.ends + (inPart ? 1 : 0) == t.headers.size());  // one end per header, bar the open part
  FUZZ_CHECK(!t.done || !inPart);
  FUZZ_CHECK(t.ok || !parser.error().empty());
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = stowly::fuzz::asText(data, size);
  std::string_view contentType = takeLine(in);
  std::string_view disposition = takeLine(in);
  std::string_view sizeLine = takeLine(in);
  std::string_view body = in;

  checkHeader(stowly::http::parseDisposition(disposition));

  std::string found = stowly::http::multipartBoundary(contentType);
  const std::string boundary = found.empty() ? std::string("b") : found;

  std::vector<size_t> sizes;
  for (unsigned char c : sizeLine) sizes.push_back(c % 64);
  bool progress = false;
  for (size_t s : sizes) progress = progress || s > 0;
  if (!progress) sizes.push_back(1);  // zero-sized pieces alone would never finish

  Trace whole = parse(boundary, body, nullptr);
  Trace split = parse(boundary, body, &sizes);
  FUZZ_CHECK(whole.ok == split.ok);
  FUZZ_CHECK(whole.done == split.done);
  FUZZ_CHECK(whole.ends == split.ends);
  FUZZ_CHECK(whole.headers.size() == split.headers.size());
  for (size_t i = 0; i < whole.headers.size() && i < split.headers.size(); ++i) {
    FUZZ_CHECK(sameHeader(whole.headers[i], split.headers[i]));
    FUZZ_CHECK(whole.data[i] == split.data[i]);
  }
  return 0;
}
