// Writes a block list of N names (default 1,000,000) as a hosts file on
// standard output: the real-length names of everyday_traffic's
// blocklistName, for bench/list_put.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "everyday_traffic.hpp"

int main(int argc, char** argv) {
  const long long count = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  std::string out;
  std::fputs("# generated block list\n127.0.0.1 localhost\n", stdout);
  for (long long i = 0; i < count; ++i) {
    out += "0.0.0.0 ";
    out += quelvane::bench::blocklistName(i);
    out += '\n';
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
