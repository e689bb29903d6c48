// How reading a request from the client can end besides with its bytes. A
// handler never catches these: the pipeline answers (or not) and the
// connection closes.
#pragma once

#include <stdexcept>
#include <string>

namespace stowly::http {

class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    BadFraming,  // malformed chunked coding or length: answer 400, close
    Timeout,     // the client went silent: answer 408 when possible, close
    Gone,        // the connection broke: nothing can be answered
    TooLarge,    // the body passed its route's limit: the route's refusal, close
  };
  ClientError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace stowly::http
