/*
 * Drives the site's page shell, public settings, robots text and theme assets through a real
 * router and server, and checks the path helpers directly. A theme file is looked for on disk
 * first and then in a built-in tree, which is either a map the test fills or the files compiled
 * into the program. Settings are changed through the same object the handler reads, so a change
 * shows in the next answer without a restart. The later tests cover what the real tree adds:
 * compressed copies, entity tags and cache lifetimes.
 */
#include "handlers/index_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
#include "models/models.hpp"
#include "store/sqlite_store.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "themes/embedded.hpp"
#include "utils/clock.hpp"

namespace stowly::handlers {
namespace {

namespace fs = std::filesystem;

// Holds one reference in double quotes and one in single quotes, because the rewrite of asset
// paths treats them differently.
constexpr const char* kShell =
    "<title>{{title}}</title><meta name=\"description\" content=\"{{description}}\">"
    "<meta name=\"keywords\" content=\"{{keywords}}\"><style>body{opacity:{{opacity}};"
    "background:url({{background}})}</style><script src=\"/assets/app.js\"></script>"
    "<link href='/assets/app.css'>";

class IndexHandlerTest : public ::testing::Test {
 protected:
  // Each object is built from the one before it: database, store, settings, then the handler and
  // its server. The schema is migrated before the settings are loaded through the same store.
  void SetUp() override {
    auto opened = db::Database::open(dir.path() + "/stowly.db");
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    store = std::make_unique<store::SqliteStore>(*db);
    ASSERT_TRUE(store->migrate().ok());
    settings = std::make_unique<config::AppSettings>(
        *store, [] { return std::string("hash"); }, clock);
    settings->LoadConfig();
    // The look-up reads the map at request time, so a test may fill builtin after SetUp. The views
    // it returns point into the map's strings; an entry must stay in place while an answer made
    // from it is being sent. The themes folder on disk does not exist until a test writes into it.
    start(IndexOptions{root() + "/themes", [this](std::string_view p) -> std::optional<std::string_view> {
                         auto it = builtin.find(std::string(p));
                         if (it == builtin.end()) return std::nullopt;
                         return std::string_view(it->second);
                       }});
  }

  // Routes as the service registers them, around a handler with these options.
  void start(IndexOptions options) {
    // The old server goes first, since its routes call the handler and router that are replaced
    // next. SetUp calls this once, and a test may call it again with other options; get() asks for
    // the port on each request and so follows the new server.
    server.reset();
    handler = std::make_unique<IndexHandler>(*settings, std::move(options));
    router = std::make_unique<http::Router>();
    auto site = router->group("");
    // The routes capture the fixture and reach the handler through its member, so they use
    // whatever handler is set when a request comes in.
    site.GET("/", [this](http::Request& q, http::Response& s) { handler->Index(q, s); });
    site.POST("/", [this](http::Request& q, http::Response& s) { handler->GetConfig(q, s); });
    site.GET("/robots.txt", [this](http::Request& q, http::Response& s) { handler->Robots(q, s); });
    site.GET("/assets/*filepath", [this](http::Request& q, http::Response& s) { handler->GetAsset(q, s); });
    server = std::make_unique<test::TestServer>(*router);
  }

  // A folder below the temporary directory; the test database lies beside it, outside this root.
  std::string root() const { return dir.path() + "/work"; }
  // Theme 2024 is the one in use while no test selects another, so files written here are served
  // without touching the settings.
  std::string assets() const { return root() + "/themes/2024/assets"; }
  // Changes one key and leaves those set earlier as they were, which the page test relies on when
  // it sets five in a row. A failed assertion in here is recorded but returns only from this
  // helper; the test itself runs on.
  void set(const std::string& key, json::Value v) {
    ASSERT_TRUE(settings->UpdateConfig(json::Object{{key, std::move(v)}}).ok());
  }
  test::HttpResponse get(const std::string& target, const test::Headers& headers = {}) {
    return test::request(server->port(), "GET", target, headers);
  }

  // Members are destroyed in reverse order: the server stops before the router and handler go, and
  // those before the settings, store and database. The temporary directory, declared first, is
  // removed last. Keep this order when adding members.
  test::TempDir dir;
  ManualClock clock{SysTime(std::chrono::seconds(1741312800))};
  std::unique_ptr<db::Database> db;
  std::unique_ptr<store::SqliteStore> store;
  std::unique_ptr<config::AppSettings> settings;
  std::map<std::string, std::string> builtin;  // the built-in tree as the handler sees it
  std::unique_ptr<IndexHandler> handler;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<test::TestServer> server;
};

TEST_F(IndexHandlerTest, PageShellGetsTheSiteTextsInOrder) {
  test::writeFile(root() + "/themes/2024/index.html", kShell);
  // A value inserted before the rewrite is rewritten too, one inserted after is not.
  set("name", "站点 {{keywords}} <b>\"/assets/x");
  set("description", "说明");
  set("keywords", "k1,k2");
  set("opacity", 0.5);
  set("background", "\"/assets/bg.png");

  auto res = get("/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  // The title shows the order of the steps. The {{keywords}} inside the site name becomes k1,k2,
  // so keywords go in after the title; its "/assets/x loses the slash, so the rewrite comes later
  // still. The background keeps its slash because it is filled in after the rewrite. Only the
  // double-quoted form is rewritten: href='/assets/app.css' stays as it was.
  EXPECT_EQ(res.body,
            "<title>站点 k1,k2 <b>\"assets/x</title><meta name=\"description\" content=\"说明\">"
            "<meta name=\"keywords\" content=\"k1,k2\"><style>body{opacity:0.5;"
            "background:url(\"/assets/bg.png)}</style><script src=\"assets/app.js\"></script>"
            "<link href='/assets/app.css'>");
}

TEST_F(IndexHandlerTest, PageShellFallsBackToTheBuiltInTheme) {
  // Keys of the built-in tree start with the bare folder name, without the "themes/" that the
  // themesSelect setting carries.
  builtin["2024/index.html"] = "<h1>{{title}}</h1>";
  auto res = get("/");
  EXPECT_EQ(res.status, 200);
  // No name has been set, so the title is the default site name.
  EXPECT_EQ(res.body, "<h1>请自己起一个网站名</h1>");

  // The copy on disk wins over the built-in one.
  test::writeFile(root() + "/themes/2024/index.html", "<h2>{{title}}</h2>");
  // The same running server picks up the new file, so the disk is consulted on each request for
  // the page.
  EXPECT_EQ(get("/").body, "<h2>请自己起一个网站名</h2>");

  set("themesSelect", "themes/none");
  // This theme exists neither on disk nor in the map. The error goes out as plain text and without
  // the page's Cache-Control header.
  res = get("/");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "页面加载失败");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(res.header("Cache-Control"));
}

TEST_F(IndexHandlerTest, PageShellFromTheRealBuiltInTree) {
  // With an empty look-up function the handler falls back to the files compiled into the program.
  start(IndexOptions{root() + "/themes", {}});
  auto res = get("/");
  // The client build may not have filled the built-in 2024 theme yet.
  if (auto shell = themes::readEmbedded("2024/index.html")) {
    EXPECT_EQ(res.status, 200);
    // The expected page comes from renderPage itself, so this checks which shell is chosen and
    // that it is rendered with the current settings. The replacement rules are pinned by the test
    // with kShell.
    EXPECT_EQ(res.body, renderPage(std::string(*shell), *settings));
  } else {
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "页面加载失败");
  }
}

TEST_F(IndexHandlerTest, PublicSettingsWithTheDefaults) {
  auto res = test::request(server->port(), "POST", "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  // Comparing the whole body fixes the sorted order of the keys and proves that no other key is
  // published, the code form among them. The default uploadSize is 10 * 1024 * 1024 = 10485760
  // bytes.
  EXPECT_EQ(res.body,
            "{\"code\":200,\"detail\":{\"description\":\"开箱即用的文件快传系统\",\"enableChunk\":0,"
            "\"expireStyle\":[\"day\",\"hour\",\"minute\",\"forever\",\"count\"],\"explain\":\"请填写提示内容\","
            "\"max_save_seconds\":0,\"name\":\"请自己起一个网站名\",\"notify_content\":\"请填写欢迎语\","
            "\"notify_title\":\"通知\",\"openUpload\":1,\"show_admin_address\":0,\"uploadSize\":10485760},"
            "\"message\":\"ok\"}");
}

TEST_F(IndexHandlerTest, PublicSettingsAfterAnAdministratorChange) {
  // Values written back as JSON numbers are floating point; they still go out as integers.
  set("expireStyle", "day");
  set("uploadSize", 2048.0);
  set("showAdminAddr", 1.0);
  set("max_save_seconds", 3600.0);
  auto res = test::request(server->port(), "POST", "/");
  // A plain string where a list belongs goes out as an empty list, so a client can rely on the
  // type.
  EXPECT_NE(res.body.find("\"expireStyle\":[]"), std::string::npos) << res.body;
  // The brace right after 2048 rules out a trailing ".0"; uploadSize is the last key. The commas
  // in the next two checks do the same for theirs.
  EXPECT_NE(res.body.find("\"uploadSize\":2048}"), std::string::npos) << res.body;
  // Stored as showAdminAddr but published under another name.
  EXPECT_NE(res.body.find("\"show_admin_address\":1,"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"max_save_seconds\":3600,"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("admin_token"), std::string::npos);
}

TEST_F(IndexHandlerTest, PublicSettingsNameTheCodeFormOnlyWhenItIsNotTheUsualOne) {
  struct Case {
    const char* name;
    double length;
    const char* alphabet;
    const char* expected;  // none: neither key
  };
  // The expected text begins at the opening brace, so both keys come first, before the
  // description. Five characters of alnum still name both, although only the alphabet differs from
  // the usual form. The last row has to stay last: it shows the keys disappearing again once the
  // settings return to five digits.
  const Case cases[] = {
      {"longer digits", 8, "digits", "{\"codeAlphabet\":\"digits\",\"codeLength\":8,\"description\""},
      {"five of A-Z0-9", 5, "alnum", "{\"codeAlphabet\":\"alnum\",\"codeLength\":5,\"description\""},
      {"back to five digits", 5, "digits", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("codeLength", c.length);
    set("codeAlphabet", c.alphabet);
    auto res = test::request(server->port(), "POST", "/");
    if (c.expected) {
      EXPECT_NE(res.body.find(c.expected), std::string::npos) << res.body;
    } else {
      EXPECT_EQ(res.body.find("codeLength"), std::string::npos) << res.body;
      EXPECT_EQ(res.body.find("codeAlphabet"), std::string::npos) << res.body;
    }
  }
}

TEST_F(IndexHandlerTest, RobotsText) {
  auto res = get("/robots.txt");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  // The default text ends without a newline, and the body is compared exactly.
  EXPECT_EQ(res.body, "User-agent: *\nDisallow: /");

  set("robotsText", "User-agent: *\nAllow: /");
  // The setting replaces the whole text.
  EXPECT_EQ(get("/robots.txt").body, "User-agent: *\nAllow: /");
}

TEST(IndexHelpers, DotDotSegments) {
  struct Row {
    const char* path;
    bool want;
  };
  // Only a segment that is exactly ".." counts, with either slash as separator and also at the
  // very end. Two dots inside a longer name, as in "/a..b/c", or three dots alone pass, and so
  // does a single dot.
  const Row rows[] = {
      {"/../../data/stowly.db", true},
      {"/a/..", true},
      {"/a\\..\\b", true},
      {"..", true},
      {"/...", false},
      {"/a..b/c", false},
      {"/.hidden", false},
      {"/a/./b", false},
  };
  for (const auto& r : rows) EXPECT_EQ(hasDotDotSegment(r.path), r.want) << r.path;
}

TEST(IndexHelpers, BuiltInContentTypeByExactExtension) {
  struct Row {
    const char* path;
    const char* want;
  };
  // The extension is compared by case, so LOGO.PNG gets the default type while logo.png is an
  // image. A dot in a folder name is no extension: 2024/assets.v2/README is typed like any file
  // without one, with either slash before the name. Unlisted extensions such as .json also get the
  // default.
  const Row rows[] = {
      {"2024/assets/index-1.js", "application/javascript"},
      {"2024/assets/a.css", "text/css"},
      {"2024/assets/logo.png", "image/png"},
      {"2024/assets/LOGO.PNG", "application/octet-stream"},
      {"2024/assets/p.jpg", "image/jpeg"},
      {"2024/assets/p.jpeg", "image/jpeg"},
      {"2024/assets/a.gif", "image/gif"},
      {"2024/assets/i.svg", "image/svg+xml"},
      {"2024/assets/f.woff", "font/woff"},
      {"2024/assets/f.woff2", "font/woff2"},
      {"2024/assets/f.ttf", "font/ttf"},
      {"2024/assets/p.html", "text/html"},
      {"2024/assets/data.json", "application/octet-stream"},
      {"2024/assets/README", "application/octet-stream"},
      {"2024/assets.v2/README", "application/octet-stream"},
      {"2024/assets.v2\\README", "application/octet-stream"},
  };
  for (const auto& r : rows) EXPECT_EQ(builtinContentType(r.path), r.want) << r.path;

  // Only a leading "themes/" is cut off. "mythemes/2024" contains that text but does not start
  // with it, so it stays whole.
  EXPECT_EQ(builtinThemeFolder("themes/2024"), "2024");
  EXPECT_EQ(builtinThemeFolder("2023"), "2023");
  EXPECT_EQ(builtinThemeFolder("mythemes/2024"), "mythemes/2024");
}

TEST_F(IndexHandlerTest, AssetPathsWithDotDotAreRefused) {
  // The file really exists where the first target points: three steps up from themes/2024/assets
  // is the root, and data/stowly.db lies below it. A 400 therefore means the path was refused,
  // where a missing file would give 404.
  test::writeFile(root() + "/data/stowly.db", "secret");
  // %5C is an encoded backslash, so the second target is caught only if the check sees the decoded
  // path.
  for (const char* target : {"/assets/../../../data/stowly.db", "/assets/x%5C..%5C..%5Cdata", "/assets/.."}) {
    auto res = get(target);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, "invalid URL path\n") << target;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << target;
  }
}

TEST_F(IndexHandlerTest, AssetFromDiskFirstThenBuiltIn) {
  // The same name gets different contents on disk and in the map, so the body tells which copy was
  // served.
  test::writeFile(assets() + "/logo.png", "disk-png");
  builtin["2024/assets/logo.png"] = "builtin-png";
  builtin["2024/assets/app.js"] = "console.log(1)";
  builtin["2024/assets/LOGO.PNG"] = "upper";

  auto disk = get("/assets/logo.png");
  EXPECT_EQ(disk.status, 200);
  EXPECT_EQ(disk.body, "disk-png");
  EXPECT_EQ(disk.header("Content-Type"), "image/png");
  EXPECT_TRUE(disk.header("Last-Modified"));
  EXPECT_EQ(disk.header("Accept-Ranges"), "bytes");

  // Once the disk copy is gone the same address is answered from the map, with no restart in
  // between.
  fs::remove(assets() + "/logo.png");
  struct Row {
    const char* target;
    const char* body;
    const char* type;
  };
  // The built-in type goes by the exact extension, so the upper-case name is served with the
  // default type.
  const Row rows[] = {
      {"/assets/logo.png", "builtin-png", "image/png"},
      {"/assets/app.js", "console.log(1)", "application/javascript"},
      {"/assets/LOGO.PNG", "upper", "application/octet-stream"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    auto res = get(r.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, r.body);
    EXPECT_EQ(res.header("Content-Type"), r.type);
    EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.header("Cache-Control"), "no-cache");
    // The built-in copy is dated by the build and named by its content.
    const auto etag = res.header("ETag");
    // Stops here if there is no tag, because the next line dereferences it.
    ASSERT_TRUE(etag);
    EXPECT_EQ(get(r.target, {{"If-None-Match", *etag}}).status, 304);
    // Ranges include both ends, so 0-1 is the first two bytes, cut from the built-in copy just as
    // from a file.
    auto part = get(r.target, {{"Range", "bytes=0-1"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, std::string(r.body).substr(0, 2));
  }

  // Missing in both places: a bare 404 with neither body nor content type.
  auto missing = get("/assets/nothing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_FALSE(missing.header("Content-Type"));
}

TEST_F(IndexHandlerTest, AssetFromTheRealBuiltInTree) {
  start(IndexOptions{root() + "/themes", {}});
  // Whatever the client build put into the built-in theme is served as is.
  for (const auto& f : themes::embeddedFiles()) {
    std::string_view p = f.path;
    // "2024/assets/" is 12 characters long, so the same number selects the files and cuts the
    // prefix off for the request.
    if (p.substr(0, 12) != "2024/assets/") continue;
    auto res = get("/assets/" + std::string(p.substr(12)));
    EXPECT_EQ(res.status, 200) << p;
    // Built with an explicit size, because an image or font may contain zero bytes. The request
    // names no accepted encoding, so the stored bytes come back unchanged.
    EXPECT_EQ(res.body, std::string(f.data, f.size)) << p;
    EXPECT_EQ(res.header("Content-Type"), builtinContentType(p)) << p;
  }
  EXPECT_EQ(get("/assets/no-such-file.js").status, 404);
  // A single dot is not refused with 400 as ".." is; it simply names nothing.
  EXPECT_EQ(get("/assets/./y").status, 404);
}

TEST_F(IndexHandlerTest, DiskAssetsAnswerConditionalAndRangeRequests) {
  test::writeFile(assets() + "/digits.txt", "0123456789");
  // The first entry is the access time, the second the modification time. Setting 784111777
  // seconds makes Last-Modified come out as the fixed date expected below.
  struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (assets() + "/digits.txt").c_str(), times, 0), 0);

  auto full = get("/assets/digits.txt");
  EXPECT_EQ(full.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(full.header("Content-Length"), "10");

  // A date equal to the file's own counts as not modified.
  auto notModified = get("/assets/digits.txt", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");

  // Both ends are included: bytes 3 to 6 are "3456", four bytes out of ten.
  auto partial = get("/assets/digits.txt", {{"Range", "bytes=3-6"}});
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.body, "3456");
  EXPECT_EQ(partial.header("Content-Range"), "bytes 3-6/10");
  EXPECT_EQ(partial.header("Content-Length"), "4");

  auto unsatisfiable = get("/assets/digits.txt", {{"Range", "bytes=50-60"}});
  EXPECT_EQ(unsatisfiable.status, 416);
  EXPECT_EQ(unsatisfiable.header("Content-Range"), "bytes */10");
}

TEST_F(IndexHandlerTest, AssetFoldersRedirectListAndIndexRedirect) {
  // Without the folder on disk there is nothing to list.
  EXPECT_EQ(get("/assets/").status, 404);

  test::writeFile(assets() + "/app.js", "x");
  test::writeFile(assets() + "/fonts/a.ttf", "x");
  test::writeFile(assets() + "/index.html", "x");

  // The bare prefix is sent to an absolute path, while the folder below gets a relative one that
  // keeps its query.
  auto slash = get("/assets");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.header("Location"), "/assets/");

  auto folder = get("/assets/fonts?x=1");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("Location"), "fonts/?x=1");

  // The index file has no address of its own: asking for it by name leads to its folder, and the
  // folder serves it directly, so the redirect does not loop.
  auto index = get("/assets/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header("Location"), "./");

  auto served = get("/assets/");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "x") << "a folder with index.html serves it";

  // The listing appears only once the folder has no index.html. Folders in it end with a slash,
  // which spares the client the redirect tested above.
  fs::remove(assets() + "/index.html");
  auto listing = get("/assets/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(listing.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("<a href=\"fonts/\">fonts/</a>"), std::string::npos) << listing.body;
}

}  // namespace
}  // namespace stowly::handlers

namespace stowly::handlers {
namespace {

// The entry script of the built-in client, which keeps both compressed
// copies beside it.
const themes::EmbeddedFile* entryScript() {
  // Returns the first match, or null when the built-in tree holds no such script. Demanding that
  // the path ends in ".js" passes over the ".js.br" and ".js.gz" copies, which share the prefix.
  for (const auto& f : themes::embeddedFiles()) {
    std::string_view p = f.path;
    if (p.rfind("2024/assets/index-", 0) == 0 && p.size() > 3 && p.substr(p.size() - 3) == ".js") return &f;
  }
  return nullptr;
}

TEST_F(IndexHandlerTest, CompressedCopiesAreNegotiated) {
  start(IndexOptions{root() + "/themes", {}});
  const themes::EmbeddedFile* js = entryScript();
  // Unlike the page test above, this one fails when the client has not been built in.
  ASSERT_NE(js, nullptr);
  // Cuts "2024/assets" but keeps the slash behind it, so the rest can be appended to "/assets".
  const std::string path = std::string(js->path).substr(std::string_view("2024/assets").size());
  const std::string plain(js->data, js->size);
  // Both compressed copies have to be in the tree, as the results are dereferenced unchecked.
  const std::string br(*themes::readEmbedded(std::string(js->path) + ".br"));
  const std::string gz(*themes::readEmbedded(std::string(js->path) + ".gz"));
  struct Row {
    const char* name;
    test::Headers headers;
    int status;
    const char* encoding;  // "" for none
    std::string body;
  };
  // With equal weights br wins, even when gzip is listed first; a higher q turns that round, and
  // q=0 rules a coding out. "*" accepts anything and so gets br. A range is cut from the
  // compressed bytes: 0-9 is the first ten of the gzip copy.
  const std::vector<Row> rows = {
      {"gzip only", {{"Accept-Encoding", "gzip"}}, 200, "gzip", gz},
      {"br only", {{"Accept-Encoding", "br"}}, 200, "br", br},
      {"both, br first", {{"Accept-Encoding", "gzip, deflate, br"}}, 200, "br", br},
      {"both, gzip weighted higher", {{"Accept-Encoding", "br;q=0.5, gzip;q=0.8"}}, 200, "gzip", gz},
      {"br refused", {{"Accept-Encoding", "br;q=0, gzip"}}, 200, "gzip", gz},
      {"identity", {{"Accept-Encoding", "identity"}}, 200, "", plain},
      {"none", {}, 200, "", plain},
      {"any", {{"Accept-Encoding", "*"}}, 200, "br", br},
      {"range of the compressed copy",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}},
       206,
       "gzip",
       gz.substr(0, 10)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = get("/assets" + path, r.headers);
    EXPECT_EQ(res.status, r.status);
    // A missing header reads as "", which is how the rows write "no encoding".
    EXPECT_EQ(res.header("Content-Encoding").value_or(""), r.encoding);
    // Sent with the plain copy too, so that a cache does not hand one client's encoding to
    // another.
    EXPECT_EQ(res.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.header("Content-Length"), std::to_string(r.body.size()));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two binary bodies.
    EXPECT_TRUE(res.body == r.body);
    EXPECT_EQ(res.header("Cache-Control"), "public, max-age=31536000, immutable") << "named by its content";
    EXPECT_EQ(res.header("Content-Type"), "application/javascript");
  }
  // Each copy has a tag of its own, and revalidates to 304.
  auto a = get("/assets" + path, {{"Accept-Encoding", "br"}});
  auto b = get("/assets" + path, {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(a.header("ETag") && b.header("ETag"));
  // With one shared tag, a client holding the br copy could be told that the gzip copy is
  // unchanged.
  EXPECT_NE(*a.header("ETag"), *b.header("ETag"));
  // The header may list several tags; the first one here matches nothing and the second does.
  EXPECT_EQ(get("/assets" + path, {{"Accept-Encoding", "br"}, {"If-None-Match", "\"x\", " + *a.header("ETag")}}).status,
            304);
  // Images are never offered compressed.
  auto png = get("/assets/logo.png", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(png.status, 200);
  EXPECT_FALSE(png.header("Content-Encoding"));
  EXPECT_FALSE(png.header("Vary"));
  EXPECT_EQ(png.header("Cache-Control"), "no-cache");
}

TEST_F(IndexHandlerTest, StaleCompressedCopiesOnDiskAreNotServed) {
  start(IndexOptions{root() + "/themes", {}});
  test::writeFile(assets() + "/app.js", std::string(2000, 'a'));
  test::writeFile(assets() + "/app.js.gz", "old gzip");
  // Dates the gzip copy far before the script that was just written. A copy older than its source
  // is passed over.
  struct timespec older[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (assets() + "/app.js.gz").c_str(), older, 0), 0);
  auto res = get("/assets/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.header("Content-Encoding")) << "an operator changed the file after its copy was made";
  EXPECT_EQ(res.body, std::string(2000, 'a'));
}

TEST_F(IndexHandlerTest, ThePageRevalidatesByItsTag) {
  start(IndexOptions{root() + "/themes", {}});
  auto page = get("/");
  // Needs the page shell in the built-in tree, as none is written to disk here.
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  ASSERT_TRUE(page.header("ETag"));
  EXPECT_EQ(get("/", {{"If-None-Match", *page.header("ETag")}}).status, 304);
  set("name", "another name");
  // The tag follows the rendered page: the shell is the same, but the new name changes the text,
  // so the old tag no longer matches.
  EXPECT_EQ(get("/", {{"If-None-Match", *page.header("ETag")}}).status, 200) << "the settings are in the page";
}

}  // namespace
}  // namespace stowly::handlers
