/*
 * Sends each HTTP request on its own blocking Boost.Asio socket and parses the answer with Beast,
 * and supplies the multipart, temporary-folder, file and port helpers that other test support
 * builds on. request() assembles the head by hand, so a caller's headers go out as given, repeated
 * or contradictory ones included. multipartBody() yields a body together with the Content-Type
 * that has to accompany it. Connection and read failures surface as exceptions, while an HTTP
 * error status is an ordinary result.
 */
#include "support/http_client.hpp"

#include <strings.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace stowly::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Names match without regard to case, and the first match wins; for a repeated header, walk
// `headers` instead.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

HttpResponse request(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                     const std::string& body, const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address(host), port});
  bool hasHost = false;
  for (auto& [k, v] : headers) hasHost = hasHost || strcasecmp(k.c_str(), "Host") == 0;
  std::string req =
      method + " " + target + " HTTP/1.1\r\n" + (hasHost ? "" : "Host: test\r\n") + "Connection: close\r\n";
  bool hasLength = false;
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Transfer-Encoding") == 0)
      hasLength = true;
    req += k + ": " + v + "\r\n";
  }
  // An empty POST still announces "Content-Length: 0", while an empty GET sends no length. A
  // caller that passes its own Content-Length or Transfer-Encoding must frame the body to match.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT" || method == "DELETE"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  // Head and body in one write, as a client sends a small request. A server
  // may answer before it has read the whole body (a body refused for its
  // size) and close: the answer is read as a client would.
  boost::system::error_code writeError;
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(req), asio::buffer(body)};
  asio::write(sock, pieces, writeError);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  // Beast's default limit would reject large downloads.
  p.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length with no body after it; without skip the read
  // would wait for those bytes.
  p.skip(method == "HEAD");
  boost::system::error_code readError;
  bhttp::read(sock, buf, p, readError);
  // A failed write matters only when no answer could be read either; it is then reported as the
  // earlier cause.
  if (readError) throw boost::system::system_error(writeError ? writeError : readError, writeError ? "write" : "read");
  HttpResponse r;
  auto& m = p.get();
  r.status = static_cast<int>(m.result_int());
  for (auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(m.body());
  return r;
}

// The boundary is fixed, so no item's value may contain it. Names and file names are inserted
// unescaped.
std::string multipartBody(const std::vector<MultipartItem>& items, std::string* contentType) {
  std::string boundary = "----stowlytestboundary7MA4YWxkTrZu0gW";
  std::string out;
  for (auto& it : items) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + it.name + "\"";
    if (it.fileName) out += "; filename=\"" + *it.fileName + "\"";
    out += "\r\n";
    if (it.fileName) out += "Content-Type: " + it.contentType + "\r\n";
    out += "\r\n" + it.value + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  if (contentType) *contentType = "multipart/form-data; boundary=" + boundary;
  return out;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, hence the writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "stowly-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  // A missing file reads as an empty string, which callers collecting logs rely on.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::uint16_t freePort() {
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor closes on return, so another process could take
  // the port before it is used.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace stowly::test
