// Inputs at the edge of what the agent accepts, end to end: the handlers
// run on the server's threads, whose stacks are smaller than a test's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>

#include "agent_fixture.hpp"
#include "control/http_server.hpp"

namespace quelvane::e2e {
namespace {

// A rule value of `depth` levels, objects and arrays alternating; the key of
// every object is "k", the innermost value 1.
std::string nestedValue(size_t depth) {
  std::string open, close;
  for (size_t level = 0; level < depth; ++level) {
    if (level % 2 == 0) {
      open += "{\"k\":";
      close += "}";
    } else {
      open += "[";
      close += "]";
    }
  }
  return open + "1" + std::string(close.rbegin(), close.rend());
}

TEST(Limits, DeepestRuleValueIsStoredWrittenBackAndReplaced) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();

  // The top object, the rule list and the rule take three of the 1000 levels.
  const std::string deepest = "{\"mode\":\"monitor\",\"default_action\":\"allow\",\"rules\":[{\"deep\":" +
                              nestedValue(997) + "}]}";
  const Response posted = agent.post("/policy", deepest);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, deepest + "\n");
  EXPECT_EQ(agent.get("/policy").body, deepest + "\n");
  // Evaluating it and replacing it (the old one is destroyed then) as well.
  EXPECT_EQ(agent.post("/mock-event").status, 200);
  EXPECT_EQ(agent.post("/policy", "{}").status, 200);

  const std::string tooDeep = "{\"rules\":[{\"deep\":" + nestedValue(998) + "}]}";
  const Response refused = agent.post("/policy", tooDeep);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.rfind("JSON nested more than 1000 levels deep at offset ", 0), 0u) << refused.body;

  // A body that fails after a completed deep value is discarded whole.
  const Response late = agent.post("/policy", "{\"rules\":[{\"deep\":" + nestedValue(997) + "}],\"mode\":5}");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, "\"mode\" must be a string, not a number\n");
  EXPECT_EQ(agent.getJson("/policy").at("rules").as_array().size(), 0u);
  EXPECT_EQ(agent.status().at("ok"), true);
}

// A body that does not fit in the memory left, in the server's own reading
// of a request where no route handler can catch it: refused with 413 on the
// head, without waiting for the body and instead of the interim response,
// with the text of the route it was sent to; the agent goes on. A body that
// no route reads is dropped as it comes, and is served under the same
// limit.
TEST(Limits, BodyBeyondTheMemoryLeftIsRefusedOnTheHead) {
  if (agentIsWindows()) GTEST_SKIP() << "the address-space limit is set with Linux's prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Built alike, the agent runs a sanitizer's allocator, which ends the
  // process when memory runs out instead of throwing std::bad_alloc.
  GTEST_SKIP() << "a sanitizer's allocator does not throw when memory runs out";
#endif
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string inForce = agent.get("/policy").body;  // the serving threads are all up

  // Room for serving, but not for a body of the largest size accepted. (A
  // smaller one could still fit in address space the allocator set aside
  // earlier.)
  ASSERT_EQ(leaveAddressSpaceRoom(agent.process.pid(), 32LL << 20), "");

  const std::string head = "HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kMaxRequestBody) + "\r\n";
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    RawConnection big(agent.port);
    ASSERT_TRUE(big.send("POST /policy " + head + expect + "\r\n"));
    EXPECT_TRUE(big.readToEnd());
    const std::string reply = big.received();
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << expect << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\npolicy too large for the available memory\n")) << reply;
  }
  RawConnection dropped(agent.port);
  ASSERT_TRUE(dropped.send("POST /events/clear " + head + "\r\n" + std::string(kMaxRequestBody, ' ')));
  EXPECT_TRUE(dropped.readUntil("\"ok\":true}\n"));
  EXPECT_EQ(dropped.received().rfind("HTTP/1.1 200 ", 0), 0u) << dropped.received();

  EXPECT_EQ(agent.get("/policy").body, inForce);
  EXPECT_EQ(agent.get("/status").status, 200);
  EXPECT_TRUE(agent.process.running());
}

// The resident memory of the process `pid` (Linux's VmRSS; under wine, the
// process that runs quelvane.exe), or nothing.
std::optional<long long> residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// Sends `start`, then `filler` again and again, up to `most` bytes in all or
// until the agent ends the connection, reading its answer meanwhile and
// calling `sample` between sends. Nothing here blocks: a client stuck in a
// write would hide the agent's answer.
RawReply sendEndlessly(uint16_t port, const std::string& start, const std::string& filler, size_t most,
                       const std::function<void()>& sample) {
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
  std::string pending = start;
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 4 * kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < most ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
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
    if (p.revents & POLLOUT && sent < most) {
      if (pending.empty()) pending = filler;
      const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        pending.erase(0, static_cast<size_t>(n));
        sample();
      } else if (errno != EAGAIN && errno != EINTR) {
        sent = most;  // the agent closed; what it answered is still to be read
      }
    }
  }
  close(fd);
  return reply;
}

// A chunk extension, a trailer field or a trailer section without end: the
// agent answers 431 once the head with them passes 16 KiB, and holds no
// more of it than that meanwhile, however much the client sends (it read
// all of it into memory before).
TEST(Limits, EndlessChunkExtensionsAndTrailersTakeNoMemory) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  ASSERT_EQ(agent.get("/status").status, 200);  // the serving threads are all up
  const auto before = residentBytes(agent.process.pid());
  if (!before) GTEST_SKIP() << "no VmRSS for the agent's process";

  const std::string chunked =
      "POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string start;
    std::string filler;
  } cases[] = {
      {"chunk extension", chunked + "2;ext=", std::string(64 * 1024, 'e')},
      {"trailer field", chunked + "2\r\n{}\r\n0\r\nX-Trailer: ", std::string(64 * 1024, 't')},
      {"trailer section", chunked + "2\r\n{}\r\n0\r\n",
       [] {
         std::string fields;
         while (fields.size() < 64 * 1024) fields += "X-Trailer: t\r\n";
         return fields;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long long most = *before;
    const RawReply reply = sendEndlessly(agent.port, c.start, c.filler, 96 << 20, [&] {
      most = std::max(most, residentBytes(agent.process.pid()).value_or(most));
    });
    EXPECT_LE(most - *before, 32LL << 20) << "resident memory grew from " << *before << " to " << most;
    EXPECT_EQ(reply.data.rfind("HTTP/1.1 431 ", 0), 0u) << reply.data.substr(0, 200);
    EXPECT_TRUE(reply.data.ends_with("\r\n\r\nrequest header fields too large\n"))
        << reply.data.substr(0, 200);
  }
  EXPECT_EQ(agent.get("/status").status, 200);
}

// Threads the agent cannot serve without, which the system cannot start
// (here: no address space left for their stacks): a line that says so and
// exit status 1, as for any other failure to serve, not an abort.
TEST(Limits, AThreadThatCannotStartEndsTheAgentWithStatusOne) {
  if (agentIsWindows()) GTEST_SKIP() << "the address space is limited with Linux's prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs far more address space than the agent";
#endif
  const auto agent = startWithAddressSpace(24 << 20, {"-mode=disabled", "-listen=127.0.0.1:0"});
  EXPECT_EQ(agent->waitExit(), 1) << agent->log();
  EXPECT_NE(agent->log().find(" server error: cannot start a thread: "), std::string::npos) << agent->log();
}

// While it lives, agents start under `launcher`: a command that sets
// something up and runs the rest of its arguments (prlimit).
class AgentsStartUnder {
 public:
  explicit AgentsStartUnder(const std::string& launcher) : saved_(std::getenv("QUELVANE_AGENT")) {
    setenv("QUELVANE_AGENT", (launcher + " " + saved_).c_str(), 1);
  }
  ~AgentsStartUnder() { setenv("QUELVANE_AGENT", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Raises this process's own soft limit on open files to at least `want`;
// false when the hard limit is lower.
bool haveOpenFiles(rlim_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The soft limit on open files of the process `pid` (Linux), or nothing.
std::optional<long> softOpenFileLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(sizeof "Max open files"));
  }
  return std::nullopt;
}

// A client that has sent part of a request head and waits.
struct PartialHead {
  int fd = -1;
  std::chrono::steady_clock::time_point sent;
  std::optional<std::chrono::steady_clock::duration> closedAfter;  // by the agent
  std::string received;
};

// Opens a connection to the agent and sends a head without its final blank
// line; nullopt when the connection fails.
std::optional<PartialHead> sendPartialHead(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static constexpr std::string_view kHead = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, kHead.data(), kHead.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kHead.size())) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  return PartialHead{fd, std::chrono::steady_clock::now(), std::nullopt, {}};
}

// Reads every connection until the agent closes it, or `limit` passes.
void waitForCloses(std::vector<PartialHead>& heads, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> polled;
  std::vector<PartialHead*> open;
  while (std::chrono::steady_clock::now() < deadline) {
    polled.clear();
    open.clear();
    for (auto& h : heads) {
      if (h.closedAfter) continue;
      polled.push_back({h.fd, POLLIN, 0});
      open.push_back(&h);
    }
    if (open.empty()) return;
    if (poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      PartialHead& h = *open[i];
      char buf[4096];
      const ssize_t n = recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        h.received.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        h.closedAfter = std::chrono::steady_clock::now() - h.sent;
        close(h.fd);
      }
    }
  }
}

// A sanitizer's agent (the test built alike) runs several times slower:
// the figures of time below are a plain build's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainBuild = false;
#else
constexpr bool kPlainBuild = true;
#endif

// Thousands of connections holding partial request heads, more than the
// agent may have descriptors for when its hard limit is low: none of them
// keeps another client waiting, and none stays. The agent raises its soft
// limit to the hard one; those it cannot hold it closes, oldest first, to
// serve the new; the rest are answered 408 once their head's time is out.
//
// Under wine the sockets are the wine server's descriptors, not the
// agent's, so its limit does not bind them; and wine accepts some fifty
// connections a second on a loaded machine, fewer the more it holds, so
// that a burst of thousands would keep every later client waiting in the
// listen queue through no fault of the agent's. There the heads come at a
// pace wine keeps up with.
TEST(Limits, PartialHeadsNeitherLockOthersOutNorStay) {
  using Clock = std::chrono::steady_clock;
  const size_t kHeads = agentIsWindows() ? 400 : 2000;
  const Clock::duration kApart = agentIsWindows() ? 25ms : 0ms;
  if (!haveOpenFiles(kHeads + 256)) GTEST_SKIP() << "the test needs " << kHeads + 256 << " descriptors of its own";
  for (const rlim_t hard : {4096, 512}) {
    SCOPED_TRACE("hard limit " + std::to_string(hard));
    AgentsStartUnder launcher("prlimit --nofile=256:" + std::to_string(hard) + " --");
    RunningAgent agent({"-mode=disabled"});
    ASSERT_TRUE(agent.ready) << agent.process.log();
    if (!agentIsWindows()) {
      EXPECT_EQ(softOpenFileLimit(agent.process.pid()), static_cast<long>(hard));
    }

    // Every 100 ms all along, on a new connection.
    std::atomic<bool> stop{false};
    std::vector<Clock::duration> polls;
    size_t unanswered = 0;
    std::thread poller([&] {
      while (!stop) {
        const auto start = Clock::now();
        RawConnection client(agent.port);
        const bool answered =
            client.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
            client.readToEnd(5s) && client.received().rfind("HTTP/1.1 200 ", 0) == 0;
        polls.push_back(Clock::now() - start);
        if (!answered) ++unanswered;
        std::this_thread::sleep_until(start + 100ms);  // the pace of the poller
      }
    });

    std::vector<PartialHead> heads;
    heads.reserve(kHeads);
    const auto opening = Clock::now();
    while (heads.size() < kHeads) {
      std::this_thread::sleep_until(opening + heads.size() * kApart);  // the pace of the crowd
      auto h = sendPartialHead(agent.port);
      if (!h) break;
      heads.push_back(std::move(*h));
    }
    EXPECT_EQ(heads.size(), kHeads);
    waitForCloses(heads, 2 * kPatience);
    stop = true;
    poller.join();

    size_t open = 0, late = 0, timedOut = 0;
    auto slowest = Clock::duration::zero();
    for (auto& h : heads) {
      if (!h.closedAfter) {
        ++open;
        close(h.fd);
        continue;
      }
      if (*h.closedAfter > 12s) ++late;
      slowest = std::max(slowest, *h.closedAfter);
      if (h.received.rfind("HTTP/1.1 408 ", 0) == 0) ++timedOut;
    }
    EXPECT_EQ(open, 0u);
    if (kPlainBuild) {
      EXPECT_EQ(late, 0u) << "slowest close after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    }
    // With room for all of them, each was held until its time ran out.
    if (hard == 4096) {
      EXPECT_EQ(timedOut, heads.size());
    }
    const auto slowestPoll = polls.empty() ? Clock::duration::zero() : *std::max_element(polls.begin(), polls.end());
    EXPECT_GE(polls.size(), 50u);
    EXPECT_EQ(unanswered, 0u);
    if (kPlainBuild) {
      EXPECT_LE(slowestPoll, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowestPoll).count()
                                 << " ms";
    }
    EXPECT_EQ(agent.get("/status").status, 200);
  }
}

// A body that stops coming: a byte, and the next one 40 s later. The agent
// waits 30 s for progress, then answers 408 and closes.
TEST(Limits, AStalledBodyIsCutWith408) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const auto start = std::chrono::steady_clock::now();
  RawConnection slow(agent.port);
  ASSERT_TRUE(slow.send("POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{"));
  EXPECT_TRUE(slow.readToEnd(40s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
  const std::string reply = slow.received();
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nrequest timeout: the request body stalled\n")) << reply;
}

// Five bodies of the largest size at once, announced with their heads: the
// budget holds three, the other two are refused at once with 503 and never
// sent; the three are served, and their room is free again afterwards.
TEST(Limits, BodiesBeyondTheBudgetAreRefusedOnTheHead) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string head = "POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kMaxRequestBody) + "\r\nExpect: 100-continue\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawConnection>(agent.port));
    ASSERT_TRUE(clients.back()->send(head));
  }
  std::vector<RawConnection*> continuing;
  size_t busy = 0;
  for (auto& c : clients) {
    ASSERT_TRUE(c->readUntil("\r\n\r\n"));
    if (c->received().rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0) {
      continuing.push_back(c.get());
      continue;
    }
    EXPECT_TRUE(c->readToEnd());
    const std::string reply = c->received();
    EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nserver busy\n")) << reply;
    ++busy;
  }
  EXPECT_EQ(continuing.size(), 3u);
  EXPECT_EQ(busy, 2u);

  // A valid policy of the largest size: an empty one, and blanks.
  const std::string body = "{}" + std::string(kMaxRequestBody - 2, ' ');
  std::vector<std::thread> senders;
  for (RawConnection* c : continuing) senders.emplace_back([c, &body] { c->send(body); });
  for (auto& t : senders) t.join();
  for (RawConnection* c : continuing) {
    EXPECT_TRUE(c->readUntil("\"rules\":[]}\n"));
    EXPECT_NE(c->received().find("HTTP/1.1 200 "), std::string::npos) << c->received();
  }

  RawConnection again(agent.port);
  ASSERT_TRUE(again.send(head));
  EXPECT_TRUE(again.readUntil("\r\n\r\n"));
  EXPECT_EQ(again.received(), "HTTP/1.1 100 Continue\r\n\r\n");
}

// The cases below take a minute or so of waiting each: they run as a test
// of their own beside the rest of the suite (see tests/CMakeLists.txt).

// Three bodies of the largest size, announced with their heads, then a byte
// every 5 s: the pace of each falls below the minimum once past its first
// 10 s, so it is cut with 408 and its room in the budget is free again. A
// small policy from another client, refused with 503 while they hold the
// budget, is then served (it got 503 for as long as they trickled before).
TEST(SlowClients, TrickledBodiesDoNotHoldTheBudget) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  const std::string head =
      "POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kMaxRequestBody) +
      "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> trickles;
  for (int i = 0; i < 3; ++i) {
    trickles.push_back(std::make_unique<RawConnection>(agent.port));
    ASSERT_TRUE(trickles.back()->send(head + " "));
  }
  ASSERT_EQ(agent.post("/policy", "{}").status, 503);  // the budget is all theirs

  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (auto next = std::chrono::steady_clock::now(); !stop; next += 5s) {
      while (!stop && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(50ms);
      for (auto& t : trickles) t->send(" ");  // the pace of the trickle; a closed one fails
    }
  });
  const std::string policy =
      R"({"mode":"monitor","default_action":"allow","rules":[{"action":"log","dst":"192.0.2.1"}]})";
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while ((status = agent.post("/policy", policy).status) == 503 &&
         std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(200ms);  // polling interval
  }
  stop = true;
  trickler.join();
  EXPECT_EQ(status, 200);
  for (auto& t : trickles) {
    EXPECT_TRUE(t->readToEnd());
    EXPECT_EQ(t->received().rfind("HTTP/1.1 408 ", 0), 0u) << t->received();
    EXPECT_TRUE(t->received().ends_with("\r\n\r\nrequest timeout: the request body is too slow\n"))
        << t->received();
  }
}

// 150 connections sending bodies at a steady 2 KiB a second, above the
// minimum pace, to an agent whose limit is 128 descriptors: those it cannot
// hold it closes, the slowest first, and a new client is served within
// 10 s. (Before, connections in a body were never closed: once the
// descriptors were gone, no new client was accepted until they ended.)
//
// Under wine the sockets are the wine server's descriptors, not the
// agent's: its limit does not bind them.
TEST(SlowClients, TricklingBodiesUnderFewDescriptorsLeaveRoomForNewClients) {
  if (agentIsWindows()) GTEST_SKIP() << "the open-file limit does not bind wine's sockets";
  constexpr size_t kBodies = 150;
  if (!haveOpenFiles(kBodies + 256))
    GTEST_SKIP() << "the test needs " << kBodies + 256 << " descriptors of its own";
  AgentsStartUnder launcher("prlimit --nofile=128:128 --");
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();

  // A body no route reads, dropped as it comes: the budget plays no part.
  const std::string head =
      "POST /events/clear HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kMaxRequestBody) +
      "\r\n\r\n";
  const std::string piece(2048, ' ');
  std::vector<std::unique_ptr<RawConnection>> bodies;
  for (size_t i = 0; i < kBodies; ++i) {
    bodies.push_back(std::make_unique<RawConnection>(agent.port));
    bodies.back()->send(head + piece);
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (auto next = std::chrono::steady_clock::now() + 1s; !stop; next += 1s) {
      while (!stop && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(50ms);
      for (auto& b : bodies) b->send(piece);  // the pace of the bodies; a closed one fails
    }
  });

  const auto start = std::chrono::steady_clock::now();
  RawConnection client(agent.port);
  ASSERT_TRUE(client.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(client.readToEnd(10s));
  EXPECT_EQ(client.received().rfind("HTTP/1.1 200 ", 0), 0u) << client.received();
  EXPECT_LE(std::chrono::steady_clock::now() - start, 10s);
  stop = true;
  trickler.join();
  EXPECT_TRUE(agent.process.running());
}

// The server's side of the TCP connection from 127.0.0.1:`clientPort` to
// 127.0.0.1:`serverPort`: whether a process still holds it (Linux's
// /proc/net/tcp; an inode of 0 is a socket its process has closed). Under
// wine the agent's sockets are Linux sockets all the same.
bool serverSideHeld(uint16_t serverPort, uint16_t clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto port = [](const std::string& address) {
      return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
    if (port(local) == serverPort && port(remote) == clientPort) return inode != "0";
  }
  return false;
}

// A large answer that its client never reads: once no byte of it has gone
// out for 60 s, the agent ends the connection (before, it held it, and the
// answer's memory, for as long as the client kept the connection open).
TEST(SlowClients, AnAnswerLeftUnreadEndsItsConnection) {
  RunningAgent agent({"-mode=disabled"});
  ASSERT_TRUE(agent.ready) << agent.process.log();
  // Larger than what the sockets' buffers take in.
  const std::string policy = R"({"rules":[{"action":"log","note":")" + std::string(12 << 20, 'n') + R"("}]})";
  ASSERT_EQ(agent.post("/policy", policy).status, 200);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(agent.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length), 0);
  const uint16_t clientPort = ntohs(mine.sin_port);
  const std::string get = "GET /policy HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return serverSideHeld(agent.port, clientPort); }));

  bool held = true;
  while (held && std::chrono::steady_clock::now() - start < 60s + kPatience) {
    std::this_thread::sleep_for(200ms);  // polling interval
    held = serverSideHeld(agent.port, clientPort);
  }
  EXPECT_FALSE(held);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55s);
  close(fd);
  EXPECT_EQ(agent.get("/status").status, 200);
}

}  // namespace
}  // namespace quelvane::e2e
