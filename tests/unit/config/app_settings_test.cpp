/*
 * Checks how settings are loaded from, read from and written back to the keyvalue table of a real
 * SQLite database. A test usually puts a "settings" row in place, builds an AppSettings through
 * load(), which stands for one program start, and then compares what the getters return with what
 * the table holds. Loading again over the same database stands for a restart. The fixture's manual
 * clock and its count of password requests show whether a start wrote or asked for something
 * again.
 */
#include "config/app_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "models/models.hpp"
#include "store/sqlite_store.hpp"
#include "unit/db/temp_dir.hpp"
#include "utils/password.hpp"

namespace stowly::config {
namespace {

using namespace std::chrono;

// Hashed once, on the first call, and shared from then on. Rows built with it already hold a valid
// hash, so loading them neither asks for a password nor replaces the stored one.
const std::string& knownHash() {
  static const std::string h = utils::HashPassword("stored password", 1000);
  return h;
}

class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(dir.file("stowly.db"));
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    store = std::make_unique<store::SqliteStore>(*db);
    // The database file is new, so the keyvalue table that putRow and row use is there only after
    // this.
    ASSERT_TRUE(store->migrate().ok());
  }

  // Each call makes a new AppSettings over the same store, as a restart would. The password
  // callback captures this, so the result must not outlive the fixture.
  std::unique_ptr<AppSettings> load() {
    auto s = std::make_unique<AppSettings>(
        *store,
        [this] {
          // Adds up over all loads of a test, so a loop that expects one request per case has to
          // reset it first.
          ++passwordAsked;
          return utils::HashPassword("first start", 1000);
        },
        clock);
    s->LoadConfig();
    return s;
  }

  // Deletes before inserting, so a key has one row even when an earlier case or load() stored one.
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void putRow(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db->exec("DELETE FROM keyvalue WHERE `key` = ?", {key}).ok());
    models::KeyValue kv;
    kv.Key = key;
    kv.Value = value;
    ASSERT_TRUE(models::insert(*db, kv, clock).ok());
  }

  std::optional<std::string> row(const std::string& key) {
    auto rows = db->query("SELECT value FROM keyvalue WHERE `key` = ?", {key});
    // A failed query and a missing row look the same to the caller.
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return rows->at(0).getText(0);
  }

  json::Object rowObject() {
    json::Value v;
    auto text = row("settings");
    EXPECT_TRUE(text && json::parse(*text, v) && v.isObject()) << text.value_or("(none)");
    // A missing or malformed row is reported above as a failure, and the empty object lets the
    // caller go on without reading a value of the wrong type.
    return v.isObject() ? v.asObject() : json::Object{};
  }

  // A stored row holding a valid password hash and one more member.
  std::unique_ptr<AppSettings> loadWith(const std::string& key, const std::string& jsonValue) {
    // The value is spliced in as raw JSON, so a text has to bring its own quotes: "opacity" with 1
    // gives {"admin_token":"<hash>","opacity":1}, while a name is passed as R"("x")".
    putRow("settings", R"({"admin_token":")" + knownHash() + R"(",")" + key + R"(":)" + jsonValue + "}");
    return load();
  }

  // Members are destroyed in reverse order: the store goes before the database it refers to, and
  // the folder with the file goes last.
  testing::TempDir dir;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<store::SqliteStore> store;
  ManualClock clock{SysTime(milliseconds(1714527000123))};
  int passwordAsked = 0;
};

TEST_F(AppSettingsTest, FirstStartStoresAllDefaultsWithThePasswordHash) {
  auto s = load();
  EXPECT_EQ(passwordAsked, 1);
  EXPECT_FALSE(s->hadStoredSettings());

  json::Object stored = rowObject();
  // The 44 of the original table and the 8 abuse limits.
  EXPECT_EQ(stored.size(), 52u);
  // The row is exactly the serialized form of what is in force, defaults included.
  EXPECT_EQ(*row("settings"), json::write(json::Value(s->GetAllConfig())));
  ASSERT_TRUE(stored["admin_token"].isString());
  EXPECT_TRUE(utils::VerifyPassword("first start", stored["admin_token"].asString()));
  EXPECT_EQ(stored["name"], json::Value("请自己起一个网站名"));
  EXPECT_EQ(stored["keywords"], json::Value("Stowly, 口令传送箱, 匿名口令分享文本, 文件"));
  EXPECT_EQ(stored["robotsText"], json::Value("User-agent: *\nDisallow: /"));
  EXPECT_EQ(stored["uploadSize"], json::Value(10485760.0));  // read back from JSON
  EXPECT_EQ(stored["opacity"], json::Value(0.9));
  EXPECT_EQ(stored["expireStyle"], json::Value(json::Array{"day", "hour", "minute", "forever", "count"}));
  EXPECT_EQ(stored["themesChoices"],
            json::Value(json::Array{
                json::Object{{"author", "Vey"}, {"key", "themes/2024"}, {"name", "2024"}, {"version", "1.0"}}}));
  // Keys are written in byte order.
  EXPECT_EQ(row("settings")->rfind(R"({"admin_token":)", 0), 0u);
  // The start time has a row of its own, as the clock's milliseconds since the epoch.
  EXPECT_EQ(row("sys_start"), "1714527000123");

  EXPECT_EQ(s->GetString("admin_token"), stored["admin_token"].asString());
  EXPECT_EQ(s->GetInt("uploadSize"), 10485760);
  EXPECT_EQ(s->GetString("opacity"), "0.9");
  EXPECT_TRUE(s->GetBool("openUpload"));
  EXPECT_EQ(s->GetStringSlice("expireStyle"), (std::vector<std::string>{"day", "hour", "minute", "forever", "count"}));
}

TEST_F(AppSettingsTest, SecondStartKeepsRowAndStartTime) {
  auto first = load();
  std::string settingsRow = *row("settings");
  // If the second start wrote the time again, it would be 1714537800123, three hours or 10800000
  // ms later.
  clock.advance(hours(3));
  auto second = load();
  // Still one in total: the second start found the stored hash and did not ask.
  EXPECT_EQ(passwordAsked, 1);
  EXPECT_TRUE(second->hadStoredSettings());
  EXPECT_EQ(row("sys_start"), "1714527000123");
  EXPECT_EQ(row("settings"), settingsRow);
  EXPECT_EQ(second->GetString("admin_token"), first->GetString("admin_token"));
  // Numbers came back from JSON as doubles; integers still read as integers.
  EXPECT_EQ(second->GetInt("uploadSize"), 10485760);
  EXPECT_EQ(second->GetString("uploadSize"), "1.048576e+07");
}

TEST_F(AppSettingsTest, PasswordSurvivesAnUpdateMadeInTheFirstRun) {
  auto first = load();
  std::string hash = first->GetString("admin_token");
  // The update writes the settings row anew. If it left out the hash made in this run, the second
  // start would have to ask for a password again.
  ASSERT_TRUE(first->UpdateConfig({{"name", "站点"}}).ok());
  auto second = load();
  EXPECT_EQ(passwordAsked, 1);
  EXPECT_EQ(second->GetString("admin_token"), hash);
  EXPECT_EQ(second->GetString("name"), "站点");
}

TEST_F(AppSettingsTest, GetStringCoercions) {
  struct Case {
    const char* name;
    const char* key;
    const char* stored;
    const char* want;
  };
  // Numbers loaded from JSON are doubles, and their text turns to exponent form when large or very
  // small: 999999 stays plain, 10485760 becomes 1.048576e+07. A null gives empty text, a list its
  // JSON, and a stored key without a default is still readable.
  const Case cases[] = {
      {"large float in exponent form", "uploadSize", "10485760", "1.048576e+07"},
      {"small float in exponent form", "opacity", "0.00001", "1e-05"},
      {"fraction", "opacity", "0.9", "0.9"},
      {"whole float", "opacity", "1", "1"},
      {"below a million stays plain", "uploadSize", "999999", "999999"},
      {"text", "name", R"("站点")", "站点"},
      {"boolean", "name", "true", "true"},
      {"null", "name", "null", ""},
      {"list", "name", R"(["a",1])", R"(["a",1])"},
      {"unknown stored key", "extra", R"("x")", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadWith(c.key, c.stored)->GetString(c.key), c.want);
  }
}

TEST_F(AppSettingsTest, GetIntCoercions) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    const char* stored;
    std::int64_t want;
  };
  // A double is cut toward zero and held to the 64-bit range. Text counts only when all of it is a
  // signed whole number, so "20MB" and "1.5" give 0, yet one with too many digits goes to the
  // nearer limit instead of 0. Other types give 0.
  const Case cases[] = {
      {"float", "10485760", 10485760},
      {"fraction truncates", "2.9", 2},
      {"negative fraction truncates toward zero", "-2.9", -2},
      {"float beyond range", "1e30", kMax},
      {"negative float beyond range", "-1e30", kMin},
      {"text with unit", R"("20MB")", 0},
      {"decimal text", R"("20971520")", 20971520},
      {"signed text", R"("-15")", -15},
      {"plus sign", R"("+7")", 7},
      {"empty text", R"("")", 0},
      {"spaces", R"(" 5")", 0},
      {"fraction text", R"("1.5")", 0},
      {"text beyond range", R"("99999999999999999999")", kMax},
      {"negative text beyond range", R"("-99999999999999999999")", kMin},
      {"lowest value", R"("-9223372036854775808")", kMin},
      {"null", "null", 0},
      {"boolean", "true", 0},
      {"list", "[1]", 0},
      {"object", R"({"a":1})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = loadWith("uploadSize", c.stored);
    EXPECT_EQ(s->GetInt("uploadSize"), c.want);
    EXPECT_EQ(s->GetInt64("uploadSize"), c.want);
  }
  // Called directly, because a value loaded from JSON arrives as a double and would not reach the
  // integer cases. The largest unsigned value does not fit a signed 64-bit integer and is held to
  // its maximum.
  EXPECT_EQ(valueToInt(json::Value(std::int64_t{-42})), -42);
  EXPECT_EQ(valueToInt(json::Value(std::uint64_t{18446744073709551615ULL})), kMax);
  EXPECT_EQ(valueToString(json::Value(std::int64_t{-42})), "-42");
}

TEST_F(AppSettingsTest, GetBoolIsTrueOnlyForOne) {
  struct Case {
    const char* name;
    const char* stored;
    bool want;
  };
  // Only 1, as a number or as text, switches a setting on. A stored JSON true therefore reads as
  // false.
  const Case cases[] = {
      {"one", "1", true},         {"one as text", R"("1")", true}, {"two", "2", false},
      {"yes", R"("yes")", false}, {"true", "true", false},         {"zero", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadWith("openUpload", c.stored)->GetBool("openUpload"), c.want);
  }
}

TEST_F(AppSettingsTest, GetStringSliceCoercions) {
  struct Case {
    const char* name;
    const char* stored;
    std::vector<std::string> want;
  };
  // Each element is turned into text as GetString does it, and a null becomes an empty text that
  // keeps its place, so five elements stay five. Anything but a list gives an empty list, not a
  // list of one.
  const Case cases[] = {
      {"list of texts", R"(["day","count"])", {"day", "count"}},
      {"mixed list", R"(["day",1,0.5,true,null])", {"day", "1", "0.5", "true", ""}},
      {"text instead of list", R"("day")", {}},
      {"null", "null", {}},
      {"object", R"({"a":"b"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadWith("expireStyle", c.stored)->GetStringSlice("expireStyle"), c.want);
  }
}

TEST_F(AppSettingsTest, StoredNullDoesNotFallBackToTheDefault) {
  // A stored null hides the default for name, whereas description, absent from the row, still
  // falls back to its default. A key found in neither place gives the empty value of the type
  // asked for.
  auto s = loadWith("name", "null");
  EXPECT_EQ(s->GetString("name"), "");
  EXPECT_EQ(s->GetString("description"), "开箱即用的文件快传系统");
  EXPECT_EQ(s->GetString("no_such_key"), "");
  EXPECT_EQ(s->GetInt("no_such_key"), 0);
  EXPECT_TRUE(s->GetStringSlice("no_such_key").empty());
}

TEST_F(AppSettingsTest, UpdateStoresKnownKeysOnly) {
  auto s = loadWith("description", R"("kept")");
  ASSERT_TRUE(s->UpdateConfig({{"name", "新名字"}, {"foo", "bar"}, {"uploadSize", std::int64_t{2048}}}).ok());
  EXPECT_EQ(s->GetString("name"), "新名字");
  EXPECT_EQ(s->GetInt("uploadSize"), 2048);
  EXPECT_EQ(s->GetString("foo"), "");
  json::Object stored = rowObject();
  EXPECT_EQ(stored.count("foo"), 0u);
  EXPECT_EQ(stored["name"], json::Value("新名字"));
  EXPECT_EQ(stored["description"], json::Value("kept"));
  EXPECT_EQ(stored["admin_token"], json::Value(knownHash()));
  // The four are admin_token, description, name and uploadSize. An update merges into what was
  // stored and does not write the defaults out; GetAllConfig fills those in and so still has 52.
  EXPECT_EQ(stored.size(), 4u);
  auto all = s->GetAllConfig();
  EXPECT_EQ(all.size(), 52u);
  EXPECT_EQ(all["name"], json::Value("新名字"));
  // A later start reads the same.
  auto again = load();
  EXPECT_EQ(again->GetString("name"), "新名字");
}

TEST_F(AppSettingsTest, UpdateInsertsTheRowWhenItIsGone) {
  auto s = load();
  // Removes the row behind the loaded object's back. An update that only changed an existing row
  // would then store nothing.
  ASSERT_TRUE(db->exec("DELETE FROM keyvalue WHERE `key` = 'settings'").ok());
  ASSERT_TRUE(s->UpdateConfig({{"name", "x"}}).ok());
  EXPECT_EQ(rowObject()["name"], json::Value("x"));
}

TEST_F(AppSettingsTest, MalformedRowLeavesDefaultsAndIsNotRewritten) {
  // The first two are valid JSON but not objects, the third does not parse; all must be treated
  // alike.
  for (const char* text : {"[1,2]", "\"text\"", "{broken"}) {
    SCOPED_TRACE(text);
    putRow("settings", text);
    passwordAsked = 0;
    auto s = load();
    // The password made for this run stays in memory only, so the broken text is still there to be
    // repaired by hand.
    EXPECT_EQ(row("settings"), text);
    EXPECT_TRUE(s->hadStoredSettings());
    EXPECT_EQ(s->GetString("name"), "请自己起一个网站名");
    EXPECT_EQ(s->GetInt("uploadSize"), 10485760);
    // This run still has a password to work with.
    EXPECT_EQ(passwordAsked, 1);
    EXPECT_TRUE(utils::VerifyPassword("first start", s->GetString("admin_token")));
  }
}

TEST_F(AppSettingsTest, ClearTextPasswordIsHashedAndWrittenBack) {
  putRow("settings", R"({"admin_token":"plain secret","name":"x"})");
  auto s = load();
  // A clear-text password is still a password: it is hashed as it is, without asking for a new
  // one.
  EXPECT_EQ(passwordAsked, 0);
  std::string stored = s->GetString("admin_token");
  EXPECT_TRUE(utils::IsPasswordHash(stored));
  EXPECT_TRUE(utils::VerifyPassword("plain secret", stored));
  json::Object row = rowObject();
  EXPECT_EQ(row["admin_token"], json::Value(stored));
  EXPECT_EQ(row["name"], json::Value("x"));
  // Only the password was replaced; no defaults were added to the row.
  EXPECT_EQ(row.size(), 2u);
}

TEST_F(AppSettingsTest, RowWithoutPasswordAsksForOne) {
  struct Case {
    const char* name;
    const char* text;
  };
  // A missing, an empty and a null password all count as none.
  const Case cases[] = {
      {"no admin_token", R"({"name":"x"})"},
      {"empty admin_token", R"({"admin_token":"","name":"x"})"},
      {"null admin_token", R"({"admin_token":null,"name":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putRow("settings", c.text);
    passwordAsked = 0;
    auto s = load();
    EXPECT_EQ(passwordAsked, 1);
    json::Object row = rowObject();
    ASSERT_TRUE(row["admin_token"].isString());
    // Unlike with a malformed row, the new hash is written back, next to the members already
    // there.
    EXPECT_TRUE(utils::VerifyPassword("first start", row["admin_token"].asString()));
    EXPECT_EQ(s->GetString("admin_token"), row["admin_token"].asString());
    EXPECT_EQ(row["name"], json::Value("x"));
  }
}

TEST_F(AppSettingsTest, EmptySettingsValueCountsAsFirstStart) {
  // The row exists but holds no text, so all 52 defaults are written, where a malformed text would
  // have been left alone.
  putRow("settings", "");
  auto s = load();
  EXPECT_EQ(passwordAsked, 1);
  EXPECT_EQ(rowObject().size(), 52u);
}

TEST_F(AppSettingsTest, ReadersNeverSeeHalfAnUpdate) {
  auto s = load();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // One call takes the whole snapshot. Two separate getter calls could fall on either side of
      // an update and differ without any fault.
      auto all = s->GetAllConfig();
      // Each update gives both keys the same value, so a difference means a mix of two updates.
      // The default name is let through because the two defaults differ before the first update.
      if (all["name"] != all["description"] && all["name"] != json::Value("请自己起一个网站名")) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::string v = std::to_string(i);
    (void)s->UpdateConfig({{"name", v}, {"description", v}});
  }
  // The reader loops until this is set, so it has to come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(s->GetString("name"), "199");
  EXPECT_EQ(rowObject()["description"], json::Value("199"));
}

}  // namespace
}  // namespace stowly::config
