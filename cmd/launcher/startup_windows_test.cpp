// The projector's command line as the system itself splits it.
#include <gtest/gtest.h>
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <vector>

#include "cmd/launcher/startup.hpp"
#include "cmd/launcher/startup_test.hpp"
#include "lib/system_windows.hpp"
#include "lib/wide_windows.hpp"
#include "lib/winargs.hpp"

namespace launcher {
namespace {

// Copies the arguments out before one LocalFree releases the block that holds both the pointer
// array and its strings.
std::vector<std::string> systemSplit(const std::string& line) {
  using splitFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  const auto split = kt::systemProcedure<splitFn>(L"shell32.dll", "CommandLineToArgvW");
  EXPECT_NE(split, nullptr);
  int n = 0;
  LPWSTR* argv = split(kt::wide(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(kt::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// The quoted program path comes first because CommandLineToArgvW parses the first argument by
// simpler rules, without backslash escapes. Comparing the whole vector catches an argument that
// splits in two, vanishes when empty or changes its text.
TEST(QuoteWindowsArg, TheSystemParserGivesBackOneArgument) {
  const std::string& exe = testing::projectorPath;
  for (const std::string& arg : testing::awkwardArgs) {
    // Names the failing argument in the test output.
    SCOPED_TRACE(arg);
    EXPECT_EQ(systemSplit(kt::quoteWindowsArg(exe) + " " + kt::quoteWindowsArg(arg)), (std::vector<std::string>{exe, arg}));
  }
}


}  // namespace
}  // namespace launcher
