/*
 * Test helpers for talking to the agent over loopback TCP. request() sends one Beast-built request
 * on a fresh connection and returns the parsed answer with header names lower-cased. rawExchange()
 * writes bytes as given and collects everything until the agent closes or the receive timeout ends
 * the wait. RawConnection wraps a plain socket; all its read methods go through readSome, which
 * appends to received_ under mu_, so received() and receivedFrom() may be called from another
 * thread during a read. chunkedLines() strips chunked framing and splits the body into non-empty
 * lines.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "agent_process.hpp"

namespace quelvane::e2e {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

Response request(uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body, const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, "curl/7.88.1");
  req.set(http::field::accept, "*/*");
  for (const auto& [name, value] : headers) req.set(name, value);
  // Setting the body for POST and PUT even when it is empty makes prepare_payload write a
  // Content-Length, so the agent does not wait for a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(socket, req);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 1 << 30 is 1 GiB, so very large answers, such as a policy echoed back, are read in full.
  parser.body_limit(1 << 30);
  // A HEAD answer carries the body's length but no body; skip stops the parser from waiting for
  // those bytes.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser);
  const auto& res = parser.get();

  Response out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Lower-cased so header() finds a name whatever its case; if a name repeats, the last value
    // wins.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = res.body();
  return out;
}

RawReply rawExchange(uint16_t port, const std::string& bytes) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Only whole seconds of kPatience are kept; a read that waits that long ends with an error other
  // than eof.
  const timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  boost::system::error_code ec;
  // A failed write is ignored; the loop below still collects whatever the agent sent.
  net::write(socket, net::buffer(bytes), ec);
  RawReply reply;
  char buf[64 * 1024];
  for (;;) {
    const size_t n = socket.read_some(net::buffer(buf), ec);
    if (ec) {
      // A timeout ends the loop too, but leaves closed false.
      reply.closed = ec == net::error::eof || ec == net::error::connection_reset;
      break;
    }
    reply.data.append(buf, n);
  }
  return reply;
}

RawConnection::RawConnection(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When socket() fails, connect is never called, and only a valid descriptor is closed.
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("connect to the agent failed");
  }
  // A send that makes no progress for kPatience gives up, so no test can
  // hang on an agent that stopped reading.
  const timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
}

RawConnection::~RawConnection() { close(fd_); }

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. When
    // SO_SNDTIMEO expires, n is negative and send returns false.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

RawConnection::Read RawConnection::readSome(std::chrono::steady_clock::time_point deadline) {
  char buf[64 * 1024];
  for (;;) {
    // Past the deadline it still takes what has arrived, so that a caller
    // whose own work used up its time is not left with unread bytes.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Read::kTimedOut;
    // MSG_DONTWAIT keeps recv from blocking after a readiness that brings nothing; EAGAIN goes
    // back to poll.
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero is an orderly close; any other error, a reset included, also counts as closed.
    if (n <= 0) return Read::kClosed;
    std::lock_guard lock(mu_);
    received_.append(buf, static_cast<size_t>(n));
    return Read::kData;
  }
}

bool RawConnection::readUntil(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The whole buffer is searched, so text that arrived before this call returns true at once
    // without reading.
    if (received().find(text) != std::string::npos) return true;
    if (readSome(deadline) != Read::kData) return false;
  }
}

bool RawConnection::readToEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Read r = readSome(deadline);
    // A timeout gives false; only a close gives true.
    if (r != Read::kData) return r == Read::kClosed;
  }
}

bool RawConnection::readMore(std::chrono::milliseconds limit) {
  return readSome(std::chrono::steady_clock::now() + limit) == Read::kData;
}

void RawConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string RawConnection::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string RawConnection::receivedFrom(size_t offset) const {
  std::lock_guard lock(mu_);
  // Without this check, an offset past the end would make substr throw std::out_of_range.
  return offset < received_.size() ? received_.substr(offset) : std::string();
}

std::vector<std::string> chunkedLines(const std::string& received) {
  std::vector<std::string> lines;
  size_t pos = received.find("\r\n\r\n");
  if (pos == std::string::npos) return lines;
  std::string body;
  for (pos += 4;;) {
    const size_t eol = received.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const size_t size = std::stoul(received.substr(pos, eol - pos), nullptr, 16);
    // Example: for "5\r\nhello\r\n" the size is 5, and the chunk counts only once received holds
    // eol + 2 + 5 + 2 bytes. A partial chunk or the zero-size last chunk ends decoding.
    if (size == 0 || received.size() < eol + 2 + size + 2) break;
    body.append(received, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  // Only text ended by '\n' becomes a line, so a partial last line waits for more data; empty
  // lines are skipped.
  for (size_t at = 0, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (nl > at) lines.push_back(body.substr(at, nl - at));
  }
  return lines;
}

}  // namespace quelvane::e2e
