/*
 * Turns a request into the text a store rebuilds on its side, keys an HMAC with the secret over
 * it, and attaches the result either as an Authorization header or as the last query parameter of
 * a link. Version 4 hashes a canonical request and signs with a key derived per day, region and
 * service; Version 2 signs a shorter text with the secret itself. The signHeaders functions change
 * the request in place, so they belong after its other headers, path and query are final. The
 * presignQuery functions leave the request alone and return an encoded query. No state is kept
 * between calls.
 */
#include "storage/s3/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>

#include "utils/crypto.hpp"

namespace stowly::storage::s3 {

namespace {

// Percent-escapes take upper-case digits and digests lower-case ones. Both end up inside text that
// is hashed or compared as text, so the two tables can't be swapped.
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a byte of 0x80 or more held in a signed char would shift to a negative
  // index. 0xE3 gives 'e' (14) and then '3'.
  for (unsigned char c : bytes) {
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 15]);
  }
  return out;
}

// Returns the raw digest, 20 bytes for SHA-1, with the length taken from n rather than from the
// larger buffer. It may contain zero bytes, so it is built with an explicit length.
std::string hmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes: a 20-byte digest gives 4 * (22 / 3) = 28.
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ASCII only and independent of the locale, so a header name folds the same way on every host.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Trimmed, with every inner run of white space (folded lines included) made
// one space.
std::string collapseSpaces(std::string_view s) {
  s = trim(s);
  std::string out;
  out.reserve(s.size());
  bool inSpace = false;
  for (char c : s) {
    if (isSpace(c)) {
      inSpace = true;
      continue;
    }
    // The space is written only once another visible character follows, so a run of any length
    // leaves one: "a \t b" becomes "a b".
    if (inSpace) out.push_back(' ');
    inSpace = false;
    out.push_back(c);
  }
  return out;
}

// Headers by lower-case name, repeated names' values joined with ','.
std::map<std::string, std::string> mergeHeaders(const KeyValues& headers, bool amzOnly, bool collapse) {
  // The map keeps names in byte order, which is the order both signature versions need; callers
  // just iterate over it.
  std::map<std::string, std::string> merged;
  for (const auto& [name, value] : headers) {
    std::string key = toLower(trim(name));
    // rfind with position 0 tests for a prefix only. The name is lower-cased first, so
    // "X-Amz-Date" passes as well.
    if (amzOnly && key.rfind("x-amz-", 0) != 0) continue;
    // Version 4 collapses inner white space, Version 2 only trims the ends. Mixing the two up
    // changes the signed text for a value with double spaces.
    std::string v = collapse ? collapseSpaces(value) : std::string(trim(value));
    auto it = merged.find(key);
    if (it == merged.end())
      merged.emplace(std::move(key), std::move(v));
    else
      it->second += "," + v;
  }
  return merged;
}

// First match wins. Only the stored name is lower-cased, so the name asked for must already be
// lower-case. The pointer goes into headers and is good only until that vector changes.
const std::string* findHeader(const KeyValues& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (toLower(k) == name) return &v;
  return nullptr;
}

// Expects the form amzDate produces: "20150830T123600Z" gives "20150830".
std::string date8(std::string_view amz) { return std::string(amz.substr(0, 8)); }

bool validExpiry(std::int64_t seconds) { return seconds >= 1 && seconds <= kMaxPresignSeconds; }

// Keeps the parameters in the order given, unlike v4::canonicalQuery, so a signature appended last
// stays last. An empty value still gets its '=', as in "uploads=".
std::string encodedQuery(const KeyValues& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += uriEncode(k);
    out += '=';
    out += uriEncode(v);
  }
  return out;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes and a space becomes %20,
// never '+'. The input must be decoded: a '%' is itself escaped, which turns "%20" into "%2520".
// With encodeSlash false, "a b/c" gives "a%20b/c".
std::string uriEncode(std::string_view text, bool encodeSlash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || (c == '/' && !encodeSlash);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string amzDate(SysTime t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  // Signing time is UTC. gmtime_r fills the caller's struct, so threads that sign at once don't
  // share a buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

namespace v4 {

std::string canonicalUri(std::string_view path) { return uriEncode(path.empty() ? "/" : path, false); }

std::string canonicalQuery(const KeyValues& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uriEncode(k), uriEncode(v));
  // Sorting has to follow encoding, since the two orders differ. Raw, "a1" comes before "a:", but
  // encoded the latter is "a%3A", and '%' is lower than '1', so it comes first.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// The block and the list of names come from the same loop, so they name the same headers in the
// same order; the store uses the list to rebuild the block.
CanonicalHeaders canonicalHeaders(const KeyValues& headers) {
  CanonicalHeaders out;
  for (const auto& [name, value] : mergeHeaders(headers, false, true)) {
    out.block += name + ":" + value + "\n";
    if (!out.signedHeaders.empty()) out.signedHeaders += ';';
    out.signedHeaders += name;
  }
  return out;
}

std::string canonicalRequest(std::string_view method, std::string_view canonicalUri, std::string_view canonicalQuery,
                             const CanonicalHeaders& headers, std::string_view payloadHash) {
  std::string out;
  out.append(method).append("\n");
  out.append(canonicalUri).append("\n");
  out.append(canonicalQuery).append("\n");
  // The block already ends with a newline, so this one makes the empty line that parts the headers
  // from the list of signed names. The payload hash below ends the text without a newline.
  out.append(headers.block).append("\n");
  out.append(headers.signedHeaders).append("\n");
  out.append(payloadHash);
  return out;
}

std::string credentialScope(std::string_view date8, std::string_view region, std::string_view service) {
  std::string out(date8);
  out.append("/").append(region).append("/").append(service).append("/aws4_request");
  return out;
}

// The canonical request goes in only as its digest, so this text stays short however long the
// path, query or headers are. The date and scope must come from the same instant as the signing
// key.
std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out.append(amzDate).append("\n").append(scope).append("\n");
  out += utils::SHA256(canonicalRequest);
  return out;
}

// Each step's raw output is the key of the next, so turning one into hex on the way would give
// another key. The result depends on the day, region and service but not on the request, and those
// three must match the credential scope.
std::string signingKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service) {
  std::string k = utils::HmacSha256("AWS4" + std::string(secret), date8);
  k = utils::HmacSha256(k, region);
  k = utils::HmacSha256(k, service);
  return utils::HmacSha256(k, "aws4_request");
}

std::string signature(std::string_view signingKey, std::string_view stringToSign) {
  return hex(utils::HmacSha256(signingKey, stringToSign));
}

std::string authorization(std::string_view accessKeyId, std::string_view scope, std::string_view signedHeaders,
                          std::string_view signature) {
  std::string out = "AWS4-HMAC-SHA256 Credential=";
  out.append(accessKeyId).append("/").append(scope);
  out.append(", SignedHeaders=").append(signedHeaders);
  out.append(", Signature=").append(signature);
  return out;
}

// Call it once per request: a second call would append the headers again and take the earlier
// Authorization into the signed set.
void signHeaders(SignedRequest& request, const Credentials& credentials, std::string_view region,
                 std::string_view service, SysTime now) {
  // One reading of the time serves the header, the scope and the key, so they can't fall on
  // different days around midnight.
  const std::string date = amzDate(now);
  request.headers.emplace_back("x-amz-date", date);
  // The same value forms the last line of the canonical request below; the store checks the two
  // against each other.
  request.headers.emplace_back("x-amz-content-sha256", request.payloadHash);
  if (!credentials.sessionToken.empty()) request.headers.emplace_back("x-amz-security-token", credentials.sessionToken);
  // Taken after the x-amz headers are added, so that they are signed, and before Authorization,
  // which can't cover itself.
  const CanonicalHeaders headers = canonicalHeaders(request.headers);
  const std::string scope = credentialScope(date8(date), region, service);
  const std::string creq = canonicalRequest(request.method, canonicalUri(request.path), canonicalQuery(request.query),
                                            headers, request.payloadHash);
  const std::string sig =
      signature(signingKey(credentials.secretAccessKey, date8(date), region, service), stringToSign(date, scope, creq));
  request.headers.emplace_back("Authorization",
                               authorization(credentials.accessKeyId, scope, headers.signedHeaders, sig));
}

Result<std::string> presignQuery(const SignedRequest& request, const Credentials& credentials, std::string_view region,
                                 std::string_view service, SysTime now, std::int64_t expiresSeconds) {
  if (!validExpiry(expiresSeconds))
    return makeError("a presigned link lives between 1 and " + std::to_string(kMaxPresignSeconds) + " seconds");
  const std::string date = amzDate(now);
  const std::string scope = credentialScope(date8(date), region, service);
  // A copy, so the caller's request keeps its own query and can be signed again.
  KeyValues query = request.query;
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  // Added decoded. The slashes of the scope are escaped to %2F when the query is encoded, both for
  // signing and for the link.
  query.emplace_back("X-Amz-Credential", credentials.accessKeyId + "/" + scope);
  query.emplace_back("X-Amz-Date", date);
  query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
  if (!credentials.sessionToken.empty()) query.emplace_back("X-Amz-Security-Token", credentials.sessionToken);
  KeyValues hostOnly;
  // Whoever opens the link sends headers that can't be known here, so other headers in the request
  // are left out of the signature. A changed Host, however, breaks the link.
  if (const std::string* host = findHeader(request.headers, "host")) hostOnly.emplace_back("host", *host);
  const CanonicalHeaders headers = canonicalHeaders(hostOnly);
  // The list of signed headers is itself a signed parameter, so it must be in the query before
  // canonicalQuery runs.
  query.emplace_back("X-Amz-SignedHeaders", headers.signedHeaders);
  const std::string creq =
      canonicalRequest(request.method, canonicalUri(request.path), canonicalQuery(query), headers, kUnsignedPayload);
  const std::string sig =
      signature(signingKey(credentials.secretAccessKey, date8(date), region, service), stringToSign(date, scope, creq));
  // Appended after signing, because the store leaves this parameter out when it rebuilds the
  // canonical query.
  query.emplace_back("X-Amz-Signature", sig);
  return encodedQuery(query);
}

}  // namespace v4

namespace v2 {

namespace {

// The sub-resources that take part in the string to sign, in byte order.
constexpr std::string_view kSubResources[] = {
    "acl",
    "cors",
    "delete",
    "lifecycle",
    "location",
    "logging",
    "notification",
    "partNumber",
    "policy",
    "requestPayment",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "restore",
    "tagging",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
};

// Exact and case-sensitive: "uploadId" counts, "uploadid" doesn't.
bool isSubResource(std::string_view name) {
  return std::find(std::begin(kSubResources), std::end(kSubResources), name) != std::end(kSubResources);
}

}  // namespace

std::string canonicalAmzHeaders(const KeyValues& headers) {
  std::string out;
  for (const auto& [name, value] : mergeHeaders(headers, true, false)) out += name + ":" + value + "\n";
  return out;
}

// Parameters outside the list are dropped from the signed text though they are still sent. One
// without a value is written bare: uploads with an empty value gives "/bucket/key?uploads",
// without the '=' that encodedQuery puts in the URL.
std::string canonicalResource(std::string_view encodedPath, const KeyValues& query) {
  std::vector<std::pair<std::string, std::string>> signedParams;
  for (const auto& [k, v] : query)
    if (isSubResource(k)) signedParams.emplace_back(k, v);
  std::sort(signedParams.begin(), signedParams.end());
  std::string out(encodedPath.empty() ? "/" : encodedPath);
  char sep = '?';
  for (const auto& [k, v] : signedParams) {
    out += sep;
    sep = '&';
    out += k;
    if (!v.empty()) out += "=" + v;
  }
  return out;
}

// An empty MD5, type or date still keeps its line. The amz block brings its own newlines, so
// nothing is put between it and the resource, and an empty block leaves no blank line.
std::string stringToSign(std::string_view method, std::string_view contentMd5, std::string_view contentType,
                         std::string_view date, std::string_view canonicalAmzHeaders,
                         std::string_view canonicalResource) {
  std::string out;
  out.append(method).append("\n");
  out.append(contentMd5).append("\n");
  out.append(contentType).append("\n");
  out.append(date).append("\n");
  out.append(canonicalAmzHeaders);
  out.append(canonicalResource);
  return out;
}

std::string signature(std::string_view secret, std::string_view stringToSign) {
  return base64(hmacSha1(secret, stringToSign));
}

namespace {

// A missing header and an empty one give the same empty line in the string to sign.
std::string headerOrEmpty(const KeyValues& headers, std::string_view name) {
  const std::string* v = findHeader(headers, name);
  return v ? std::string(trim(*v)) : std::string();
}

}  // namespace

void signHeaders(SignedRequest& request, const Credentials& credentials, SysTime now) {
  // RFC 1123 date in x-amz-date, so the Date line of the string stays empty.
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // The day and month names follow the process's LC_TIME; the header needs the English ones that
  // the default C locale gives.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  request.headers.emplace_back("x-amz-date", buf);
  if (!credentials.sessionToken.empty()) request.headers.emplace_back("x-amz-security-token", credentials.sessionToken);
  // Content-MD5 and Content-Type are read from the headers as they stand, so both must be set
  // before signing if they are going to be sent.
  const std::string sts = stringToSign(
      request.method, headerOrEmpty(request.headers, "content-md5"), headerOrEmpty(request.headers, "content-type"), "",
      canonicalAmzHeaders(request.headers), canonicalResource(uriEncode(request.path, false), request.query));
  request.headers.emplace_back("Authorization",
                               "AWS " + credentials.accessKeyId + ":" + signature(credentials.secretAccessKey, sts));
}

Result<std::string> presignQuery(const SignedRequest& request, const Credentials& credentials, SysTime now,
                                 std::int64_t expiresSeconds) {
  if (!validExpiry(expiresSeconds))
    return makeError("a presigned link lives between 1 and " + std::to_string(kMaxPresignSeconds) + " seconds");
  // An absolute instant, not a lifetime as in Version 4: at epoch second 1000000 with 3600 seconds
  // to live this is "1003600". It takes the place of the date in the string to sign.
  const std::string expires =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + expiresSeconds);
  // The type and MD5 lines are empty, so the link works for a plain request that sends neither
  // header. Response overrides in the query, such as response-content-disposition, are covered
  // through the canonical resource.
  const std::string sts = stringToSign(request.method, "", "", expires, "",
                                       canonicalResource(uriEncode(request.path, false), request.query));
  KeyValues query = request.query;
  query.emplace_back("AWSAccessKeyId", credentials.accessKeyId);
  query.emplace_back("Expires", expires);
  if (!credentials.sessionToken.empty()) query.emplace_back("x-amz-security-token", credentials.sessionToken);
  query.emplace_back("Signature", signature(credentials.secretAccessKey, sts));
  return encodedQuery(query);
}

}  // namespace v2

}  // namespace stowly::storage::s3
