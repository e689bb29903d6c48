// Signing checked against AWS's published examples. Sources of the vectors:
// - "Signature Version 4 test suite" (the aws-sig-v4-test-suite files, as
//   kept in awslabs/aws-c-auth tests/aws-signing-test-suite/v4): credentials
//   AKIDEXAMPLE / wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY, us-east-1,
//   service "service", 20150830T123600Z. The *-normalized and relative-path
//   cases are left out: S3 signs the path as sent, without normalising it.
// - Amazon S3 API reference, "Signature Calculations for the Authorization
//   Header: Transferring Payload in a Single Chunk" and "Authenticating
//   Requests: Using Query Parameters" (examplebucket, AKIAIOSFODNN7EXAMPLE /
//   wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY, 20130524T000000Z).
// - AWS General Reference, "Examples of how to derive a signing key".
// - Amazon S3 developer guide, "Signing and Authenticating REST Requests"
//   (Signature Version 2; johnsmith examples).
#include "storage/s3/signing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utils/crypto.hpp"

namespace stowly::storage::s3 {
namespace {

using namespace std::chrono_literals;

SysTime at(std::int64_t epochSeconds) { return SysTime(std::chrono::seconds(epochSeconds)); }

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string headerValue(const KeyValues& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "(missing)";
}

const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Credentials kS3Docs{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr std::int64_t k20150830T123600Z = 1440938160;
constexpr std::int64_t k20130524T000000Z = 1369353600;

TEST(S3UriEncodeTest, KeepsUnreservedAndEncodesEverythingElseInUpperHex) {
  struct Case {
    const char* name;
    std::string in;
    bool encodeSlash;
    std::string out;
  } cases[] = {
      {"unreserved", "AZaz09-_.~", true, "AZaz09-_.~"},
      {"space is %20, never +", "a b", true, "a%20b"},
      {"reserved characters", "!*'();:@&=+$,?#[]%", true, "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D%25"},
      {"slash encoded in a value", "a/b", true, "a%2Fb"},
      {"slash kept in a path", "/bucket/a b/c", false, "/bucket/a%20b/c"},
      {"utf-8 bytes", "\xe1\x88\xb4", true, "%E1%88%B4"},
      {"colon of a Swift access key", "test:tester", true, "test%3Atester"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uriEncode(c.in, c.encodeSlash), c.out);
  }
}

TEST(S3V4Test, SigningKeyMatchesTheDerivationExamples) {
  EXPECT_EQ(hex(v4::signingKey(kSuite.secretAccessKey, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  EXPECT_EQ(hex(v4::signingKey(kSuite.secretAccessKey, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(S3V4Test, GetVanillaStepByStep) {
  const auto headers = v4::canonicalHeaders({{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}});
  EXPECT_EQ(headers.block, "host:example.amazonaws.com\nx-amz-date:20150830T123600Z\n");
  EXPECT_EQ(headers.signedHeaders, "host;x-amz-date");
  const std::string creq =
      v4::canonicalRequest("GET", v4::canonicalUri("/"), v4::canonicalQuery({}), headers, kEmptyPayloadHash);
  EXPECT_EQ(creq,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string scope = v4::credentialScope("20150830", "us-east-1", "service");
  EXPECT_EQ(scope, "20150830/us-east-1/service/aws4_request");
  const std::string sts = v4::stringToSign("20150830T123600Z", scope, creq);
  EXPECT_EQ(sts,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  const std::string sig =
      v4::signature(v4::signingKey(kSuite.secretAccessKey, "20150830", "us-east-1", "service"), sts);
  EXPECT_EQ(sig, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(
      v4::authorization("AKIDEXAMPLE", scope, headers.signedHeaders, sig),
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(S3V4Test, TestSuiteSignatures) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    KeyValues query;
    KeyValues headers;  // besides Host and X-Amz-Date
    std::string body;
    std::string signedHeaders;
    std::string signature;
  } cases[] = {
      {"get-vanilla",
       "GET",
       "/",
       {},
       {},
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       {},
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       "GET",
       "/",
       {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
       {},
       "",
       "host;x-amz-date",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query",
       "GET",
       "/",
       {{"\xe1\x88\xb4", "bar"}},
       {},
       "",
       "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-utf8",
       "GET",
       "/\xe1\x88\xb4",
       {},
       {},
       "",
       "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-space-unnormalized",
       "GET",
       "/example space/",
       {},
       {},
       "",
       "host;x-amz-date",
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"get-header-key-duplicate",
       "GET",
       "/",
       {},
       {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
       "",
       "host;my-header1;x-amz-date",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-trim",
       "GET",
       "/",
       {},
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-vanilla",
       "POST",
       "/",
       {},
       {},
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-with-session-token",
       "GET",
       "/",
       {},
       {{"X-Amz-Security-Token", "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267"}},
       "",
       "host;x-amz-date;x-amz-security-token",
       "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
  };
  const std::string key = v4::signingKey(kSuite.secretAccessKey, "20150830", "us-east-1", "service");
  const std::string scope = v4::credentialScope("20150830", "us-east-1", "service");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyValues headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    const auto canonical = v4::canonicalHeaders(headers);
    EXPECT_EQ(canonical.signedHeaders, c.signedHeaders);
    const std::string creq = v4::canonicalRequest(c.method, v4::canonicalUri(c.path), v4::canonicalQuery(c.query),
                                                  canonical, utils::SHA256(c.body));
    EXPECT_EQ(v4::signature(key, v4::stringToSign("20150830T123600Z", scope, creq)), c.signature);
  }
}

TEST(S3V4Test, CanonicalPartsFollowTheSuiteRules) {
  // get-vanilla-query-order-key-case and get-header-value-trim, checked on
  // the canonical text itself so a failure shows which rule broke.
  EXPECT_EQ(v4::canonicalQuery({{"Param2", "value2"}, {"Param1", "value1"}}), "Param1=value1&Param2=value2");
  EXPECT_EQ(v4::canonicalQuery({{"lifecycle", ""}}), "lifecycle=");
  EXPECT_EQ(v4::canonicalQuery({{"a", "x y/z"}, {"a", "b"}}), "a=b&a=x%20y%2Fz");
  EXPECT_EQ(v4::canonicalHeaders({{"My-Header2", " \"a   b   c\" "}, {"my-header1", "\tvalue1\n  continued"}}).block,
            "my-header1:value1 continued\nmy-header2:\"a b c\"\n");
  EXPECT_EQ(v4::canonicalUri("/test$file.text"), "/test%24file.text");
}

// The S3 examples, signed whole by signHeaders (which adds x-amz-date and
// x-amz-content-sha256 as a client sends them).
TEST(S3V4Test, S3DocumentationExamples) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    KeyValues query;
    KeyValues headers;
    std::string payloadHash;
    std::string authorization;
  } cases[] = {
      {"GET Object with a range",
       "GET",
       "/test.txt",
       {},
       {{"Range", "bytes=0-9"}},
       std::string(kEmptyPayloadHash),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       "PUT",
       "/test$file.text",
       {},
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       utils::SHA256("Welcome to Amazon S3."),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket lifecycle",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {},
       std::string(kEmptyPayloadHash),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET Bucket (list objects)",
       "GET",
       "/",
       {{"max-keys", "2"}, {"prefix", "J"}},
       {},
       std::string(kEmptyPayloadHash),
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRequest r{c.method, c.path, c.query, c.headers, c.payloadHash};
    r.headers.emplace_back("Host", "examplebucket.s3.amazonaws.com");
    v4::signHeaders(r, kS3Docs, "us-east-1", "s3", at(k20130524T000000Z));
    EXPECT_EQ(headerValue(r.headers, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(headerValue(r.headers, "x-amz-content-sha256"), c.payloadHash);
    EXPECT_EQ(headerValue(r.headers, "Authorization"), c.authorization);
  }
}

TEST(S3V4Test, SessionTokenIsSentAndSigned) {
  SignedRequest r{"GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}}, std::string(kEmptyPayloadHash)};
  Credentials withToken = kS3Docs;
  withToken.sessionToken = "token/with+chars=";
  v4::signHeaders(r, withToken, "us-east-1", "s3", at(k20130524T000000Z));
  EXPECT_EQ(headerValue(r.headers, "x-amz-security-token"), "token/with+chars=");
  EXPECT_NE(headerValue(r.headers, "Authorization")
                .find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-security-token,"),
            std::string::npos);
}

TEST(S3V4Test, PresignedQueryMatchesTheS3Example) {
  SignedRequest r{"GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}}, ""};
  auto q = v4::presignQuery(r, kS3Docs, "us-east-1", "s3", at(k20130524T000000Z), 86400);
  ASSERT_TRUE(q) << q.message();
  EXPECT_EQ(*q,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_"
            "request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3V4Test, PresignedQueryCarriesAndSignsExtraParametersAndTheToken) {
  const KeyValues disposition = {{"response-content-disposition", "attachment; filename=\"a b.txt\""}};
  Credentials swiftKey{"test:tester", "testing", ""};
  SignedRequest r{"GET", "/bucket/a b.txt", disposition, {{"Host", "127.0.0.1:8080"}}, ""};
  auto plain = v4::presignQuery(r, swiftKey, "us-east-1", "s3", at(k20130524T000000Z), 600);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rfind("response-content-disposition=attachment%3B%20filename%3D%22a%20b.txt%22&", 0), 0u) << *plain;
  EXPECT_NE(plain->find("X-Amz-Credential=test%3Atester%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&"),
            std::string::npos);

  SignedRequest other = r;
  other.query = {{"response-content-disposition", "attachment; filename=\"evil.exe\""}};
  auto changed = v4::presignQuery(other, swiftKey, "us-east-1", "s3", at(k20130524T000000Z), 600);
  ASSERT_TRUE(changed);
  EXPECT_NE(plain->substr(plain->find("X-Amz-Signature=")), changed->substr(changed->find("X-Amz-Signature=")));

  swiftKey.sessionToken = "tok+en";
  auto withToken = v4::presignQuery(r, swiftKey, "us-east-1", "s3", at(k20130524T000000Z), 600);
  ASSERT_TRUE(withToken);
  EXPECT_NE(withToken->find("&X-Amz-Security-Token=tok%2Ben&X-Amz-SignedHeaders=host&X-Amz-Signature="),
            std::string::npos)
      << *withToken;
  EXPECT_NE(plain->substr(plain->find("X-Amz-Signature=")), withToken->substr(withToken->find("X-Amz-Signature=")));
}

TEST(S3PresignTest, ExpiryIsLimitedToSevenDays) {
  SignedRequest r{"GET", "/b/k", {}, {{"Host", "h"}}, ""};
  struct Case {
    std::int64_t seconds;
    bool ok;
  } cases[] = {{0, false}, {-5, false}, {1, true}, {604800, true}, {604801, false}, {10'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(bool(v4::presignQuery(r, kS3Docs, "us-east-1", "s3", at(k20130524T000000Z), c.seconds)), c.ok);
    EXPECT_EQ(bool(v2::presignQuery(r, kS3Docs, at(k20130524T000000Z), c.seconds)), c.ok);
  }
}

TEST(S3V2Test, DocumentationExamples) {
  struct Case {
    const char* name;
    std::string stringToSign;
    std::string signature;
  } cases[] = {
      {"object GET",
       v2::stringToSign("GET", "", "", "Tue, 27 Mar 2007 19:36:42 +0000", "", "/johnsmith/photos/puppy.jpg"),
       "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"object PUT",
       v2::stringToSign("PUT", "", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000", "", "/johnsmith/photos/puppy.jpg"),
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"list (prefix, max-keys and marker are not signed)",
       v2::stringToSign(
           "GET", "", "", "Tue, 27 Mar 2007 19:42:41 +0000", "",
           v2::canonicalResource("/johnsmith/", {{"prefix", "photos"}, {"max-keys", "50"}, {"marker", "puppy"}})),
       "htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"fetch acl",
       v2::stringToSign("GET", "", "", "Tue, 27 Mar 2007 19:44:46 +0000", "",
                        v2::canonicalResource("/johnsmith/", {{"acl", ""}})),
       "c2WLPFtWHVgbEmeEG93a4cG37dM="},
      {"upload with amz headers",
       v2::stringToSign("PUT", "4gJE4saaMU4BqNR0kLY+lw==", "application/x-download", "Tue, 27 Mar 2007 21:06:08 +0000",
                        v2::canonicalAmzHeaders({{"User-Agent", "curl/7.15.5"},
                                                 {"x-amz-acl", "public-read"},
                                                 {"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"},
                                                 {"X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"},
                                                 {"X-Amz-Meta-FileChecksum", "0x02661779"},
                                                 {"X-Amz-Meta-ChecksumAlgorithm", "crc32"}}),
                        "/static.johnsmith.net/db-backup.dat.gz"),
       "ilyl83RwaSoYIEdixDQcA4OnAnc="},
      {"list all buckets", v2::stringToSign("GET", "", "", "Wed, 28 Mar 2007 01:29:59 +0000", "", "/"),
       "qGdzdERIC03wnaRNKh6OqZehG9s="},
      {"unicode keys (path as sent)",
       v2::stringToSign("GET", "", "", "Wed, 28 Mar 2007 01:49:49 +0000", "",
                        v2::canonicalResource("/dictionary/fran%C3%A7ais/pr%c3%a9f%c3%a8re", {})),
       "DNEZGsoieTZ92F3bUfSPQcbGmlM="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v2::signature(kS3Docs.secretAccessKey, c.stringToSign), c.signature);
  }
  EXPECT_EQ(v2::canonicalAmzHeaders({{"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"},
                                     {"Content-Type", "x"},
                                     {"x-amz-acl", " public-read "},
                                     {"X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"}}),
            "x-amz-acl:public-read\nx-amz-meta-reviewedby:joe@johnsmith.net,jane@johnsmith.net\n");
}

TEST(S3V2Test, CanonicalResourceKeepsOnlySignedSubResourcesSortedAndDecoded) {
  struct Case {
    const char* name;
    KeyValues query;
    std::string resource;
  } cases[] = {
      {"none", {}, "/b/k"},
      {"uploads without value", {{"uploads", ""}}, "/b/k?uploads"},
      {"part upload", {{"uploadId", "abc"}, {"partNumber", "2"}}, "/b/k?partNumber=2&uploadId=abc"},
      {"disposition value as is",
       {{"response-content-disposition", "attachment; filename=\"a b.txt\""}},
       "/b/k?response-content-disposition=attachment; filename=\"a b.txt\""},
      {"others dropped", {{"max-parts", "1000"}, {"part-number-marker", "3"}, {"uploadId", "u"}}, "/b/k?uploadId=u"},
      {"token and auth parameters dropped",
       {{"x-amz-security-token", "t"}, {"AWSAccessKeyId", "a"}, {"Expires", "1"}, {"Signature", "s"}},
       "/b/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v2::canonicalResource("/b/k", c.query), c.resource);
  }
}

TEST(S3V2Test, HeaderSigningUsesAmzDateAndLeavesTheDateLineEmpty) {
  SignedRequest r{"PUT",
                  "/johnsmith/photos/puppy 1.jpg",
                  {{"partNumber", "1"}, {"uploadId", "x"}},
                  {{"Host", "s3.example"}, {"Content-Type", "image/jpeg"}},
                  ""};
  Credentials withToken = kS3Docs;
  withToken.sessionToken = "tok";
  v2::signHeaders(r, withToken, at(1175023002));  // Tue, 27 Mar 2007 19:16:42 GMT
  EXPECT_EQ(headerValue(r.headers, "x-amz-date"), "Tue, 27 Mar 2007 19:16:42 GMT");
  EXPECT_EQ(headerValue(r.headers, "x-amz-security-token"), "tok");
  const std::string expected =
      "PUT\n\nimage/jpeg\n\nx-amz-date:Tue, 27 Mar 2007 19:16:42 GMT\nx-amz-security-token:tok\n"
      "/johnsmith/photos/puppy%201.jpg?partNumber=1&uploadId=x";
  EXPECT_EQ(headerValue(r.headers, "Authorization"),
            "AWS AKIAIOSFODNN7EXAMPLE:" + v2::signature(kS3Docs.secretAccessKey, expected));
}

TEST(S3V2Test, PresignedQueryMatchesTheDocumentationExample) {
  SignedRequest r{"GET", "/johnsmith/photos/puppy.jpg", {}, {{"Host", "s3.amazonaws.com"}}, ""};
  auto q = v2::presignQuery(r, kS3Docs, at(1175139620 - 3600), 3600);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1175139620&Signature=NpgCjnDzrM%2BWFzoENXmpNDUsSn8%3D");
}

TEST(S3V2Test, PresignedQuerySignsTheDispositionButNeverTheToken) {
  SignedRequest r{"GET",
                  "/bucket/a b.txt",
                  {{"response-content-disposition", "attachment; filename=\"a.txt\""}},
                  {{"Host", "127.0.0.1"}},
                  ""};
  Credentials key{"test:tester", "testing", ""};
  auto q = v2::presignQuery(r, key, at(1000), 60);
  ASSERT_TRUE(q);
  const std::string sts =
      "GET\n\n\n1060\n/bucket/a%20b.txt?response-content-disposition=attachment; filename=\"a.txt\"";
  EXPECT_EQ(*q,
            "response-content-disposition=attachment%3B%20filename%3D%22a.txt%22&AWSAccessKeyId=test%3Atester&"
            "Expires=1060&Signature=" +
                uriEncode(v2::signature("testing", sts)));

  key.sessionToken = "tok";
  auto withToken = v2::presignQuery(r, key, at(1000), 60);
  ASSERT_TRUE(withToken);
  EXPECT_EQ(*withToken,
            "response-content-disposition=attachment%3B%20filename%3D%22a.txt%22&AWSAccessKeyId=test%3A"
            "tester&Expires=1060&x-amz-security-token=tok&Signature=" +
                uriEncode(v2::signature("testing", sts)));
}

}  // namespace
}  // namespace stowly::storage::s3
