// Where the bytes of shared files live: the local disk (the default), an
// S3-compatible object store, or a WebDAV server. The services speak to one
// narrow interface; each share records which backend holds its bytes, so a
// change of the setting affects new uploads only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "utils/crypto.hpp"

namespace stowly::storage {

inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kS3 = "s3";
inline constexpr std::string_view kWebDav = "webdav";

// An object being written. write() takes bytes as they arrive and answers
// false once it takes no more (a failure: see failure()). Destroyed without
// commit(), it leaves nothing behind.
class Writer : public ByteSink {
 public:
  virtual std::int64_t written() const = 0;
  virtual const std::optional<Error>& failure() const = 0;
  // Makes the object whole and readable at its key; answers the tag the
  // store gave it (an S3 part's ETag), empty when there is none.
  virtual Result<std::string> commit() = 0;
  // Removes whatever was written.
  virtual void abort() = 0;
};

// An object to answer a download with: a local file sent with sendfile, or
// a stream of a range pulled from the store.
struct Readable {
  std::int64_t size = 0;
  UniqueFd fd;  // set for a local file
  std::function<Result<void>(std::int64_t offset, std::int64_t length, ByteSink& out)> stream;
};

// A chunked upload as its backend sees it.
struct Session {
  std::string uploadId;
  std::string key;  // the finished object's key
  std::int64_t fileSize = 0;
  std::int64_t chunkSize = 0;
  std::int64_t totalChunks = 0;
  std::string state;        // what the backend keeps between requests (an S3 upload id)
  std::string createdDate;  // the local date of the session's creation, "YYYY/MM/DD"
  // For the completion: the digest of the file's first prefixBytes bytes,
  // kept while the chunks arrived; the rest is read. None: all is read.
  utils::Sha256Stream* prefix = nullptr;
  std::int64_t prefixBytes = 0;
};

struct Assembled {
  std::string digest;  // SHA-256 of the whole file, hex
  std::int64_t size = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view kind() const = 0;

  // A new object at key; length when known.
  virtual std::unique_ptr<Writer> create(const std::string& key, std::optional<std::int64_t> length) = 0;
  virtual Result<Readable> open(const std::string& key) = 0;
  // A missing object is no error.
  virtual Result<void> remove(const std::string& key) = 0;
  // A link the client may fetch the bytes from itself, named as given and
  // valid for the time given; none when downloads go through the service.
  virtual Result<std::optional<std::string>> link(const std::string& key, const std::string& contentDisposition,
                                                  std::chrono::seconds validFor) = 0;
  // Writes, reads and removes a small object: is the configuration usable?
  virtual Result<void> probe() = 0;

  // Chunked uploads. begin answers the state to keep with the session.
  virtual Result<std::string> beginSession(const Session& s) = 0;
  // Where one chunk's bytes go; commit() answers the tag to keep with the
  // chunk's record.
  virtual std::unique_ptr<Writer> writeChunk(const Session& s, std::int64_t index) = 0;
  // Puts the chunks together into the object at s.key; tags by index.
  virtual Result<Assembled> completeSession(const Session& s, const std::vector<std::string>& tags) = 0;
  // After a failed completion: the chunks found missing from the store, so
  // that the session stops claiming them and the sender sends them again.
  virtual std::vector<std::int64_t> lostChunks(const Session&) { return {}; }
  // Forgets the session's chunks (cancelled, abandoned, or completed).
  virtual void discardSession(const Session& s) = 0;
  // Whether chunks stored are cheap to read again (the local disk): only then
  // is a running digest of the session's file kept while chunks arrive, and
  // completeSession takes Session::prefix.
  virtual bool digestsChunks() const { return false; }
  // Adds the bytes of stored chunk `index` to a running digest.
  virtual Result<void> digestChunk(const Session&, std::int64_t, utils::Sha256Stream&) {
    return makeError(ErrorKind::Internal, "chunks are not read back from this store");
  }
};

}  // namespace stowly::storage
