// The random numbers of the soaks: splitmix64, the same on every platform,
// so that a seed replays exactly.
#pragma once

#include <cstdint>

namespace reliability {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int Pick(int n) { return int(Next() % std::uint64_t(n)); }  // 0 to n - 1
    int Between(int low, int high) { return low + Pick(high - low + 1); }
    bool Percent(int p) { return Pick(100) < p; }

private:
    std::uint64_t state_;
};

}  // namespace reliability
