// The console build's standard streams when they are pipes: bytes as they are, no console mode.
#include "cmd/launcher/console_windows.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace launcher {
namespace {

struct pipePair {
  HANDLE read = nullptr, write = nullptr;
  pipePair() { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0)); }
  ~pipePair() {
    closeWrite();
    if (read) CloseHandle(read);
  }
  void closeWrite() {
    if (write) CloseHandle(write);
    write = nullptr;
  }
};

class stringSink : public textOutput {
 public:
  std::string text;
  void write(std::string_view t) override { text += t; }
};

// Puts a handle in place of a standard one for the life of the object.
struct stdHandle {
  DWORD which;
  HANDLE old;
  stdHandle(DWORD w, HANDLE h) : which(w), old(GetStdHandle(w)) { SetStdHandle(w, h); }
  ~stdHandle() { SetStdHandle(which, old); }
};

TEST(WindowsInput, PipedLinesAndTheirEnd) {
  pipePair p;
  const std::string typed = "an\r\nmật khẩu";
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(p.write, typed.data(), static_cast<DWORD>(typed.size()), &done, nullptr));
  p.closeWrite();
  const stdHandle in(STD_INPUT_HANDLE, p.read);

  windowsInput input;
  EXPECT_FALSE(input.consoleMode());
  bufferedReader reader(input);
  stringSink err;
  auto user = readLine(reader);
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(*user, "an");
  auto password = readPassword(reader, err);
  ASSERT_TRUE(password) << password.error().text();
  EXPECT_EQ(*password, "mật khẩu");
  EXPECT_EQ(err.text, "");  // no prompt when the input is not a console
  auto after = readLine(reader);
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), errEndOfInput));
}

TEST(WindowsOutput, RedirectedTextIsUTF8) {
  pipePair p;
  {
    const stdHandle out(STD_OUTPUT_HANDLE, p.write);
    windowsOutput o(STD_OUTPUT_HANDLE);
    EXPECT_FALSE(o.isConsole());
    o.write("Đã mở Flash Player (PID 7).\n");
  }
  p.closeWrite();
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(p.read, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  EXPECT_EQ(got, "Đã mở Flash Player (PID 7).\n");
}

// Ctrl+C while the password is typed with echo off: the console mode comes back before the
// process would end.
TEST(WindowsInput, InterruptRestoresTheConsoleMode) {
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  const HANDLE con = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(con, INVALID_HANDLE_VALUE);
  {
    const stdHandle in(STD_INPUT_HANDLE, con);
    static HANDLE seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Registered before the launcher's handler, so asked after it: keeps this process alive.
    ASSERT_TRUE(SetConsoleCtrlHandler(
        [](DWORD) -> BOOL {
          SetEvent(seen);
          return TRUE;
        },
        TRUE));
    windowsInput input;
    const auto mode = input.consoleMode();
    ASSERT_TRUE(mode);
    ASSERT_NE(*mode & consoleEchoInput, 0u);
    input.restoreOnInterrupt(*mode);
    ASSERT_TRUE(input.setConsoleMode(*mode & ~consoleEchoInput));
    ASSERT_EQ(input.consoleMode(), *mode & ~consoleEchoInput);
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    ASSERT_EQ(WaitForSingleObject(seen, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(input.consoleMode(), mode);
  }
  CloseHandle(con);
  FreeConsole();
}

}  // namespace
}  // namespace launcher
