// Request signing for S3-compatible stores: AWS Signature Version 4 and the
// older Version 2. Every step is a pure function so that each can be checked
// against AWS's published examples; the clock is an argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "utils/clock.hpp"

namespace stowly::storage::s3 {

// Decoded names and values, in the order given (headers or query parameters).
using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty without temporary credentials
};

// Hex SHA-256 of an empty body, and the marker for a body that is not hashed.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The longest lifetime a store accepts for a presigned link: seven days.
inline constexpr std::int64_t kMaxPresignSeconds = 604800;

// Percent-encoding as AWS defines it: A-Z a-z 0-9 - _ . ~ kept, every other
// byte as %XX with upper-case hex; '/' kept when encodeSlash is false (paths).
std::string uriEncode(std::string_view text, bool encodeSlash = true);

// "20150830T123600Z" (UTC, whole seconds).
std::string amzDate(SysTime t);

// One request as the signer sees it.
struct SignedRequest {
  std::string method;
  std::string path;         // decoded, starts with '/', e.g. "/bucket/a b.txt"
  KeyValues query;          // decoded
  KeyValues headers;        // what will be sent; Host included
  std::string payloadHash;  // hex SHA-256 of the body, or kUnsignedPayload
};

namespace v4 {

// The path encoded once, '/' kept (S3 neither normalises nor double-encodes).
std::string canonicalUri(std::string_view path);
// Names and values encoded, sorted by encoded name then value, "a=1&b=".
std::string canonicalQuery(const KeyValues& query);

struct CanonicalHeaders {
  std::string block;          // "name:value\n" per header
  std::string signedHeaders;  // "host;x-amz-date"
};
// Names lower-cased; values trimmed with inner runs of spaces collapsed;
// repeated names joined with ',' in their order; sorted by name.
CanonicalHeaders canonicalHeaders(const KeyValues& headers);

std::string canonicalRequest(std::string_view method, std::string_view canonicalUri, std::string_view canonicalQuery,
                             const CanonicalHeaders& headers, std::string_view payloadHash);
// "20150830/us-east-1/s3/aws4_request"
std::string credentialScope(std::string_view date8, std::string_view region, std::string_view service);
std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest);
// Raw 32 bytes: HMAC chain over the date, region, service and "aws4_request".
std::string signingKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service);
// Lower-case hex HMAC-SHA-256 of the string to sign.
std::string signature(std::string_view signingKey, std::string_view stringToSign);
std::string authorization(std::string_view accessKeyId, std::string_view scope, std::string_view signedHeaders,
                          std::string_view signature);

// Adds x-amz-date, x-amz-content-sha256, x-amz-security-token (with a
// session token) and Authorization to request.headers. All headers present
// are signed.
void signHeaders(SignedRequest& request, const Credentials& credentials, std::string_view region,
                 std::string_view service, SysTime now);

// The query of a presigned link (everything after '?', encoded): the
// request's own parameters with the X-Amz-* ones and X-Amz-Signature last.
// Only the Host header is signed; the payload is unsigned. Refuses an
// expiry outside 1..kMaxPresignSeconds.
Result<std::string> presignQuery(const SignedRequest& request, const Credentials& credentials, std::string_view region,
                                 std::string_view service, SysTime now, std::int64_t expiresSeconds);

}  // namespace v4

namespace v2 {

// "x-amz-name:value\n" per x-amz- header: names lower-cased, sorted, repeated
// names joined with ','; values trimmed.
std::string canonicalAmzHeaders(const KeyValues& headers);
// The path as sent (already encoded) and the sub-resources that are signed
// (uploads, uploadId, partNumber, response-*, acl, …), sorted, with their
// decoded values: "/bucket/key?partNumber=2&uploadId=abc".
std::string canonicalResource(std::string_view encodedPath, const KeyValues& query);
// date is the Date header, the Expires instant of a presigned link, or empty
// when the request carries x-amz-date (then found among the amz headers).
std::string stringToSign(std::string_view method, std::string_view contentMd5, std::string_view contentType,
                         std::string_view date, std::string_view canonicalAmzHeaders,
                         std::string_view canonicalResource);
// Base64 HMAC-SHA-1 of the string to sign.
std::string signature(std::string_view secret, std::string_view stringToSign);

// Adds x-amz-date, x-amz-security-token (with a session token) and
// Authorization "AWS <key>:<signature>" to request.headers.
void signHeaders(SignedRequest& request, const Credentials& credentials, SysTime now);

// The query of a presigned link: the request's own parameters, then
// AWSAccessKeyId, Expires (now + expiresSeconds, epoch seconds) and
// Signature. A session token travels as x-amz-security-token but stays out of
// the string to sign: stores that check V2 links (Swift among them) leave it
// out of theirs. Refuses an expiry outside 1..kMaxPresignSeconds.
Result<std::string> presignQuery(const SignedRequest& request, const Credentials& credentials, SysTime now,
                                 std::int64_t expiresSeconds);

}  // namespace v2

}  // namespace stowly::storage::s3
