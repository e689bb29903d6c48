// File names are the one piece of a sender's input that reaches a header of
// the recipient's answer: whatever the name, no header can be added to the
// download, and every way of downloading names the file safely.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/share_chunk_e2e.hpp"
#include "utils/crypto.hpp"

namespace stowly::e2e {
namespace {

// A single upload whose part header is written by hand.
Reply uploadWithDisposition(const std::string& disposition, const std::string& ip) {
  // The disposition text goes into the part header unescaped, so callers must quote or
  // percent-encode it themselves. The content is the five letters "bytes", which
  // expectSafeDownload looks for.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; " + disposition + "\r\n\r\nbytes\r\n--B--\r\n";
  return call("POST", "/share/file/", from(ip, {{"Content-Type", "multipart/form-data; boundary=B"}}), body);
}

// Brings a name in through the JSON announcement instead of a part header. File size and chunk
// size are both 5, so a single chunk with index 0 completes the upload. Returns the share code.
std::string announceAndSend(const std::string& name, const std::string& ip) {
  Reply init =
      postJson("/chunk/upload/init/",
               json::write(json::Object{{"file_name", name},
                                        {"chunk_size", 5},
                                        {"file_size", 5},
                                        {"file_hash", utils::SHA256("h-" + std::to_string(name.size()) + ip)}}),
               from(ip));
  EXPECT_EQ(init.status(), 200) << init.raw.body;
  const std::string id = init.detailString("upload_id");
  std::string ct;
  const std::string body = test::multipartBody({{"chunk", "bytes", std::string("blob")}}, &ct);
  EXPECT_EQ(call("POST", "/chunk/upload/chunk/" + id + "/0", from(ip, {{"Content-Type", ct}}), body).status(), 200);
  Reply done = postJson("/chunk/upload/complete/" + id, R"({"expire_value":1,"expire_style":"day"})", from(ip));
  EXPECT_EQ(done.status(), 200) << done.raw.body;
  return done.detailString("code");
}

// No header but the ones the service sets, and a disposition that holds
// one quoted ASCII name and one encoded name.
void expectSafeDownload(const test::HttpResponse& r, const std::string& how) {
  // Labels each failure with the way of downloading. The ASSERTs below leave this function only,
  // so the caller still checks the remaining ways.
  SCOPED_TRACE(how);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "bytes");
  for (const auto& [k, v] : r.headers) {
    // Set-Cookie is the header that several of the test names try to smuggle in.
    EXPECT_NE(k, "Set-Cookie");
    // The length 3 is given explicitly, because the NUL would otherwise end the string and drop
    // out of the search.
    EXPECT_EQ(v.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << k;
  }
  const std::string d = r.header("Content-Disposition").value_or("");
  ASSERT_EQ(d.rfind("attachment; filename=\"", 0), 0u) << d;
  // The prefix checked above is 22 characters long, so the search starts at the first character of
  // the name. A quote left inside the name would be taken as the closing one, and the next check
  // would fail.
  const auto close = d.find('"', 22);
  ASSERT_NE(close, std::string::npos) << d;
  // This separator is 20 characters long, which is why the encoded name begins at close + 20.
  EXPECT_EQ(d.substr(close, 20), "\"; filename*=UTF-8''") << d;
  const std::string encoded = d.substr(close + 20);
  // A space, quote, semicolon or backslash here would show that the name was not percent-encoded.
  EXPECT_EQ(encoded.find_first_of(" \";\\"), std::string::npos) << d;
}

// One service with no settings overridden serves both tests; requests carry different client
// addresses to keep them apart.
class NamesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc = new Service(json::Object{}); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  static Service* svc;
};
Service* NamesE2E::svc = nullptr;

TEST_F(NamesE2E, NoNameCanSplitTheAnswer) {
  // share uploads under the case's name from the given address and returns the code, so both
  // upload routes go through the same checks.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& ip)> share;  // the code
  };
  auto single = [](const std::string& disposition) {
    // The text is captured by value: the parameter refers to a temporary that is gone by the time
    // the case runs.
    return [disposition](const std::string& ip) {
      Reply r = uploadWithDisposition(disposition, ip);
      EXPECT_EQ(r.status(), 200) << r.raw.body;
      return r.detailString("code");
    };
  };
  // In filename* the percent codes are decoded by the service: the first name becomes "a", CR, LF,
  // then "Set-Cookie: x=1.txt". The last case has real control characters in its JSON value.
  const std::vector<Case> cases = {
      {"CR LF in filename*", single("filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1.txt")},
      {"lone LF in filename*", single("filename*=UTF-8''a%0ASet-Cookie%3A%20x%3D1.txt")},
      {"NUL and controls in filename*", single("filename*=UTF-8''a%00b%07c%7F.txt")},
      {"quote and semicolon", single("filename*=UTF-8''d%22%3B_filename%3Devil.exe")},
      {"quote in plain filename", single("filename=\"a\\\";b.txt\"")},
      {"chunked announcement", [](const std::string& ip) { return announceAndSend("c\r\nSet-Cookie: z=3.bin", ip); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "10.20.0." + std::to_string(++n);
    const std::string code = c.share(ip);
    ASSERT_FALSE(code.empty());
    const auto rec = svc->share(code);
    ASSERT_TRUE(rec);
    // Looks at the stored record, before any download code has had a chance to clean the name. The
    // length 4 keeps the NUL and the DEL after it in the set.
    EXPECT_EQ((rec->Prefix + rec->Suffix).find_first_of(std::string("\r\n\0\x7f", 4)), std::string::npos)
        << "cleaned where it entered";

    // The download link, the raw pickup and the administrator's download.
    Reply picked = postJson("/share/select/", R"({"code":")" + code + R"("})", from(ip));
    ASSERT_EQ(picked.status(), 200);
    // For a file share the "text" field is the link to download from.
    expectSafeDownload(call("GET", picked.detailString("text"), from(ip)).raw, "download link");
    expectSafeDownload(call("GET", "/s/" + code, from(ip)).raw, "raw pickup");
    expectSafeDownload(call("GET", "/admin/file/download?id=" + std::to_string(rec->ID),
                            {{"Authorization", "Bearer " + svc->adminToken()}})
                           .raw,
                       "administrator");
  }
}

TEST_F(NamesE2E, AnAdministratorsRenameIsCleanedToo) {
  // The upload has a harmless name, so whatever is cleaned later came in through the rename.
  Reply shared = uploadWithDisposition("filename=\"plain.txt\"", "10.21.0.1");
  ASSERT_EQ(shared.status(), 200);
  const auto rec = svc->share(shared.detailString("code"));
  ASSERT_TRUE(rec);
  const test::Headers admin = {{"Authorization", "Bearer " + svc->adminToken()}, {"Content-Type", "application/json"}};
  Reply renamed =
      call("PATCH", "/admin/file/update", admin,
           json::write(json::Object{
               {"id", static_cast<std::int64_t>(rec->ID)}, {"prefix", "r\r\nSet-Cookie: y=2"}, {"suffix", ".t\nxt"}}));
  ASSERT_EQ(renamed.status(), 200) << renamed.raw.body;
  // The control characters are removed, not replaced: "r", CR, LF, "Set-Cookie" closes up to
  // "rSet-Cookie", and ".t", LF, "xt" becomes ".txt". The record is read again each time to see
  // what was stored.
  EXPECT_EQ(svc->share(rec->Code)->Prefix, "rSet-Cookie: y=2");
  EXPECT_EQ(svc->share(rec->Code)->Suffix, ".txt");
  expectSafeDownload(call("GET", "/admin/file/download?id=" + std::to_string(rec->ID), admin).raw, "administrator");
}

}  // namespace
}  // namespace stowly::e2e
