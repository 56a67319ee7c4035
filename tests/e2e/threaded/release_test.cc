// Hundreds of Response threads that end together (a burst's threads once
// they have waited two seconds for work): each gives its memory back, one
// at a time, so the server goes on answering and closes at once after them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

TEST(ManyThreads, ThreadsEndingTogetherLeaveTheServerServingAndQuickToClose) {
  constexpr int kClients = 300;
  ServerSetup setup;
  setup.store["Settings"] = limit_settings(1000, 1200, 60, 0);
  setup.filter_source =
      "parse arg , , sel\n"
      "if sel = 'burst' then 'WAIT SECONDS 1'\n"
      "return 'STRING done' sel\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(clients.back()->send("GET /burst HTTP/1.0\r\n\r\n")) << i;
  }
  int answered = 0;
  for (auto& c : clients) answered += page_text(c->read_all(20000)) == "done burst";
  EXPECT_EQ(answered, kClients);
  clients.clear();
  // The burst's threads end now, all but eight; the server answers meanwhile.
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(page_text(exchange(s.port(), "GET /now HTTP/1.0\r\n\r\n")), "done now") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(20000), 1);
  EXPECT_EQ(s.console().find("close delayed"), std::string::npos) << s.console();
}

}  // namespace
}  // namespace kvtest
