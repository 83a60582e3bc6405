// Fuzz target: any bytes on a connection to the agent's HTTP server, which
// runs in this process with the agent's own routes and state and serves a
// real loopback socket, so every input goes through the same session code as
// a client's. After the bytes the client closes its sending side; the server
// must then answer what it read and close the connection within a bound (no
// hang), and everything it sent must be a sequence of well-formed responses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/parse.hpp>

#include "control/http_server.hpp"
#include "control/routes.hpp"
#include "guard/run_context.hpp"
#include "guard/state.hpp"

namespace {

using namespace std::chrono_literals;

// Generous for a sanitizer build on a loaded machine; a server that has not
// closed the connection by then has hung on the input.
constexpr auto kPatience = 10s;

struct Agent {
  quelvane::RunContext run;
  quelvane::State state{"Block", "127.0.0.1:0", quelvane::StartTime::now(), {"127.0.0.1", "::1"}, nullptr};
  // "/shutdown" must not end the server between inputs.
  quelvane::ControlContext control{state, run, [](std::chrono::milliseconds) {}};
  quelvane::HttpServer server{"127.0.0.1:0", quelvane::makeRoutes(control)};
  uint16_t port = 0;
};

Agent* agent = nullptr;

[[noreturn]] void fail(const char* what, std::string_view received) {
  std::fprintf(stderr, "http front: %s; received:\n%.*s\n", what, static_cast<int>(received.size()),
               received.data());
  std::abort();
}

// Sends `input`, closes the sending side, and reads until the server closes.
std::string exchange(std::string_view input) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(agent->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    fail("cannot connect", "");
  }
  std::string received;
  size_t sent = 0;
  bool shut = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (sent == input.size() && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the server neither answered nor closed in time", received);
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET) break;
      if (errno != EAGAIN && errno != EINTR) fail("receive failed", received);
    }
    if (!shut && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        sent = input.size();  // the server closed early; read what it answered
      }
    }
  }
  close(fd);
  return received;
}

bool isToken(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Checks that `received` is a sequence of well-formed responses. Responses to
// HEAD carry no body; they can only come when the input holds "HEAD", and are
// told apart by what follows their header (the next status line or the end:
// no body of this server starts with "HTTP/1.").
void checkResponses(std::string_view received, bool headPossible) {
  std::string_view rest = received;
  while (!rest.empty()) {
    const size_t headerEnd = rest.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) fail("a response without the end of its header", received);
    const std::string_view header = rest.substr(0, headerEnd + 2);
    rest.remove_prefix(headerEnd + 4);

    const size_t lineEnd = header.find("\r\n");
    const std::string_view statusLine = header.substr(0, lineEnd);
    if (statusLine.size() < 13 || (statusLine.substr(0, 9) != "HTTP/1.1 " && statusLine.substr(0, 9) != "HTTP/1.0 ") ||
        statusLine[12] != ' ') {
      fail("malformed status line", received);
    }
    const int status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    if (status == 100) {
      if (header.size() != lineEnd + 2) fail("100 Continue with header fields", received);
      continue;
    }
    switch (status) {
      case 200: case 307: case 400: case 403: case 404: case 405: case 413: case 431: case 501: break;
      default: fail("unexpected status code", received);
    }

    long long contentLength = -1;
    bool close = false;
    std::string contentType;
    for (size_t at = lineEnd + 2; at < header.size();) {
      const size_t end = header.find("\r\n", at);
      const std::string_view field = header.substr(at, end - at);
      at = end + 2;
      const size_t colon = field.find(": ");
      if (colon == 0 || colon == std::string_view::npos) fail("malformed header field", received);
      for (const char c : field.substr(0, colon)) {
        if (!isToken(c)) fail("malformed header field name", received);
      }
      const std::string_view value = field.substr(colon + 2);
      for (const char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("control character in a header value", received);
      }
      const std::string_view name = field.substr(0, colon);
      if (name == "Content-Length") {
        if (contentLength >= 0) fail("repeated Content-Length", received);
        contentLength = std::atoll(std::string(value).c_str());
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
          fail("malformed Content-Length", received);
        }
      } else if (name == "Connection" && value == "close") {
        close = true;
      } else if (name == "Content-Type") {
        contentType = value;
      }
    }
    if (contentLength < 0) fail("a response without Content-Length", received);
    if (status != 307 && contentType.empty()) fail("a response without Content-Type", received);

    const bool bodyless = headPossible && contentLength > 0 && (rest.empty() || rest.substr(0, 7) == "HTTP/1.");
    if (!bodyless) {
      if (rest.size() < static_cast<size_t>(contentLength)) fail("a body shorter than its Content-Length", received);
      const std::string_view body = rest.substr(0, static_cast<size_t>(contentLength));
      rest.remove_prefix(static_cast<size_t>(contentLength));
      if (status != 307 && (body.empty() || body.back() != '\n')) fail("a body without its final line feed", received);
      if (status == 200) {
        boost::json::error_code ec;
        boost::json::parse_options options;
        options.max_depth = 2000;  // a policy may nest 1000 levels
        boost::json::parse(body, ec, {}, options);
        if (ec) fail("a 200 answer that is not JSON", received);
      } else if (status != 307 && body.find('\n') != body.size() - 1) {
        fail("an error message of more than one line", received);
      }
    }
    if (close && !rest.empty()) fail("an answer after Connection: close", received);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent = new Agent;  // serves until the process ends
  if (const std::string error = agent->server.bind(); !error.empty()) {
    std::fprintf(stderr, "http front: %s\n", error.c_str());
    std::abort();
  }
  agent->port = agent->server.boundPort();
  std::thread([] { agent->server.listenAndServe(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Each input starts from a fresh policy and an empty event list, so that a
  // finding replays alone and no input pays for the events of earlier ones.
  agent->state.setPolicy(quelvane::defaultPolicy());
  agent->state.clearEvents();
  const std::string received = exchange(input);
  checkResponses(received, input.find("HEAD") != std::string_view::npos);
  return 0;
}
