// The command line of the real binary: help, version, refusals, and a data
// folder that holds everything the service writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

namespace stowly::test {
namespace {

namespace fs = std::filesystem;

// What a run left in its working directory, besides the two log files the
// test harness keeps there.
std::vector<std::string> leftIn(const std::string& dir) {
  std::vector<std::string> out;
  // Looks at the top level only; a folder the run created is reported by its own name.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "stdout.log" && name != "stderr.log") out.push_back(name);
  }
  return out;
}

TEST(CommandLineE2E, HelpListsEveryFlagAndVersionNamesTheRelease) {
  {
    TempDir dir;
    // The process prints its text and exits without ever listening, so the harness must not wait
    // for it to become ready; wait() gives the exit code.
    ServiceProcess help(dir.path(), {}, {.args = {"--help"}, .waitReady = false});
    ASSERT_EQ(help.wait(), 0);
    const std::string out = help.stdoutText();
    for (const char* flag :
         {"--listen ADDR:PORT", "--data DIR", "--themes DIR", "--secret-file FILE", "--header-timeout SECONDS",
          "--body-timeout SECONDS", "--keepalive-timeout SECONDS", "--send-timeout SECONDS", "--max-connections N",
          "--help", "--version", "[STOWLY_LISTEN]", "[STOWLY_DATA]"})
      EXPECT_NE(out.find(flag), std::string::npos) << flag << " in\n" << out;
    // Help that was asked for belongs on stdout, and it must not create a data folder or any other
    // file.
    EXPECT_EQ(help.stderrText(), "");
    EXPECT_TRUE(leftIn(dir.path()).empty());
  }
  TempDir dir;
  ServiceProcess version(dir.path(), {}, {.args = {"--version"}, .waitReady = false});
  ASSERT_EQ(version.wait(), 0);
  // STOWLY_VERSION is a string literal joined at compile time, so the binary must report the
  // version this test was built with.
  EXPECT_EQ(version.stdoutText(), "stowly " STOWLY_VERSION "\n");
  EXPECT_TRUE(leftIn(dir.path()).empty());
}

TEST(CommandLineE2E, RefusedCommandLinesExitTwoWithOneLineAndWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // A fragment that must occur somewhere in the error line, not the whole line.
    const char* reason;
  };
  // Each row but the --listen ones also names a free port, so that a run
  // which wrongly starts cannot take the default one.
  const Case cases[] = {
      {"unknown flag", {"--port", "80", "--listen", "127.0.0.1:0"}, {}, "unrecognised option '--port'"},
      {"stray word", {"serve", "--listen", "127.0.0.1:0"}, {}, "too many positional options"},
      {"a name for an address", {"--listen", "localhost:80"}, {}, "not an IP address"},
      {"port out of range", {"--listen", "127.0.0.1:65536"}, {}, "port is not a number"},
      {"zero timeout", {"--header-timeout", "0", "--listen", "127.0.0.1:0"}, {}, "--header-timeout: expected"},
      {"empty data folder", {"--data", "", "--listen", "127.0.0.1:0"}, {}, "--data: the folder name is empty"},
      {"bad value from the environment",
       {"--listen", "127.0.0.1:0"},
       {"STOWLY_MAX_CONNECTIONS=-1"},
       "--max-connections: expected"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so whatever is left in it was written by that row's run.
    TempDir dir;
    ServiceProcess run(dir.path(), c.env, {.args = c.args, .waitReady = false});
    EXPECT_EQ(run.wait(), 2) << c.name;
    const std::string err = run.stderrText();
    // rfind with position 0 can match at the very start only, which makes this a prefix test.
    EXPECT_EQ(err.rfind("stowly: ", 0), 0u) << c.name << ": " << err;
    // In the environment row the message names --max-connections although the value came from
    // STOWLY_MAX_CONNECTIONS: both feed the same option.
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
    // The first line break must also be the last character. With empty output both sides would be
    // npos and equal, but the prefix test above already fails then.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << c.name << ": one line, got " << err;
    EXPECT_EQ(run.stdoutText(), "") << c.name;
    EXPECT_EQ(leftIn(dir.path()), std::vector<std::string>{}) << c.name;
  }
}

TEST(CommandLineE2E, DataFolderHoldsTheDatabaseStoredFilesAndThemes) {
  // The working folder and the data folder are kept apart, so a file written to the wrong one
  // shows up in leftIn().
  TempDir work, elsewhere;
  // The test does not create this subfolder; the service has to.
  const std::string data = elsewhere.path() + "/stowly-data";
  // The test does not know the name under which the service stores the file, so it finds it again
  // by this content.
  const std::string bytes = "bytes of a stored file, found again under the data folder";
  {
    // No password given: the generated one goes to the data folder too.
    ServiceProcess svc(work.path(), {}, {.args = {"--listen", "127.0.0.1:0", "--data", data}});
    std::string contentType;
    const std::string form = multipartBody(
        {{"expire_value", "1", std::nullopt}, {"expire_style", "day", std::nullopt}, {"file", bytes, "kept.bin"}},
        &contentType);
    auto shared = request(svc.port(), "POST", "/share/file/", {{"Content-Type", contentType}}, form);
    ASSERT_EQ(shared.status, 200) << shared.body;
    // The service is stopped before the folders are examined, so nothing is still being written,
    // and the stop itself must end with code 0.
    EXPECT_EQ(svc.stop(), 0);
  }
  EXPECT_EQ(leftIn(work.path()), std::vector<std::string>{});
  for (const char* name : {"stowly.db", "secret.key", "admin_password.txt", "themes/2024/index.html"})
    EXPECT_TRUE(fs::is_regular_file(data + "/" + name)) << name;
  int copies = 0;
  // The size is compared first so that only files of the right length are read. Exactly one match
  // is wanted: none means the file went elsewhere, two that a temporary copy stayed behind.
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.is_regular_file() && e.file_size() == bytes.size() && readFile(e.path().string()) == bytes) ++copies;
  EXPECT_EQ(copies, 1) << "the stored file lies below " << data;
}

}  // namespace
}  // namespace stowly::test
