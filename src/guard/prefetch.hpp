// A hint for the capture thread's stores into memory that readers share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelvane {

// Asks for the cache lines of `bytes` at `p` in a writable state, ahead of
// the stores that will fill them. A slot that a reader on another core has
// read since its last use is shared with that core; without this, the stores
// into it would wait for the other core to give it up.
inline void prefetchForWrite(const void* p, size_t bytes) {
  constexpr uintptr_t kLine = 64;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kLine - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + bytes - 1;
  for (uintptr_t line = first; line <= last; line += kLine) {
    const char* at = reinterpret_cast<const char*>(line);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // The compilers emit a read prefetch for __builtin_prefetch(p, 1) unless
    // told the CPU has PREFETCHW; every x86-64 CPU that runs the agent has it
    // or runs it as a no-op.
    asm volatile("prefetchw %0" ::"m"(*at));
#elif defined(__GNUC__)
    __builtin_prefetch(at, 1, 3);
#endif
  }
}

}  // namespace quelvane
