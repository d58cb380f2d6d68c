// Inputs the tests read from ../shared beside the source tree (the HTTP/2
// conformance checklist, the HPACK and QPACK corpora). A test whose input is
// absent ends at once: it is skipped, or it fails when VELK_REQUIRE_PEERS=1
// (`make test` sets it), so that a full run cannot pass without its inputs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace velk_test {

// <source tree>/../shared/<relative>.
inline std::filesystem::path shared_input(const char* relative) {
    return (std::filesystem::path(VELK_SOURCE_DIR) / ".." / "shared" / relative).lexically_normal();
}

// Whether a missing input fails the test instead of skipping it.
inline bool inputs_required() {
    const char* v = std::getenv("VELK_REQUIRE_PEERS");
    return v && std::strcmp(v, "1") == 0;
}

} // namespace velk_test

// In a test body: returns from the test unless `input` (a file or a
// directory) exists, failing it when inputs are required, else skipping it.
#define VELK_REQUIRE_INPUT(input)                                                                  \
    do {                                                                                           \
        const std::filesystem::path velk_input_ = (input);                                         \
        if (std::filesystem::exists(velk_input_)) break;                                           \
        if (::velk_test::inputs_required()) {                                                      \
            GTEST_FAIL() << velk_input_.string()                                                   \
                         << " is missing (VELK_REQUIRE_PEERS=1 requires it)";                      \
        } else {                                                                                   \
            GTEST_SKIP() << velk_input_.string() << " is missing";                                 \
        }                                                                                          \
    } while (0)
