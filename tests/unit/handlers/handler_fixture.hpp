// The share and chunk handlers in process: a fresh database and data root,
// a manual clock in the Shanghai zone, and the routes on a local server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "handlers/chunk_handler.hpp"
#include "handlers/common.hpp"
#include "handlers/share_handler.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "models/models.hpp"
#include "support/app_fixture.hpp"
#include "support/http_client.hpp"
#include "support/reply.hpp"
#include "support/test_server.hpp"
#include "unit/db/temp_dir.hpp"
#include "utils/clock.hpp"

namespace stowly::handlers::testing {

using test::Reply;

inline test::Headers from(const std::string& ip, test::Headers extra = {}) {
  extra.emplace_back("X-Real-IP", ip);
  return extra;
}

class HandlerTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    open();
  }

  // Serves the route table; call after changing settings that the services
  // read when they are made.
  void start() { serve(); }

  // Every regular file under the data root.
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dataRoot(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path().string());
    return out;
  }

  // Sends n requests at once, each on a thread of its own released
  // together; how many got each status.
  static std::map<int, int> burst(int n, const std::function<Reply()>& send) {
    std::vector<int> statuses(static_cast<size_t>(n));
    std::latch ready(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        statuses[static_cast<size_t>(i)] = send().status();
      });
    for (auto& t : threads) t.join();
    std::map<int, int> counts;
    for (int s : statuses) ++counts[s];
    return counts;
  }

  Reply call(const std::string& method, const std::string& target, const test::Headers& headers = {},
             const std::string& body = {}) {
    Reply r;
    r.raw = test::request(server->port(), method, target, headers, body);
    auto ct = r.raw.header("Content-Type");
    if (ct && ct->find("application/json") != std::string::npos) {
      EXPECT_TRUE(json::parse(r.raw.body, r.body));
    }
    return r;
  }
  Reply postJson(const std::string& target, const std::string& body, test::Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", target, headers, body);
  }
  Reply postForm(const std::string& target, const std::vector<test::MultipartItem>& items, test::Headers headers = {}) {
    std::string ct;
    std::string body = test::multipartBody(items, &ct);
    headers.emplace_back("Content-Type", ct);
    return call("POST", target, headers, body);
  }
};

}  // namespace stowly::handlers::testing
