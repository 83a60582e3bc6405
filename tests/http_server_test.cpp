#include "control/http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace quelvane {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

HttpResponse text(std::string body) {
  HttpResponse res;
  res.body = std::move(body);
  return res;
}

// A server on a free loopback port, serving `routes` on a thread of its own
// until the test ends.
class ServerFixture {
 public:
  explicit ServerFixture(std::vector<Route> routes) : server_("127.0.0.1:0", std::move(routes)) {
    EXPECT_EQ(server_.bind(), "");
    serving_ = std::thread([this] { served_ = server_.listenAndServe(); });
  }
  ~ServerFixture() {
    EXPECT_TRUE(server_.shutdown(std::chrono::seconds(5)));
    serving_.join();
    EXPECT_EQ(served_, "");
  }
  uint16_t port() const { return server_.boundPort(); }

 private:
  HttpServer server_;
  std::thread serving_;
  std::string served_;
};

// A client connection that sends raw bytes and reads whole responses.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) { net::write(socket_, net::buffer(bytes)); }
  void get(const std::string& path) { send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }
  http::response<http::string_body> read() {
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res;
  }
  // Whether the server has closed the connection, with nothing more sent.
  bool closedByServer() {
    if (buffer_.size() != 0) return false;
    char byte;
    boost::system::error_code ec;
    net::read(socket_, net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A handler that throws, whatever it throws, costs its own request a 500
// answer and its connection; the server goes on serving the others.
TEST(HttpServer, HandlerExceptionsAnswerInternalErrorAndCloseTheConnection) {
  ServerFixture server({
      {"/ok", [](const HttpRequest&) { return text("fine"); }},
      {"/runtime-error", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("broken"); }},
      {"/bad-alloc", [](const HttpRequest&) -> HttpResponse { throw std::bad_alloc(); }},
      {"/not-an-exception", [](const HttpRequest&) -> HttpResponse { throw 42; }},
  });
  Client idle(server.port());  // a bystander, kept open throughout
  for (const char* path : {"/runtime-error", "/bad-alloc", "/not-an-exception"}) {
    Client client(server.port());
    client.get(path);
    const auto res = client.read();
    EXPECT_EQ(res.result_int(), 500) << path;
    EXPECT_EQ(res.body(), "internal error\n") << path;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << path;
    EXPECT_FALSE(res.keep_alive()) << path;
    EXPECT_TRUE(client.closedByServer()) << path;

    idle.get("/ok");
    EXPECT_EQ(idle.read().body(), "fine") << path;
  }
}

// Where slow handlers wait until the test lets them go on.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Whether `n` handlers are waiting at the gate; false after a minute.
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// While slow handlers run, on as many connections as there are serving
// threads, the quick routes are still answered on other connections; each
// connection's own requests are answered in order.
TEST(HttpServer, SlowHandlersHoldUpNoOtherConnection) {
  Gate gate;
  std::atomic<int> quickCalls{0};
  ServerFixture server({
      {"/quick",
       [&](const HttpRequest&) {
         ++quickCalls;
         return text("quick");
       }},
      {"/slow",
       [&](const HttpRequest& req) {
         gate.pass();
         return text("slow " + req.body);
       },
       /*slow=*/true},
  });
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } openOnExit{gate};  // the server cannot stop with handlers held at the gate

  Client first(server.port()), second(server.port()), other(server.port());
  const std::string slow = "POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n";
  first.send(slow + "1GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // two requests at once
  second.send(slow + "2");
  ASSERT_TRUE(gate.waitFor(2));

  for (int i = 0; i < 3; ++i) {
    other.get("/quick");
    EXPECT_EQ(other.read().body(), "quick");
  }
  // The first connection's second request waits for its first.
  EXPECT_EQ(quickCalls.load(), 3);

  gate.open();
  EXPECT_EQ(first.read().body(), "slow 1");
  EXPECT_EQ(first.read().body(), "quick");
  EXPECT_EQ(second.read().body(), "slow 2");
}

}  // namespace
}  // namespace quelvane
