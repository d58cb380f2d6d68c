// Timing helper of the C++ benchmarks.
#pragma once

#include <chrono>

// Runs `body` iters / 10 times to warm up, then `iters` times; returns the
// nanoseconds per iteration of the timed runs.
template <class F> double ns_per_iter(long iters, F&& body) {
    for (long i = 0; i < iters / 10; i++)
        body();
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iters; i++)
        body();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(iters);
}
