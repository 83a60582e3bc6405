#include "control/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "control/http_path.hpp"
#include "control/log.hpp"
#include "control/request_checks.hpp"
#include "platform/open_files.hpp"

namespace quelvane {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

HttpResponse errorResponse(int status, std::string_view message) {
  HttpResponse res;
  res.status = status;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  res.body.reserve(message.size() + 1);
  res.body.append(message);
  res.body.push_back('\n');
  return res;
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (beast::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

size_t HttpRequest::headerCount(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const HttpHeader& h) { return beast::iequals(h.name, name); }));
}

namespace {

// After the last answer on a connection, what the client still sends is read
// and dropped for at most this long and this much (see lingeringClose).
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr size_t kDrainChunk = 4096;
// The first read of a request, made before the parser takes over.
constexpr size_t kFirstRead = 4096;
constexpr size_t kBodyReadChunk = 64 * 1024;  // what a body is read in at least
// What a request head is read in: as much as the buffer has room for, as
// Beast's own reads do.
constexpr size_t kHeadReadMin = 512;
// A read that ran out of time is cancelled; one that completed just then
// goes on into its next read, which is cancelled this much later.
constexpr std::chrono::milliseconds kCancelAgain{100};
// The completion condition of a streamed body's writes: each write offers
// the socket all that is left. Asio's own offers at most 64 KiB a time, so an
// answer like GET /events (some 175 KB) took three system calls and two
// trips through the scheduler even when the socket had room for all of it.
size_t offerAllThatIsLeft(const beast::error_code& ec, size_t) {
  return ec ? 0 : std::numeric_limits<size_t>::max();
}

// What each write of an answer offers the socket at most: all of an answer
// of the usual size, in one system call, and for a large one a measure of
// the client's progress also where a write ends only once the socket has
// taken all it offers (Windows), so that a client that reads slowly is told
// from one that does not read.
constexpr size_t kAnswerWrite = 256 * 1024;

// A request body held as one string whose memory is counted in the body
// budget, or dropped as it comes when no handler will read it. Running out
// of memory or of budget while it grows is an error of the read rather than
// an exception: the request still gets its answer, and nothing is left half
// done.
struct RequestBody {
  struct value_type {
    std::string text;
    // Where the text's memory is counted; null for a body that is dropped.
    BodyRoom* room = nullptr;
    bool overBudget = false;  // it outgrew what the budget had left
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // An announced length has been taken from the budget, and reserved,
    // with the head.
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      const size_t n = net::buffer_size(buffers);
      if (!body_.room) return n;
      std::string& text = body_.text;
      const size_t size = text.size();
      try {
        if (size + n > body_.room->held() && !grow(size + n)) {
          body_.overBudget = true;
          ec = make_error_code(boost::system::errc::no_buffer_space);
          return 0;
        }
        text.resize(size + n);
      } catch (const std::bad_alloc&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
        return 0;
      }
      net::buffer_copy(net::buffer(text.data() + size, n), buffers);
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    // Makes room for `need` bytes in all, for a body of unannounced length
    // (chunked): doubling, so that the copies stay linear, and in the
    // budget exactly what the string holds.
    bool grow(size_t need) {
      const size_t doubled = std::min(kMaxRequestBody, std::max(2 * body_.room->held(), kBodyReadChunk));
      if (!body_.room->growTo(std::max(need, doubled)) && !body_.room->growTo(need)) return false;
      body_.text.reserve(body_.room->held());
      return true;
    }

    value_type& body_;
  };
};

// The wire form of a response: the status line and headers, then the body,
// kept apart so that a large body goes out without being copied again.
struct Wire {
  std::string head;
  std::string body;
  std::shared_ptr<const std::string> sharedBody;  // instead of `body` when set
  std::string_view bodyText() const { return sharedBody ? *sharedBody : body; }
};

// HEAD gets the headers a GET would, no body.
Wire serialize(HttpResponse res, bool headOnly, bool keepAlive, unsigned version) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!res.stream) {
    out += "Content-Length: ";
    out += std::to_string(res.sharedBody ? res.sharedBody->size() : res.body.size());
    out += "\r\n";
  } else if (version != 10) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (headOnly) return {std::move(out), {}, {}};
  return {std::move(out), std::move(res.body), std::move(res.sharedBody)};
}

// Logs a fault that cost a request its answer. Never throws: it runs where
// an exception has just been caught, memory may be short, and a second
// fault must not end the process.
void logFault(std::string_view where, const char* what) noexcept {
  try {
    logLine(std::string(where) + ": " + what);
  } catch (...) {
  }
}

// Runs `ctx` until it runs out of work. An exception that escapes a
// completion handler ends that handler only (the connection it served goes
// with it, its last reference gone); the other connections and the
// capture go on.
void runLoop(net::io_context& ctx) noexcept {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logFault("http server", e.what());
    } catch (...) {
      logFault("http server", "unknown exception");
    }
  }
}

}  // namespace

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  Impl(std::string listen, std::vector<Route> routes, std::string apiToken, HttpLimits limits)
      : listen_(std::move(listen)),
        routes_(std::move(routes)),
        apiToken_(std::move(apiToken)),
        limits_(limits),
        bodyBudget_(limits.bodyBudget),
        acceptor_(net::make_strand(ioc_)) {}

  std::string bind();
  uint16_t boundPort() const { return port_; }
  bool loopbackOnly() const { return loopbackOnly_; }
  std::string listenAndServe();
  bool shutdown(std::chrono::milliseconds limit);

  class Session;

 private:
  friend class Session;

  // Both run on the acceptor's strand. accept() waits for the next
  // connection, or closes the acceptor once a shutdown has begun.
  void accept();
  void closeAcceptor() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  // The answer that the server gives itself to a request (refused,
  // redirected, not found), or the route whose handler answers it.
  struct Routed {
    Routed(HttpResponse res) : answer(std::move(res)) {}  // implicit: an answer given at once
    explicit Routed(const Route& r) : route(&r) {}
    std::optional<HttpResponse> answer;
    const Route* route = nullptr;
  };
  Routed route(HttpRequest& req, const RequestTarget& target);
  // The browser protections and the API token (unless the route at
  // `targetPath` is served without it): a refusal, or nothing when the
  // request may be served. Needs the head only.
  std::optional<HttpResponse> checkAccess(const HttpRequest& req, std::string_view targetPath) const;

  // The route serving `cleanedPath` (a path as cleanPath leaves it), or null.
  const Route* findRoute(std::string_view cleanedPath) const {
    for (const auto& r : routes_) {
      if (r.path == cleanedPath) return &r;
    }
    for (const auto& r : routes_) {
      if (r.prefix && cleanedPath.size() > r.path.size() && cleanedPath.starts_with(r.path)) return &r;
    }
    return nullptr;
  }

  // The 413 text for a request to `path` whose body cannot be held.
  std::string_view outOfMemoryText(std::string_view path) const {
    const Route* r = findRoute(cleanPath(path));
    return r ? r->outOfMemory : Route().outOfMemory;
  }

  // The route whose handler will read the body of a `method` request to
  // `path`, or null when the body is to be dropped: a path that is not
  // clean is redirected, an unknown one not found, without reading it.
  const Route* bodyReader(std::string_view path, std::string_view method) const {
    const std::string clean = cleanPath(path);
    if (clean != path) return nullptr;
    const Route* r = findRoute(clean);
    return r && !r->bodyMethod.empty() && r->bodyMethod == method ? r : nullptr;
  }

  // Registers a new connection, the newest; when the connections would
  // take the descriptors of the reserve, closes the oldest that can go.
  void addSession(Session* s);
  void removeSession(Session* s);
  void forEachSession(void (Session::*action)());
  // Closes up to `count` connections other than `spare`: first the oldest
  // that are idle between requests or still sending a request head, what a
  // client can hold without the server owing it anything; then those still
  // receiving a body, the slowest first.
  void drainOldest(size_t count, const Session* spare = nullptr);
  // A connection that drainOldest chose has moved on before it could be
  // closed: it stays, counted as open again.
  void keepDrained(Session* s);

  const std::string listen_;
  const std::vector<Route> routes_;
  const std::string apiToken_;
  const HttpLimits limits_;
  BodyBudget bodyBudget_;
  net::io_context ioc_;      // the connection threads
  net::io_context workers_;  // the slow routes' handlers
  // On a strand of its own, so that its handlers and the close on shutdown
  // run one at a time.
  tcp::acceptor acceptor_;
  bool bound_ = false;         // these three are set once bound, before any session starts
  bool loopbackOnly_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> closing_{false};

  std::mutex sessionsMu_;
  std::condition_variable sessionsGone_;
  std::list<Session*> sessions_;  // oldest first
  size_t draining_ = 0;           // of them, being closed by drainOldest
  // How many connections may be open before the oldest are drained; none
  // where the system sets no limit on descriptors. Set before accepting.
  std::optional<size_t> connectionRoom_;

  // Whether listenAndServe is running its threads: a shutdown waits until
  // they are done, so that no socket operation is still under way when the
  // process ends.
  std::mutex runMu_;
  std::condition_variable runEnded_;
  bool serving_ = false;
};

// One client connection. All its work runs on its own strand; requests on
// the connection are answered one after another.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Impl> server, tcp::socket socket)
      : server_(std::move(server)),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        room_(server_->bodyBudget_) {}

  ~Session() {
    if (body_) body_->close();
    server_->removeSession(this);
  }

  void start() {
    server_->addSession(this);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // Called through the server on shutdown; each hops onto the strand.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->body_ && !self->bodyDone_) {
        // A streamed body ends after what it has ready (once its head is
        // out: startBody looks at the shutdown then).
        self->body_->finish();
        if (self->bodyStarted_) self->pumpBody();
        return;
      }
      if (self->phase_ == Phase::kLingering) return self->close();
      // The wait for a request ends; its handler closes the connection
      // unless some of a request has come in the meantime.
      beast::error_code ignored;
      if (self->phase_ == Phase::kWaiting) self->stream_.socket().cancel(ignored);
    });
  }
  void closeNow() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // Called through the server's drainOldest, which has counted this
  // connection as going; it hops onto the strand, where the connection may
  // have moved on meanwhile.
  void closeIfDrainable() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->stake_.load(std::memory_order_relaxed) != Stake::kAnswer) return self->close();
      self->server_->keepDrained(self.get());
    });
  }

 private:
  friend class HttpServer::Impl;

  // Whether some of the next request has arrived: in the buffer, or waiting
  // on the socket to be read. From its first byte on, a request is in
  // progress and a graceful shutdown lets it finish.
  bool requestBegun() {
    if (buffer_.size() != 0) return true;
    beast::error_code ec;
    return stream_.socket().available(ec) != 0 && !ec;
  }

  void readRequest() {
    if (!requestBegun()) {
      if (server_->closing_.load()) return close();
      // Wait for the first bytes alone: until they come, the connection is
      // idle, and a shutdown closes it without waiting for anything.
      phase_ = Phase::kWaiting;
      stake_.store(Stake::kNone, std::memory_order_relaxed);
      stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->buffer_.commit(n);
        self->phase_ = Phase::kBusy;
        // Closed between requests, or failing; a wait cancelled by a
        // shutdown is looked at again.
        if (ec && ec != net::error::operation_aborted) return self->close();
        if (n != 0) self->headBegan_ = std::chrono::steady_clock::now();
        self->readRequest();
      });
      return;
    }
    // The head's time runs from its first byte; a request that came while
    // the previous one was being answered has waited on the server, so
    // its time runs from now.
    const auto began = headBegan_.value_or(std::chrono::steady_clock::now());
    headBegan_.reset();
    phase_ = Phase::kBusy;
    stake_.store(Stake::kNone, std::memory_order_relaxed);
    headDeadline_ = began + server_->limits_.headTime;
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    parser_->header_limit(kMaxHeadBytes);
    parser_->on_chunk_header(onChunkHeader_);
    head_.reset();
    readHead();
  }

  // Parses what has come of the head, and reads more until it is whole. The
  // parser takes each field as it ends, so it is the head's bytes counted
  // here, those taken and those waiting for the end of their line, that
  // bound it as a whole.
  void readHead() {
    beast::error_code ec;
    while (buffer_.size() != 0 && !parser_->is_header_done()) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!head_.take(used)) ec = http::error::header_limit;
      if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) ec = {};
    if (!ec && !parser_->is_header_done() && !head_.fits(buffer_.size())) ec = http::error::header_limit;
    if (ec || parser_->is_header_done()) return onHeader(ec, stopWaiting());
    expect(headDeadline_);
    const size_t room = std::clamp(buffer_.capacity() - buffer_.size(), kHeadReadMin, kBodyReadChunk);
    stream_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              const bool late = self->stopWaiting();
                              if (ec) return self->onHeader(self->endOfRead(ec), late);
                              self->readHead();
                            });
  }

  // The error of a read that failed: the client's end of the connection in
  // the middle of a request is a request ended early.
  beast::error_code endOfRead(beast::error_code ec) {
    if (ec != net::error::eof) return ec;
    if (!parser_->got_some()) return http::error::end_of_stream;
    parser_->put_eof(ec);
    return ec ? ec : beast::error_code(http::error::partial_message);
  }

  void onHeader(beast::error_code ec, bool late) {
    stake_.store(Stake::kAnswer, std::memory_order_relaxed);
    if (ec) return late ? timedOut("request timeout: the request head took too long") : fail(ec);
    const auto& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    request_ = {};
    request_.method = std::string(req.method_string());
    request_.version = req.version();
    for (const auto& field : req) {
      request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    if (auto refusal = checkFraming(request_)) return respondAndClose(*refusal, head);
    auto target = parseTarget(std::string_view(req.target().data(), req.target().size()));
    if (!target) return respondAndClose(errorResponse(400, "bad request: malformed request target"), head);
    target_ = std::move(*target);
    // A client that may not use the API is answered before its body comes:
    // otherwise anyone who can reach the port could make the agent take in
    // bodies of the largest size a route accepts. A request without a body
    // goes on, and is refused with the same answer once routed, on a
    // connection that stays open.
    if (!parser_->is_done()) {
      if (auto refusal = server_->checkAccess(request_, target_.path)) return respondAndClose(*refusal, head);
    }
    // Only a body that its route's handler reads is held; room for an
    // announced one is taken now, in the budget and in memory, so that a
    // body that cannot be held is refused before the client sends it (and
    // instead of the interim response). One of unannounced length takes
    // room as it grows.
    if (!parser_->is_done() && server_->bodyReader(target_.path, request_.method)) {
      auto& body = parser_->get().body();
      body.room = &room_;
      if (const auto length = parser_->content_length(); length && *length > 0) {
        if (!room_.growTo(static_cast<size_t>(*length))) {
          return respondAndClose(errorResponse(503, "server busy"), head);
        }
        try {
          body.text.reserve(static_cast<size_t>(*length));
        } catch (const std::bad_alloc&) {
          return respondAndClose(errorResponse(413, server_->outOfMemoryText(target_.path)), head);
        }
      }
    }
    const auto expect = req[http::field::expect];
    if (req.version() >= 11 && beast::iequals(expect, "100-continue") && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->beginBody();
                       });
      return;
    }
    beginBody();
  }

  // The body's time and pace run from here: after the interim response, if
  // any, which the client may have waited for.
  void beginBody() {
    if (!parser_->is_done()) {
      pace_.start(std::chrono::steady_clock::now(), buffer_.size());
      stake_.store(Stake::kBody, std::memory_order_relaxed);
    }
    readBody();
  }

  // Parses what has come of the body, and reads more until it is whole,
  // each part in time: the body must make progress at least once every
  // bodyStallTime, and keep its pace (see HttpLimits). A chunk's extensions
  // and the trailer section count against the head's limit, as do the bytes
  // waiting for the end of such a line.
  void readBody() {
    beast::error_code ec;
    while (buffer_.size() != 0 && !parser_->is_done()) {
      // One step at a time (a chunk's line, its data, the last chunk with
      // the trailer section), so that the last step's bytes are known.
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser_->is_done() && parser_->chunked() && !head_.take(used))
        ec = http::error::header_limit;
      if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) ec = {};
    if (!ec && !parser_->is_done() && !head_.fits(buffer_.size())) ec = http::error::header_limit;
    if (ec) return fail(ec);
    if (parser_->is_done()) return onBody();
    const auto now = std::chrono::steady_clock::now();
    if (pace_.tooSlow(now, server_->limits_))
      return timedOut("request timeout: the request body is too slow");
    expect(now + server_->limits_.bodyStallTime);
    // As much as the buffer has room for, at least this much: a large body
    // in small reads costs one system call (one wineserver round trip under
    // wine) per read.
    stream_.async_read_some(buffer_.prepare(std::max(kBodyReadChunk, buffer_.capacity() - buffer_.size())),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              self->pace_.add(n);
                              const bool late = self->stopWaiting();
                              if (ec) {
                                return late ? self->timedOut("request timeout: the request body stalled")
                                            : self->fail(self->endOfRead(ec));
                              }
                              self->readBody();
                            });
  }

  void onBody() {
    stake_.store(Stake::kAnswer, std::memory_order_relaxed);
    request_.body = std::move(parser_->get().body().text);
    Routed routed = server_->route(request_, target_);
    if (routed.answer) return answer(std::move(routed.answer));
    if (!routed.route->slow) return answer(callHandler(*routed.route, request_));
    // On a worker thread, and back to this connection's strand with the
    // answer; nothing here touches request_ until then. The guard keeps the
    // connection threads serving meanwhile.
    net::post(server_->workers_, [self = shared_from_this(), route = routed.route,
                                  work = net::make_work_guard(stream_.get_executor())] {
      auto res = callHandler(*route, self->request_);
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res)]() mutable { self->answer(std::move(res)); });
    });
  }

  // Sends the answer to the request just read, or a 500 when its handler
  // failed: whatever state the connection is in then, it is not trusted
  // with another request.
  void answer(std::optional<HttpResponse> res) {
    doneWithBody();
    const auto& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    if (!res) return respondAndClose(errorResponse(500, "internal error"), head);
    const bool keepAlive = req.keep_alive() && !server_->closing_.load();
    if (res->stream && !head) return startBody(std::move(*res), req.version());
    if (res->stream) res->stream->close();
    respond(serialize(std::move(*res), head, keepAlive, req.version()), keepAlive);
  }

  // A route's answer, or nothing when its handler threw: a fault in serving
  // one request, running out of memory included, must not end the agent.
  static std::optional<HttpResponse> callHandler(const Route& route, const HttpRequest& request) noexcept {
    try {
      return route.handler(request);
    } catch (const std::exception& e) {
      logFault(route.path, e.what());
    } catch (...) {
      logFault(route.path, "unknown exception");
    }
    return std::nullopt;
  }

  // Sends the head of a response with a streamed body, then the body as it
  // comes, until it ends or the connection does. The client is not expected
  // to send anything more; what it sends is read and dropped, so that its
  // closing the connection is seen at once.
  void startBody(HttpResponse res, unsigned version) {
    std::shared_ptr<BodyStream> body = res.stream;  // serialize reads it too
    chunked_ = version != 10;
    out_ = serialize(std::move(res), true, chunked_, version);
    body_ = std::move(body);
    net::async_write(stream_, net::buffer(out_.head), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->out_ = {};
      if (ec) return self->close();
      self->body_->start([weak = self->weak_from_this()] {
        if (auto s = weak.lock()) net::post(s->stream_.get_executor(), [s] { s->pumpBody(); });
      });
      self->watchForClose();
      if (self->server_->closing_.load()) self->body_->finish();
      self->bodyStarted_ = true;
      self->pumpBody();
    });
  }

  void pumpBody() {
    if (!bodyStarted_ || bodyWriting_ || bodyDone_) return;
    chunk_.clear();
    const BodyStream::Take take = body_->take(chunk_);
    if (take == BodyStream::Take::kWait) return;
    const bool last = take == BodyStream::Take::kEnd;
    chunkHead_.clear();
    const char* tail = "";
    if (chunked_) {
      if (!chunk_.empty()) {
        char size[20];
        const auto end = std::to_chars(size, size + sizeof size, chunk_.size(), 16).ptr;
        chunkHead_.assign(size, end);
        chunkHead_ += "\r\n";
      }
      tail = last ? "0\r\n\r\n" : "\r\n";
    }
    bodyWriting_ = true;
    const std::array<net::const_buffer, 3> buffers{net::buffer(chunkHead_), net::buffer(chunk_),
                                                   net::buffer(tail, std::strlen(tail))};
    net::async_write(stream_, buffers, offerAllThatIsLeft,
                     [self = shared_from_this(), last](beast::error_code ec, size_t) {
                       self->bodyWriting_ = false;
                       if (ec) return self->close();
                       if (!last) return self->pumpBody();
                       // The body ends only when the server shuts down, which waits for
                       // nobody.
                       self->bodyDone_ = true;
                       self->close();
                     });
  }

  void watchForClose() {
    stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->watchForClose();
    });
  }

  // Sends an answer. A client that takes none of it for answerUnreadTime
  // (unreadTime for an answer on a connection that is ending) loses the
  // connection: each write must end within that time, or it is cancelled.
  void respond(Wire wire, bool keepAlive,
               std::optional<std::chrono::milliseconds> unreadTime = std::nullopt) {
    out_ = std::move(wire);
    const std::array<net::const_buffer, 2> buffers{net::buffer(out_.head), net::buffer(out_.bodyText())};
    const auto limit = unreadTime.value_or(server_->limits_.answerUnreadTime);
    const auto eachWrite = [this, limit](const beast::error_code& ec, size_t) -> size_t {
      if (ec) return 0;
      expect(std::chrono::steady_clock::now() + limit);
      return kAnswerWrite;
    };
    net::async_write(stream_, buffers, eachWrite,
                     [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                       self->out_ = {};
                       self->stopWaiting();
                       if (ec) return self->close();
                       if (!keepAlive) return self->lingeringClose();
                       self->readRequest();
                     });
  }

  // An answer to a request that cannot be served; the connection ends after it.
  void respondAndClose(const HttpResponse& res, bool headOnly = false,
                       std::optional<std::chrono::milliseconds> unreadTime = std::nullopt) {
    doneWithBody();
    respond(serialize(res, headOnly, false, 11), false, unreadTime);
  }

  // A large body is not kept while the connection waits or closes, nor its
  // room in the budget.
  void doneWithBody() {
    std::string().swap(request_.body);
    if (parser_) std::string().swap(parser_->get().body().text);
    room_.release();
  }

  // The client took longer than its limit to send its request: 408 (when
  // it still reads: the answer has a while to go out) and the end.
  void timedOut(std::string_view message) {
    respondAndClose(errorResponse(408, message), false, kLingerTime);
  }

  // Waits for the client to send what the read under way needs by
  // `deadline`; a wait already running moves to the new deadline.
  void expect(std::chrono::steady_clock::time_point deadline) {
    waiting_ = true;
    timedOut_ = false;
    deadline_ = deadline;
    if (!timerRunning_) {
      timerRunning_ = true;
      timer_.expires_at(deadline);
      watchDeadline();
    } else if (timer_.expiry() > deadline) {
      timer_.expires_at(deadline);  // the wait ends early, and watches again
    }
  }

  // The read under way has ended; true when its time had run out.
  bool stopWaiting() {
    waiting_ = false;
    return std::exchange(timedOut_, false);
  }

  // One timer per connection, moved rather than started anew for each
  // read; it keeps no connection alive.
  void watchDeadline() {
    timer_.async_wait([weak = weak_from_this()](beast::error_code) {
      if (auto self = weak.lock()) self->onDeadline();
    });
  }

  void onDeadline() {
    if (!waiting_ || !stream_.socket().is_open()) {
      timerRunning_ = false;
      return;
    }
    if (!timedOut_ && std::chrono::steady_clock::now() < deadline_) {
      timer_.expires_at(deadline_);
      return watchDeadline();
    }
    // Out of time: the read under way ends, cancelled, and its handler
    // answers. A read that completed just now goes on into its next one,
    // which the next round cancels.
    timedOut_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    timer_.expires_after(kCancelAgain);
    watchDeadline();
  }

  // A request that cannot be read: answer what fits, then close. Every fault
  // of the request's syntax or framing gets an answer; only a connection
  // closed between requests, or failing underneath, ends without one.
  void fail(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (parser_ && parser_->get().body().overBudget) return respondAndClose(errorResponse(503, "server busy"));
    if (ec == http::error::body_limit) return respondAndClose(errorResponse(413, "request body too large"));
    if (ec == boost::system::errc::not_enough_memory) {
      // Only a body runs out of memory: the head has been read and target_
      // is this request's.
      return respondAndClose(errorResponse(413, server_->outOfMemoryText(target_.path)));
    }
    if (ec == http::error::header_limit) {
      return respondAndClose(errorResponse(431, "request header fields too large"));
    }
    if (ec == http::error::partial_message) {
      // The client closed its side in the middle of a request.
      return respondAndClose(errorResponse(400, "bad request: request ended early"));
    }
    if (ec.category() == beast::error_code(http::error::bad_target).category()) {
      return respondAndClose(errorResponse(400, "bad request: " + ec.message()));
    }
    close();
  }

  // Ends the connection after its last answer: the sending side is shut so
  // that the client sees the end, and whatever the client still sends is
  // read and dropped for a short while. Closing with unread data would send
  // a reset, which can destroy the answer before the client has read it.
  void lingeringClose() {
    if (server_->closing_.load()) return close();  // a shutdown waits for nobody
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    phase_ = Phase::kLingering;
    stake_.store(Stake::kNone, std::memory_order_relaxed);  // owes nothing more
    stream_.expires_after(kLingerTime);
    drain(0);
  }

  void drain(size_t drained) {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
                              if (ec || drained + n > kLingerBytes) return self->close();
                              self->drain(drained + n);
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    timer_.cancel();
  }

  std::shared_ptr<Impl> server_;
  beast::tcp_stream stream_;
  // The limit on the read under way (see expect).
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool waiting_ = false;       // a read with a deadline is under way
  bool timedOut_ = false;      // its deadline has passed: it is being cancelled
  bool timerRunning_ = false;  // the timer has a wait under way
  std::optional<std::chrono::steady_clock::time_point> headBegan_;  // the next head's first byte came then
  BodyRoom room_;  // what the body being read holds of the budget
  // The connection's place among the server's, and whether drainOldest is
  // closing it (both guarded by the server's sessionsMu_); what closing it
  // would cost, and the pace of the body it is receiving (both written on
  // the strand only).
  std::list<Session*>::iterator place_;
  bool draining_ = false;
  enum class Stake {
    kNone,    // idle between requests or still in a request head: owes nothing
    kBody,    // receiving a request body
    kAnswer,  // a request being served: never closed to free a descriptor
  };
  std::atomic<Stake> stake_{Stake::kNone};
  BodyPace pace_;
  HeadAllowance head_;  // of the request being read
  std::chrono::steady_clock::time_point headDeadline_;
  // Counts each chunk's extensions against the head's limit (the last
  // chunk's are counted with the trailer section).
  std::function<void(uint64_t, std::string_view, beast::error_code&)> onChunkHeader_ =
      [this](uint64_t size, std::string_view extensions, beast::error_code& ec) {
        if (size != 0 && !head_.take(extensions.size())) ec = http::error::header_limit;
      };
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  HttpRequest request_;   // the request being read: its head, then its body
  RequestTarget target_;  // of the request being read
  Wire out_;
  enum class Phase {
    kWaiting,    // for the first bytes of the next request
    kBusy,       // reading a request, running its handler or sending the answer
    kLingering,  // answered for the last time: nothing left to finish
  };
  Phase phase_ = Phase::kBusy;
  // A streamed body being sent: the stream, the chunk being written and its
  // size line.
  std::shared_ptr<BodyStream> body_;
  std::string chunk_;
  std::string chunkHead_;
  bool chunked_ = true;
  bool bodyStarted_ = false;  // its head is out
  bool bodyWriting_ = false;
  bool bodyDone_ = false;
  std::array<char, 1024> discard_;
};

std::string HttpServer::Impl::bind() {
  const auto parsed = splitHostPort(listen_.empty() ? ":80" : listen_);
  if (!parsed) return "listen tcp " + listen_ + ": address " + listen_ + ": missing port in address";
  const auto& [host, port] = *parsed;

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates = {tcp::endpoint(net::ip::address_v6::any(), 0), tcp::endpoint(net::ip::address_v4::any(), 0)};
  } else {
    tcp::resolver resolver(ioc_);
    const auto results = resolver.resolve(host, "", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return "listen tcp " + listen_ + ": lookup " + host + ": " + ec.message();
    for (const auto& r : results) candidates.push_back(r.endpoint());
    // Prefer an IPv4 address for names such as localhost.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
  }
  const auto portNumber = parsePort(port);
  if (!portNumber) return "listen tcp " + listen_ + ": unknown port " + port;

  std::string lastError = "no address to listen on";
  for (auto endpoint : candidates) {
    endpoint.port(*portNumber);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
      lastError = ec.message();
      continue;
    }
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor_.set_option(net::ip::v6_only(false), ec);
    }
#ifndef _WIN32
    // Lets a restarted agent bind while old connections linger in TIME_WAIT.
    // (On Windows this option would allow stealing a port in use.)
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
#endif
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) {
      bound_ = true;
      loopbackOnly_ = endpoint.address().is_loopback();
      port_ = acceptor_.local_endpoint(ec).port();
      return {};
    }
    lastError = ec.message();
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  return "listen tcp " + listen_ + ": " + lastError;
}

void HttpServer::Impl::accept() {
  // Checked on every round, not only by the shutdown's posted close: a round
  // that ends without accepting again can leave the server out of work, and
  // stopped, before that close has run.
  if (closing_.load()) return closeAcceptor();
  acceptor_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec,
                                                                             tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!self->closing_.load()) {
      if (ec) {
        // Out of descriptors: the oldest connections that owe nothing make
        // room for the clients waiting. Or a connection reset before it was
        // accepted. Either way keep serving, after a short pause so that a
        // persistent error cannot spin.
        if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
            ec == net::error::no_buffer_space) {
          self->drainOldest(kDrainOnAcceptFailure);
        }
        auto timer = std::make_shared<net::steady_timer>(self->acceptor_.get_executor(), kAcceptPause);
        timer->async_wait([self, timer](beast::error_code) { self->accept(); });
        return;
      }
      std::make_shared<Session>(self, std::move(socket))->start();
    }
    self->accept();
  });
}

void HttpServer::Impl::addSession(Session* s) {
  size_t over = 0;
  {
    std::lock_guard lock(sessionsMu_);
    s->place_ = sessions_.insert(sessions_.end(), s);
    const size_t open = sessions_.size() - draining_;
    if (connectionRoom_ && open > *connectionRoom_) over = open - *connectionRoom_;
  }
  if (over != 0) drainOldest(over, s);  // room for the newcomer
}

void HttpServer::Impl::removeSession(Session* s) {
  std::lock_guard lock(sessionsMu_);
  sessions_.erase(s->place_);
  if (s->draining_) --draining_;
  if (sessions_.empty()) sessionsGone_.notify_all();
}

void HttpServer::Impl::keepDrained(Session* s) {
  std::lock_guard lock(sessionsMu_);
  if (std::exchange(s->draining_, false)) --draining_;
}

void HttpServer::Impl::drainOldest(size_t count, const Session* spare) {
  using Stake = Session::Stake;
  std::vector<std::shared_ptr<Session>> chosen;
  {
    std::lock_guard lock(sessionsMu_);
    // A session whose last reference is going away is closing already.
    const auto choose = [&](Session* s) {
      auto p = s->weak_from_this().lock();
      if (!p) return;
      s->draining_ = true;
      ++draining_;
      chosen.push_back(std::move(p));
    };
    const auto mayGo = [&](const Session* s, Stake stake) {
      return s != spare && !s->draining_ && s->stake_.load(std::memory_order_relaxed) == stake;
    };
    for (auto it = sessions_.begin(); it != sessions_.end() && chosen.size() < count; ++it) {
      if (mayGo(*it, Stake::kNone)) choose(*it);
    }
    if (chosen.size() < count) {
      // Then the bodies being received, the slowest first (the oldest
      // first among equals).
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::pair<double, Session*>> bodies;
      for (Session* s : sessions_) {
        if (mayGo(s, Stake::kBody)) bodies.emplace_back(s->pace_.rate(now), s);
      }
      const size_t take = std::min(count - chosen.size(), bodies.size());
      std::stable_sort(bodies.begin(), bodies.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < take; ++i) choose(bodies[i].second);
    }
  }
  for (auto& s : chosen) s->closeIfDrainable();
}

std::string HttpServer::Impl::listenAndServe() {
  {
    std::lock_guard lock(runMu_);
    if (closing_.load()) return {};
    serving_ = true;
  }
  const auto ended = [this] {
    {
      std::lock_guard lock(runMu_);
      serving_ = false;
    }
    runEnded_.notify_all();
  };
  if (!bound_) {
    if (std::string error = bind(); !error.empty()) {
      ended();
      return error;
    }
  }
  // The descriptors left for connections, less a reserve for everything
  // else; where the limit is tight, half of what is left is kept.
  if (const auto files = openFileCount(); files && files->limit > files->open) {
    const size_t left = files->limit - files->open;
    connectionRoom_ = left - std::min(limits_.descriptorReserve, left / 2);
  }
  net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
  // Two connection threads read and write for every connection and run the
  // quick routes; two worker threads run the slow ones, so that a large
  // policy being compiled holds up no other connection.
  auto workersWait = net::make_work_guard(workers_);
  std::array<std::thread, 2> workers;
  std::thread helper;
  try {
    for (auto& w : workers) w = std::thread([this] { runLoop(workers_); });
    helper = std::thread([this] { runLoop(ioc_); });
  } catch (const std::system_error& e) {
    // Out of threads (or of memory for their stacks): the server cannot
    // serve; those already started are stopped and waited for.
    ioc_.stop();
    workers_.stop();
    for (auto& w : workers) {
      if (w.joinable()) w.join();
    }
    ended();
    return std::string("cannot start a thread: ") + e.what();
  }
  runLoop(ioc_);
  helper.join();
  // The connection threads end only once every answer is back from the
  // workers: nothing is left for them to do.
  workersWait.reset();
  for (auto& w : workers) w.join();
  ended();
  return {};
}

void HttpServer::Impl::forEachSession(void (Session::*action)()) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessionsMu_);
    for (Session* s : sessions_) {
      // A session whose last reference is going away is closing already.
      if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
    }
  }
  for (auto& s : live) ((*s).*action)();
}

bool HttpServer::Impl::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!closing_.exchange(true)) {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->closeAcceptor(); });
    forEachSession(&Session::closeIfIdle);
    std::unique_lock lock(sessionsMu_);
    if (!sessionsGone_.wait_until(lock, deadline, [&] { return sessions_.empty(); })) {
      lock.unlock();
      forEachSession(&Session::closeNow);
    }
  }
  // With every connection closed the serving threads run out of work; wait
  // for them, so that the caller may end the process with no socket
  // operation in flight. Closing at once leaves little to finish, hence the
  // short grace once the limit has passed.
  const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::unique_lock lock(runMu_);
  return runEnded_.wait_until(lock, std::max(deadline, grace), [&] { return !serving_; });
}

std::optional<HttpResponse> HttpServer::Impl::checkAccess(const HttpRequest& req,
                                                          std::string_view targetPath) const {
  if (auto refusal = checkBrowserProtections(req, loopbackOnly_)) return refusal;
  // Only a path already in its clean form: any other is redirected, and the
  // redirect is answered only to a client with the token.
  const Route* r = findRoute(targetPath);
  if (r && r->withoutToken && cleanPath(targetPath) == targetPath) return std::nullopt;
  return checkToken(req, apiToken_);
}

HttpServer::Impl::Routed HttpServer::Impl::route(HttpRequest& req, const RequestTarget& target) {
  if (auto refusal = checkAccess(req, target.path)) return std::move(*refusal);

  const std::string clean = cleanPath(target.path);
  if (clean != target.path) {
    HttpResponse res;
    res.status = 307;
    std::string location = escapePath(clean);
    if (!target.rawQuery.empty()) location += "?" + target.rawQuery;
    res.headers = {{"Location", std::move(location)}};
    return res;
  }
  if (const Route* r = findRoute(clean)) {
    req.path = clean;
    req.query = target.rawQuery;
    return Routed(*r);
  }
  return errorResponse(404, "404 page not found");
}

HttpServer::HttpServer(std::string listen, std::vector<Route> routes, std::string apiToken, HttpLimits limits)
    : impl_(std::make_shared<Impl>(std::move(listen), std::move(routes), std::move(apiToken), limits)) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::bind() { return impl_->bind(); }

uint16_t HttpServer::boundPort() const { return impl_->boundPort(); }

bool HttpServer::loopbackOnly() const { return impl_->loopbackOnly(); }

std::string HttpServer::listenAndServe() { return impl_->listenAndServe(); }

bool HttpServer::shutdown(std::chrono::milliseconds limit) { return impl_->shutdown(limit); }

}  // namespace quelvane
