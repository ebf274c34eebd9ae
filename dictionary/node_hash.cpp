// dictionary/node_hash.cpp: the process's secret for the index hash.
// Drawn once, before main (or as the library loads), and never changed:
// every stored hash (the index cells, the token lists' keys) depends on it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>

#include "dictionary/node_hash.h"

namespace {

// A 64-bit mix (splitmix64's finaliser) for the fallback below.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The secret comes from the system's random source; should that be
// missing, the clock and the addresses the loader chose still make it differ
// from run to run.
NodeHashSecret DrawSecret() {
  int local = 0;
  uint64_t k0 = Mix((uint64_t)std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t k1 = Mix(k0 ^ (uint64_t)(uintptr_t)&local ^ ((uint64_t)(uintptr_t)&Mix << 17));
  try {
    std::random_device source;
    for (int i = 0; i < 2; i++) {
      k0 = (k0 << 32 | k0 >> 32) ^ (uint64_t)source();
      k1 = (k1 << 32 | k1 >> 32) ^ (uint64_t)source();
    }
  } catch (const std::exception&) {
    // Keep the fallback.
  }
  return NodeHashSecret{k0, k1};
}

}  // namespace

NodeHashSecret gNodeHashSecret = DrawSecret();
