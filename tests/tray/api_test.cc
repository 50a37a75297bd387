// api_test.cc: the tray's requests against a small loopback server: the
// guard header and Host of a command, and which answers give a status,
// including one that arrives too slowly in all though each piece is quick.
#include "tray/api.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kestrune::tray {
namespace {

using namespace std::chrono_literals;

constexpr char kStatusBody[] = R"({"state":"connected","configured":true,"lang":"en"})";

// A control API stand-in on 127.0.0.1 at a free port; its answer to
// "/api/status" is set per test.
class FakeApi : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      answer_(res);
    });
    server_.Post(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_ = req;
      res.set_content(kStatusBody, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // Bound and listening already: connections queue until the accept loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  ApiEndpoint endpoint(std::chrono::milliseconds limit = 2s) const {
    return ApiEndpoint{"127.0.0.1", port_, limit};
  }
  void answer(std::function<void(httplib::Response&)> f) {
    std::lock_guard lock(mu_);
    answer_ = std::move(f);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::function<void(httplib::Response&)> answer_;  // guarded by mu_
  httplib::Request seen_;                           // guarded by mu_: the last POST
};

TEST_F(FakeApi, CommandIsAGuardedPostWithoutBodyToTheLoopbackHost) {
  PostCommand(endpoint(), "/api/mode?m=bond");
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.path, "/api/mode");
  EXPECT_EQ(seen_.get_param_value("m"), "bond");
  EXPECT_EQ(seen_.get_header_value("X-Kestrune"), "1");
  EXPECT_EQ(seen_.get_header_value("Host"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_TRUE(seen_.body.empty());
}

TEST_F(FakeApi, OnlyAnOKAnswerThatReadsGivesAStatus) {
  struct Case {
    const char* name;
    int code;
    const char* body;
    bool status;
  } cases[] = {
      {"status", 200, kStatusBody, true},
      {"refused host", 403, "forbidden host\n", false},
      {"error code with a status body", 500, kStatusBody, false},
      {"not JSON", 200, "<html>", false},
  };
  for (const Case& c : cases) {
    answer([&](httplib::Response& res) {
      res.status = c.code;
      res.set_content(c.body, "application/json");
    });
    const auto st = FetchStatus(endpoint());
    EXPECT_EQ(st.has_value(), c.status) << c.name;
    if (st) {
      EXPECT_EQ(st->state, "connected") << c.name;
    }
  }
}

TEST(Api, NothingListeningGivesNoStatus) {
  // A port that was free a moment ago: bound, read back, closed again.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(s);
  EXPECT_FALSE(FetchStatus(ApiEndpoint{"127.0.0.1", ntohs(addr.sin_port), 2s}));
}

TEST_F(FakeApi, TheLimitHoldsForTheWholeRequest) {
  // A valid status, one byte every 25 ms: each read is quick, the whole
  // answer takes over a second.
  answer([this](httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [this](std::size_t offset, httplib::DataSink& sink) {
                                       if (stopping_ || offset >= sizeof kStatusBody - 1) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(25ms);
                                       return sink.write(kStatusBody + offset, 1);
                                     });
  });
  EXPECT_FALSE(FetchStatus(endpoint(300ms)));
  EXPECT_TRUE(FetchStatus(endpoint(5s))) << "the slow answer itself is a good status";
}

}  // namespace
}  // namespace kestrune::tray
