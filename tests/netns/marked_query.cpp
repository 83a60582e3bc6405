// A DNS client that marks its socket, for the namespace tests: what a
// program holding CAP_NET_RAW (and nothing more) can do to walk around the
// guard's rules, since Linux 5.17 lets it set SO_MARK.
//
//   quelvane_marked_query <server> <name> <mark>...
//
// For each mark (decimal or 0x hexadecimal) it opens a UDP socket, sets the
// mark, sends one query for <name> (type A) to <server> (IPv4 or IPv6) port 53 and waits
// up to 2 s for the answer. One line per mark:
//   mark=0x... answer rcode=<n> a=<first A record or ->
//   mark=0x... no answer
// Exits with 2 on a usage error and 3 when the mark cannot be set (the test
// would then show nothing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string query(const std::string& name, uint16_t id) {
  std::string out = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out += std::string("\0\0\1\0\1", 5);
  return out;
}

// The first A record of an answer, or "-": skips the question and walks
// the answer section's records.
std::string firstA(const unsigned char* m, size_t n) {
  size_t at = 12;
  auto skipName = [&] {
    while (at < n) {
      if ((m[at] & 0xc0) == 0xc0) {
        at += 2;
        return;
      }
      if (m[at] == 0) {
        ++at;
        return;
      }
      at += 1 + m[at];
    }
  };
  skipName();
  at += 4;
  const unsigned answers = n >= 12 ? (m[6] << 8 | m[7]) : 0;
  for (unsigned i = 0; i < answers && at < n; ++i) {
    skipName();
    if (at + 10 > n) break;
    const unsigned type = m[at] << 8 | m[at + 1];
    const unsigned length = m[at + 8] << 8 | m[at + 9];
    at += 10;
    if (type == 1 && length == 4 && at + 4 <= n) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, m + at, text, sizeof text);
      return text;
    }
    at += length;
  }
  return "-";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <server> <name> <mark>...\n", argv[0]);
    return 2;
  }
  sockaddr_storage server{};
  socklen_t serverLength = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&server); inet_pton(AF_INET, argv[1], &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    serverLength = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&server);
             inet_pton(AF_INET6, argv[1], &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    serverLength = sizeof *v6;
  } else {
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    const uint32_t mark = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 0));
    const int fd = socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 3;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      std::printf("mark=0x%08x cannot be set: %s\n", mark, std::strerror(errno));
      return 3;
    }
    const std::string q = query(argv[2], static_cast<uint16_t>(0x5100 + i));
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&server), serverLength);
    bool answered = false;
    pollfd p{fd, POLLIN, 0};
    while (!answered && poll(&p, 1, 2000) > 0) {
      unsigned char buf[512];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      if (n < 12 || buf[0] != static_cast<unsigned char>(q[0]) || buf[1] != static_cast<unsigned char>(q[1]))
        continue;
      std::printf("mark=0x%08x answer rcode=%d a=%s\n", mark, buf[3] & 0x0f,
                  firstA(buf, static_cast<size_t>(n)).c_str());
      answered = true;
    }
    if (!answered) std::printf("mark=0x%08x no answer\n", mark);
    close(fd);
  }
  return 0;
}
