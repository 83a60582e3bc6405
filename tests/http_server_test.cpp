#include "control/http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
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
  explicit ServerFixture(std::vector<Route> routes, HttpLimits limits = {})
      : server_("127.0.0.1:0", std::move(routes), {}, limits) {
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
  // Writes what it can of `bytes`: false once the server has closed.
  bool trySend(const std::string& bytes) {
    boost::system::error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
    return !ec;
  }
  // Sends `bytes` one at a time, `pause` apart, until the server answers
  // or closes the connection; returns its answer (or nothing).
  std::optional<http::response<http::string_body>> trickle(const std::string& bytes,
                                                           std::chrono::milliseconds pause) {
    std::optional<http::response<http::string_body>> res;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      res.emplace();
      boost::system::error_code ec;
      http::read(socket_, buffer_, *res, ec);
      if (ec) res.reset();
      done = true;
    });
    for (const char byte : bytes) {
      if (done || !trySend(std::string(1, byte))) break;
      std::this_thread::sleep_for(pause);  // the pace of a slow client, not a wait for the server
    }
    reader.join();
    return res;
  }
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
      {.path = "/slow",
       .handler =
           [&](const HttpRequest& req) {
             gate.pass();
             return text("slow " + req.body);
           },
       .slow = true,
       .bodyMethod = "POST"},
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

// A client has its limits' time for a request head from its first byte,
// however steadily the head comes, and a body must keep coming; one that
// runs out of time is answered 408 and its connection closed. A body that
// keeps coming takes as long as it needs, and a connection that sends
// nothing is not limited at all.
TEST(HttpServer, HeadsAndBodiesMustComeInTime) {
  using namespace std::chrono_literals;
  HttpLimits limits;
  limits.headTime = 1s;
  limits.bodyStallTime = 1s;
  ServerFixture server({{"/ok", [](const HttpRequest&) { return text("fine"); }},
                        {.path = "/body",
                         .handler = [](const HttpRequest& req) { return text("got " + req.body); },
                         .bodyMethod = "POST"}},
                       limits);
  Client idle(server.port());

  const std::string headLate = "request timeout: the request head took too long\n";
  const std::string bodyLate = "request timeout: the request body stalled\n";
  const struct {
    const char* name;
    std::string sent;
    std::chrono::milliseconds pace;
    const std::string& answer;
  } cases[] = {
      {"head stalled", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0ms, headLate},
      {"head trickled", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(400, 'a'), 50ms, headLate},
      {"body stalled", "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345", 0ms,
       bodyLate},
      {"dropped body stalled", "POST /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345", 0ms,
       bodyLate},
      {"chunked body stalled",
       "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n", 0ms,
       bodyLate},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    const auto res = client.trickle(c.sent, c.pace);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), 408) << c.name;
    EXPECT_EQ(res->body(), c.answer) << c.name;
    EXPECT_FALSE(res->keep_alive()) << c.name;
    EXPECT_TRUE(client.closedByServer()) << c.name;
  }

  // Twenty bytes, a tenth of the stall time apart.
  Client slow(server.port());
  slow.send("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n");
  const auto served = slow.trickle("abcdefghijklmnopqrst", 100ms);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200);
  EXPECT_EQ(served->body(), "got abcdefghijklmnopqrst");

  // Open, silent, all along.
  idle.get("/ok");
  EXPECT_EQ(idle.read().body(), "fine");
}

// Past its grace, a body must keep its average pace whenever more of it
// arrives: a trickle is cut with 408 though it never stalls, whether its
// route reads it or not; a body that keeps the pace takes what it needs.
TEST(HttpServer, ABodyMustKeepItsPace) {
  using namespace std::chrono_literals;
  HttpLimits limits;
  limits.bodyRateGrace = 500ms;
  limits.bodyMinRate = 50;  // bytes a second
  ServerFixture server(
      {{"/ok", [](const HttpRequest& req) { return text("dropped " + req.body); }},
       {.path = "/body",
        .handler = [](const HttpRequest& req) { return text(std::to_string(req.body.size())); },
        .bodyMethod = "POST"}},
      limits);
  for (const std::string path : {"/body", "/ok"}) {
    Client slow(server.port());
    slow.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
    const auto cut = slow.trickle(std::string(100, 'x'), 100ms);  // 10 bytes a second
    ASSERT_TRUE(cut) << path;
    EXPECT_EQ(cut->result_int(), 408) << path;
    EXPECT_EQ(cut->body(), "request timeout: the request body is too slow\n") << path;
    EXPECT_TRUE(slow.closedByServer()) << path;
  }
  Client steady(server.port());
  steady.send("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400\r\n\r\n");
  const auto served = steady.trickle(std::string(400, 'x'), 2ms);  // some hundreds of bytes a second
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200);
  EXPECT_EQ(served->body(), "400");
}

// The bodies being received share a budget. Room is taken for a body its
// route reads: all of an announced length with the head (a body that does
// not fit is refused at once, before the client sends it), a chunked one
// as it grows; it is given back once the answer is ready. The bodies of
// other requests are dropped as they come and take none.
TEST(HttpServer, BodiesBeingReceivedShareABudget) {
  Gate gate;
  HttpLimits limits;
  limits.bodyBudget = 3000;
  ServerFixture server({{.path = "/held",
                         .handler =
                             [&](const HttpRequest& req) {
                               gate.pass();
                               return text("held " + std::to_string(req.body.size()));
                             },
                         .slow = true,
                         .bodyMethod = "POST"},
                        {.path = "/read",
                         .handler = [](const HttpRequest& req) { return text(req.body); },
                         .bodyMethod = "POST"},
                        {"/drop", [](const HttpRequest& req) { return text("dropped " + req.body); }}},
                       limits);
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } openOnExit{gate};

  const std::string post = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  Client first(server.port()), second(server.port());
  for (Client* c : {&first, &second}) c->send("POST /held" + post + "Content-Length: 1500\r\n\r\n" + std::string(1500, 'x'));
  ASSERT_TRUE(gate.waitFor(2));  // the budget is all held

  const struct {
    const char* name;
    std::string sent;
  } refused[] = {
      {"announced", "POST /read" + post + "Content-Length: 1\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked", "POST /read" + post + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n"},
  };
  for (const auto& r : refused) {
    Client client(server.port());
    client.send(r.sent);
    const auto res = client.read();  // not an interim 100 first
    EXPECT_EQ(res.result_int(), 503) << r.name;
    EXPECT_EQ(res.body(), "server busy\n") << r.name;
    EXPECT_FALSE(res.keep_alive()) << r.name;
  }
  Client dropping(server.port());
  dropping.send("POST /drop" + post + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'y'));
  EXPECT_EQ(dropping.read().body(), "dropped ");

  gate.open();
  EXPECT_EQ(first.read().body(), "held 1500");
  EXPECT_EQ(second.read().body(), "held 1500");

  // All the budget again, for one body of each kind.
  const std::string chunk(1000, 'z');
  Client reading(server.port());
  reading.send("POST /read" + post + "Transfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 3; ++i) reading.send("3e8\r\n" + chunk + "\r\n");
  reading.send("0\r\n\r\n");
  EXPECT_EQ(reading.read().body(), chunk + chunk + chunk);
  reading.send("POST /read" + post + "Content-Length: 3000\r\n\r\n" + chunk + chunk + chunk);
  EXPECT_EQ(reading.read().body(), chunk + chunk + chunk);
}

}  // namespace
}  // namespace quelvane
