// Malformed requests over a real socket: each gets one error answer and a
// closed connection, never a crash, a hang or a second answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "agent_fixture.hpp"

namespace quelvane::e2e {
namespace {

// Sends `bytes` while reading what the agent answers, shuts the sending side
// once all is sent when `halfClose` is set, and reads on until the agent
// closes the connection. Nothing here blocks: a client stuck in a write to an
// agent that stopped reading would hide the agent's answer.
RawReply exchange(uint16_t port, const std::string& bytes, bool halfClose) {
  RawReply reply;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return reply;
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  size_t sent = 0;
  bool sendingShut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (sent == bytes.size() && halfClose && !sendingShut) {
      shutdown(fd, SHUT_WR);
      sendingShut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        reply.data.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET) {
        reply.closed = true;
        break;
      }
      if (errno != EAGAIN && errno != EINTR) break;
    }
    if (p.revents & POLLOUT && sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        sent = bytes.size();  // the agent closed; what it answered is still to be read
      }
    }
  }
  close(fd);
  return reply;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(MalformedHttp, EachFaultGetsOneErrorAnswerAndAClosedConnection) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();

  const std::string post = "POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string get = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Sent after each faulty request: a connection that is closed after the
  // fault never answers it.
  const std::string next = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string longName(20 * 1024, 'a');
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Twenty chunks of one byte, each with an extension of 1 KiB: more than
  // the head's limit together, though each is far from it.
  std::string manyExtensions;
  for (int i = 0; i < 20; ++i) manyExtensions += "1;ext=" + std::string(1024, 'e') + "\r\n \r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    bool halfClose = false;
  } cases[] = {
      {"repeated Content-Length", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"conflicting Content-Length", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", 400},
      {"Content-Length list", post + "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"Content-Length then Transfer-Encoding",
       post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding then Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding without chunked last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n{}", 400},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /policy HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"unsupported transfer coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"overflowing chunk size", post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n{}\r\n0\r\n\r\n",
       400},
      {"chunk over the body limit", post + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n{}", 413},
      {"negative Content-Length", post + "Content-Length: -2\r\n\r\n{}", 400},
      {"signed Content-Length", post + "Content-Length: +2\r\n\r\n{}", 400},
      {"overflowing Content-Length", post + "Content-Length: 99999999999999999999999\r\n\r\n{}", 400},
      {"Content-Length over the body limit", post + "Content-Length: 67108865\r\n\r\n{}", 413},
      {"bare LF in a header", get + "X-A: 1\nX-B: 2\r\n\r\n", 400},
      {"bare CR in a header", get + "X-A: 1\rX-B: 2\r\n\r\n", 400},
      {"bare LF after the request line", "GET /status HTTP/1.1\nHost: 127.0.0.1\r\n\r\n", 400},
      {"NUL in a header value", get + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"control character in the target", "GET /sta\x01tus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"DEL in the target", "GET /status\x7f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"tab in the target", "GET /sta\ttus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"malformed percent escape", "GET /sta%zztus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"bad method", "G(T /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"bad version", "GET /status HTTP/9\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"missing Host", "GET /status HTTP/1.1\r\n\r\n", 400},
      {"repeated Host", get + "Host: 127.0.0.1\r\n\r\n", 400},
      {"header section over the limit", get + "X-Long: " + longName + "\r\n\r\n", 431},
      {"request line over the limit", "GET /" + longName + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 431},
      // Chunk extensions and the trailer section count as the head does.
      {"chunk extension over the limit", chunked + "2;ext=" + longName + "\r\n{}\r\n0\r\n\r\n", 431},
      {"chunk extensions over the limit together", chunked + manyExtensions + "0\r\n\r\n", 431},
      {"last chunk's extension over the limit", chunked + "2\r\n{}\r\n0;ext=" + longName + "\r\n\r\n", 431},
      {"trailer over the limit", chunked + "2\r\n{}\r\n0\r\nX-Trailer: " + longName + "\r\n\r\n", 431},
      {"head and trailer over the limit together",
       post + "X-Long: " + longName.substr(0, 10 * 1024) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" +
           "X-Trailer: " + longName.substr(0, 10 * 1024) + "\r\n\r\n",
       431},
      {"malformed chunk extension", chunked + "2;=x\r\n{}\r\n0\r\n\r\n", 400},
      {"malformed trailer", chunked + "2\r\n{}\r\n0\r\nX Trailer: t\r\n\r\n", 400},
      {"truncated body, then a close", post + "Content-Length: 10\r\n\r\n{}", 400, true},
      {"truncated header, then a close", "GET /status HTTP/1.1\r\nHost: 127.", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = exchange(agent.port, c.request + (c.halfClose ? "" : next), c.halfClose);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << reply.data;
    EXPECT_EQ(count(reply.data, "HTTP/1."), 1u) << reply.data;
    EXPECT_NE(reply.data.find("\r\nConnection: close\r\n"), std::string::npos) << reply.data;
    EXPECT_NE(reply.data.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  }
  // None of them changed the policy or stopped the agent.
  EXPECT_EQ(agent.get("/policy").body, "{\"mode\":\"monitor\",\"default_action\":\"allow\",\"rules\":[]}\n");
}

TEST(MalformedHttp, WellFormedFramingsStillWork) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string post = "POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string policy = R"({"mode":"m"})";
  const std::string answer = R"({"mode":"m","default_action":"allow","rules":[]})";
  // A chunked body with an extension and a trailer, then a pipelined request
  // that closes the connection.
  const RawReply chunked = exchange(agent.port,
                                    post + "Transfer-Encoding: chunked\r\n\r\n4;ext=1\r\n{\"mo\r\n" +
                                        std::to_string(policy.size() - 4) + "\r\n" + policy.substr(4) +
                                        "\r\n0\r\nX-Trailer: t\r\n\r\n" +
                                        "GET /policy HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                    false);
  EXPECT_TRUE(chunked.closed);
  EXPECT_EQ(count(chunked.data, "HTTP/1.1 200 OK\r\n"), 2u) << chunked.data;
  EXPECT_EQ(count(chunked.data, answer + "\n"), 2u) << chunked.data;

  // A client that closes its side right after a complete request still gets
  // the whole answer.
  const RawReply halfClosed =
      exchange(agent.port, post + "Content-Length: " + std::to_string(policy.size()) + "\r\n\r\n" + policy, true);
  EXPECT_TRUE(halfClosed.closed);
  EXPECT_EQ(halfClosed.data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << halfClosed.data;
  EXPECT_TRUE(halfClosed.data.ends_with(answer + "\n")) << halfClosed.data;

  // A body over the limit is refused from its announced length: the answer
  // arrives while the client is still sending, and reaches it intact.
  const std::string unread(256 * 1024, ' ');
  const RawReply tooLarge = exchange(agent.port, post + "Content-Length: 67108865\r\n\r\n" + unread, false);
  EXPECT_TRUE(tooLarge.closed);
  EXPECT_EQ(tooLarge.data.rfind("HTTP/1.1 413 ", 0), 0u) << tooLarge.data;
  EXPECT_TRUE(tooLarge.data.ends_with("\r\n\r\nrequest body too large\n")) << tooLarge.data;
}

// A head of short fields in two parts, each under the limit, the second
// ending it: limited as a whole to 16 KiB, however the fields come (the
// fields of the first part were taken before the second came and counted
// apart from it, so that such a head was served beyond the limit).
TEST(MalformedHttp, AHeadIsLimitedAsAWhole) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const auto fields = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
      text += "X-Field-" + std::to_string(i) + ": " + std::string(64, 'v') + "\r\n";
    return text;
  };
  const std::string first = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields(0, 40);
  const std::string second = fields(40, 210) + "\r\n";
  ASSERT_LT(first.size(), 4000u);
  ASSERT_LT(second.size(), 15u * 1024);
  ASSERT_GT(first.size() + second.size(), 16u * 1024);
  RawConnection client(agent.port);
  ASSERT_TRUE(client.send(first));
  std::this_thread::sleep_for(300ms);  // the pace of the client: the agent reads the first part alone
  client.send(second);
  EXPECT_TRUE(client.readToEnd());
  const std::string reply = client.received();
  EXPECT_EQ(reply.rfind("HTTP/1.1 431 ", 0), 0u) << reply.substr(0, 300);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nrequest header fields too large\n")) << reply.substr(0, 300);
}

}  // namespace
}  // namespace quelvane::e2e
