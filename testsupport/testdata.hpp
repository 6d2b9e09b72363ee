// Where the tests find the conformance data kept in the repository.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kt::testing {

// The repository's testdata folder (KT_TESTDATA, set by ctest), or "testdata" when unset.
inline std::filesystem::path testdataDir() {
  const char* v = std::getenv("KT_TESTDATA");
  return v && *v ? std::filesystem::path(v) : std::filesystem::path("testdata");
}

}  // namespace kt::testing
