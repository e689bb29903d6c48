// A real WebDAV server for tests, from Debian's packages: `rclone serve
// webdav`, or Apache httpd with mod_dav as a process of its own (not the
// system service). It listens on loopback on a free port, serves a folder
// at /dav with HTTP Basic authentication, optionally over HTTPS with a
// self-signed certificate, and keeps everything in a temporary folder that
// is removed afterwards. Either starts in well under a second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stowly::test {

class WebdavServer {
 public:
  enum class Kind { Rclone, Apache };
  struct Options {
    Kind kind = Kind::Rclone;
    bool tls = false;
  };

  // Why a server of this kind cannot be started here (a command missing),
  // or nothing when it can.
  static std::optional<std::string> unavailableReason(Kind kind);
  static std::string name(Kind kind);  // "rclone", "apache"

  // Starts the server and waits until it accepts connections; throws
  // std::runtime_error with its log when it does not.
  explicit WebdavServer(Options options);
  ~WebdavServer();
  WebdavServer(const WebdavServer&) = delete;
  WebdavServer& operator=(const WebdavServer&) = delete;

  Kind kind() const { return kind_; }
  std::string url() const;  // "http://127.0.0.1:<port>/dav" (https with tls)
  std::uint16_t port() const { return port_; }
  std::string username() const { return "stowly"; }
  // With a colon and a non-ASCII letter, which Basic authentication carries.
  std::string password() const { return "s3cret: w\xc3\xb6rd"; }
  std::string caFile() const;   // the certificate of the TLS server (127.0.0.1 and localhost)
  std::string dataDir() const;  // the folder served at url()
  std::string logs() const;

  // Stops and continues the server's processes: a paused server accepts
  // connections (the kernel does) but never answers.
  void pause();
  void resume();
  // Stops the server now (the destructor does it otherwise); its folder
  // stays until the destructor.
  void stop();

 private:
  void startRclone(bool tls);
  void startApache(bool tls);
  void spawn(const std::vector<std::string>& argv);
  void waitListening();

  Kind kind_;
  bool tls_;
  std::string dir_;
  int pid_ = -1;
  int pidfd_ = -1;
  bool paused_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace stowly::test
