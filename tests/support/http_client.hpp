// A small blocking HTTP/1.1 client over loopback for in-process and
// end-to-end tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stowly::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// One request on a fresh connection; the body is sent with Content-Length.
HttpResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                     const Headers& headers = {}, const std::string& body = {}, const std::string& host = "127.0.0.1");

struct MultipartItem {
  std::string name;
  std::string value;                    // field value or file bytes
  std::optional<std::string> fileName;  // set for a file part
  std::string contentType = "application/octet-stream";
};
// Returns the body; *contentType receives the header value with the boundary.
std::string multipartBody(const std::vector<MultipartItem>& items, std::string* contentType);

// A temporary directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// Creates the parent directories; throws when the file cannot be written.
void writeFile(const std::string& path, const std::string& data);

// A loopback port that was free a moment ago, for a server a test starts.
std::uint16_t freePort();

}  // namespace stowly::test
