// The windowed launcher's classic window, driven from outside against the development server.
// The harness (classic.sh) sets:
//   KT_CLASSIC_DIR  a folder with KorviTal.exe, launcher.json naming the server, FlashPlayer.exe
//   KT_DEV_ORIGIN   the development server, for its switches
//   KT_SHOTS        where screenshots are asked for (see driver::screenshot)
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/launcher/classic/classic_flows.hpp"
#include "lib/formenc.hpp"
#include "lib/httpclient.hpp"
#include "lib/osenv.hpp"
#include "lib/wide.hpp"
#include "lib/win32_windows.hpp"
#include "testpeers/classic/driver.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::control;
using launcher::specOf;

std::string env(const char* name) { return kt::getenv(name); }

// Window class names are case-insensitive in Windows, so the tests fold them before comparing:
// "Button" and "BUTTON" are the same class. Only ASCII letters change.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Sets a switch of the development server (an empty value turns it off).
void devSwitch(const std::string& name, const std::string& value) {
  // A failed ASSERT in here returns from devSwitch alone: the test is marked as failed, but its
  // caller goes on.
  kt::http::client c;
  kt::http::request req;
  req.method = "POST";
  req.url = env("KT_DEV_ORIGIN") + "/__dev/switch";
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = kt::encodeForm({{"name", {name}}, {"value", {value}}});
  auto r = c.open(kt::background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->head.status, 200) << name << "=" << value;
}

// One launcher process with its window.
class Classic : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a switch set by one test does not stay on in the server for
  // the next.
  void TearDown() override {
    for (const auto& [name, value] : switches_) devSwitch(name, "");
    // launch may have stopped before there was a window, and a test may have closed it already; in
    // both cases there is nothing to close or wait for.
    if (proc_ && window_ && IsWindow(window_)) {
      PostMessageW(window_, WM_CLOSE, 0, 0);
      (void)proc_->wait(10s);
    }
    // The variable lives in the test's own process, and launchers started later would inherit it.
    SetEnvironmentVariableW(L"KT_PROJECTOR_MODE", nullptr);
  }

  // The process is stored first because its pid is what ties the awaited window to this launcher
  // rather than to another one. A failed ASSERT leaves window_ null and returns to the test, which
  // goes on.
  void launch(std::vector<std::string> args = {}) {
    auto p = driver::start(env("KT_CLASSIC_DIR") + "\\KorviTal.exe", args);
    ASSERT_TRUE(p.has_value());
    proc_ = std::move(*p);
    window_ = driver::waitWindow(L"KorviTalLauncherWindow", proc_->pid());
    ASSERT_NE(window_, nullptr) << "no launcher window";
  }
  // Called before launch in these tests, so that the launcher meets the switched server from its
  // first request. The name is recorded even when devSwitch fails, and TearDown then turns it off
  // all the same.
  void setSwitch(const std::string& name, const std::string& value) {
    devSwitch(name, value);
    switches_.emplace_back(name, value);
  }

  // The value of a control is its index among the window's children, so the launcher must create
  // its controls in the order of the enumeration. The index is not checked here; the layout test
  // compares the count and each control's class and place.
  HWND at(control c) const { return driver::children(window_)[static_cast<std::size_t>(c)]; }
  std::string status() const { return driver::text(at(control::status)); }
  // Callers compare the returned text with the wanted one again, so that a wait that runs out
  // fails the test and shows what the status said instead.
  std::string waitStatus(std::string_view want, std::chrono::milliseconds limit = 20s) const {
    return driver::waitText(at(control::status), want, limit);
  }
  // IsWindowVisible also looks at the parents, so this is false for each control while the
  // launcher window is hidden.
  bool shown(control c) const { return IsWindowVisible(at(c)) != FALSE; }
  // Waits instead of looking once, because the focus may move shortly after the status text that a
  // test has just seen.
  bool focusIs(control c) const {
    return driver::waitUntil([&] { return driver::focused(window_) == at(c); }, 5s);
  }
  // Submits with Enter in the password box and waits for no outcome; the tests wait for a status
  // text or for the play window themselves.
  void signIn(const std::string& user, const std::string& password) {
    driver::type(at(control::accountBox), user);
    driver::type(at(control::passwordBox), password);
    driver::pressEnter(at(control::passwordBox));
  }

  std::optional<driver::process> proc_;
  HWND window_ = nullptr;
  std::vector<std::pair<std::string, std::string>> switches_;
};

TEST_F(Classic, ControlsAsLaidOutInBothForms) {
  launch();
  RECT client{};
  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, 900);
  EXPECT_EQ(client.bottom, 569);
  EXPECT_EQ(driver::text(window_), "Korvina");

  const std::vector<HWND> kids = driver::children(window_);
  // Has to hold before the loop, which uses s.which as an index into kids.
  ASSERT_EQ(kids.size(), launcher::classicControls.size());
  for (const launcher::controlSpec& s : launcher::classicControls) {
    SCOPED_TRACE(std::string(s.text));
    HWND h = kids[static_cast<std::size_t>(s.which)];
    // An empty class name in the table is expected to be a plain button.
    EXPECT_EQ(upper(driver::className(h)), s.className.empty() ? "BUTTON" : std::string(s.className));
    // Two controls have a text that the table can't give: the server label carries the origin of
    // this run, and the account box is checked after the loop.
    if (s.which == control::serverLabel) {
      EXPECT_EQ(driver::text(h), "Máy chủ  •  " + env("KT_DEV_ORIGIN"));
    } else if (s.which != control::accountBox) {
      EXPECT_EQ(driver::text(h), s.text);
    }
    EXPECT_EQ(GetDlgCtrlID(h), s.id);
    // An edit control takes WS_BORDER off its style and draws the border itself.
    const std::uint32_t want = s.className == "EDIT" ? s.style & ~std::uint32_t{WS_BORDER} : s.style;
    const auto style = static_cast<std::uint32_t>(GetWindowLongW(h, GWL_STYLE));
    // Tests that the wanted bits are present, not that the styles are equal: bits such as
    // WS_VISIBLE may be set besides them.
    EXPECT_EQ(style & (want | WS_CHILD), want | WS_CHILD);
    const RECT r = driver::clientRect(h);
    EXPECT_EQ(r.left, s.x);
    EXPECT_EQ(r.top, s.y);
    EXPECT_EQ(r.right - r.left, s.width);
    EXPECT_EQ(r.bottom - r.top, s.height);
    EXPECT_EQ(IsWindowVisible(h) != FALSE, !s.registrationOnly);
  }
  EXPECT_EQ(driver::text(at(control::accountBox)), "");
  EXPECT_EQ(status(), "Nhập tài khoản Korvina để bắt đầu.");
  EXPECT_EQ(SendMessageW(at(control::accountBox), EM_GETLIMITTEXT, 0, 0), 1024);
  EXPECT_EQ(SendMessageW(at(control::codeBox), EM_GETLIMITTEXT, 0, 0), 16);
  EXPECT_EQ(SendMessageW(at(control::emailBox), EM_GETLIMITTEXT, 0, 0), 254);

  // The band at the top, left of the chrome buttons, moves the window.
  struct hit {
    int x, y;
    bool caption;
  };
  // The points sit on the edges of the band: 812,137 is still inside, while x = 813 or y = 138 is
  // the first position outside it.
  for (const hit& h : {hit{0, 0, true}, hit{812, 137, true}, hit{813, 20, false}, hit{20, 138, false},
                       hit{700, 300, false}}) {
    POINT p{h.x, h.y};
    // WM_NCHITTEST carries screen coordinates, whereas the table counts from the client area's
    // corner.
    ClientToScreen(window_, &p);
    const LRESULT got = SendMessageW(window_, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y));
    EXPECT_EQ(got == HTCAPTION, h.caption) << h.x << "," << h.y;
  }

  // The registration form: rows moved, its own controls shown, the play button hidden.
  driver::click(at(control::registerToggle));
  EXPECT_EQ(driver::waitText(at(control::formTitle), "ĐĂNG KÝ"), "ĐĂNG KÝ");
  EXPECT_EQ(waitStatus("Nhập mã trong ảnh để đăng ký."), "Nhập mã trong ảnh để đăng ký.");
  EXPECT_EQ(driver::text(at(control::registerToggle)), "Về đăng nhập");
  // The account row moves up by 25 pixels, from 241 to 216. In both rows the label stays 6 pixels
  // below the top of its box: 222 to 216 and 286 to 280.
  EXPECT_EQ(driver::clientRect(at(control::accountBox)).top, 216);
  EXPECT_EQ(driver::clientRect(at(control::accountLabel)).top, 222);
  EXPECT_EQ(driver::clientRect(at(control::passwordBox)).top, 280);
  EXPECT_EQ(driver::clientRect(at(control::passwordLabel)).top, 286);
  EXPECT_FALSE(shown(control::playButton));
  for (control c : launcher::registrationControls) EXPECT_TRUE(shown(c)) << specOf(c).text;

  // A second click must undo the whole change: title, status, row position and the visibility of
  // both groups of controls.
  driver::click(at(control::registerToggle));
  EXPECT_EQ(driver::waitText(at(control::formTitle), "ĐĂNG NHẬP"), "ĐĂNG NHẬP");
  EXPECT_EQ(status(), "Nhập tài khoản Korvina để bắt đầu.");
  EXPECT_EQ(driver::clientRect(at(control::accountBox)).top, 241);
  EXPECT_TRUE(shown(control::playButton));
  for (control c : launcher::registrationControls) EXPECT_FALSE(shown(c)) << specOf(c).text;
}

// The name is given on the command line, yet the focus is expected in the account box and not in
// the password box.
TEST_F(Classic, UserFlagFillsTheAccountBoxWithTheFocus) {
  launch({"-user", "demo"});
  EXPECT_EQ(driver::text(at(control::accountBox)), "demo");
  EXPECT_TRUE(focusIs(control::accountBox));
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "signin"));
}

// Covers two kinds of refusal. An account of blanks is turned down by the launcher itself, and the
// password stays in its box; a wrong password is turned down by the server, after which the box is
// emptied and takes the focus.
TEST_F(Classic, SignInRefusals) {
  launch();
  signIn("   ", "matkhau123");
  EXPECT_EQ(waitStatus("Hãy nhập tài khoản và mật khẩu."), "Hãy nhập tài khoản và mật khẩu.");
  EXPECT_EQ(driver::text(at(control::passwordBox)), "matkhau123");  // nothing was sent

  signIn("demo", "sai");
  const std::string refused = "máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu";
  // The server's answer arrives later, so the checks below are meaningful only once this text is
  // there.
  EXPECT_EQ(waitStatus(refused), refused);
  EXPECT_EQ(driver::text(at(control::passwordBox)), "");
  EXPECT_TRUE(focusIs(control::passwordBox));
  // The button is disabled while a sign-in runs and must come back after a refusal, or the player
  // could not try again.
  EXPECT_TRUE(IsWindowEnabled(at(control::playButton)));
}

TEST_F(Classic, Registration) {
  // Fixes the code that the server expects, so that the test can enter a wrong one and then the
  // right one without reading the image.
  setSwitch("captcha.code", "4821");
  launch();
  // The blanks must survive the change of form, as checked below, and be gone from the account box
  // once the registration has succeeded.
  driver::type(at(control::accountBox), "  khach7  ");
  driver::pressEnter(at(control::registerToggle));  // Enter on the toggle switches the form
  ASSERT_EQ(waitStatus("Nhập mã trong ảnh để đăng ký."), "Nhập mã trong ảnh để đăng ký.");
  EXPECT_EQ(driver::text(at(control::accountBox)), "  khach7  ");
  driver::type(at(control::emailBox), "khach7@example.vn");
  driver::type(at(control::passwordBox), "matkhau7");
  driver::type(at(control::confirmationBox), "matkhau7");
  driver::type(at(control::codeBox), "1111");
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "registration"));

  // Submits with Enter; the second attempt uses the button, so both ways are covered. A wrong code
  // must leave the registration form open with the focus on the code box.
  driver::pressEnter(at(control::codeBox));
  EXPECT_EQ(waitStatus("mã CAPTCHA sai hoặc đã hết hạn"), "mã CAPTCHA sai hoặc đã hết hạn");
  EXPECT_TRUE(focusIs(control::codeBox));
  EXPECT_EQ(driver::text(at(control::formTitle)), "ĐĂNG KÝ");

  // Only the code is typed again: the e-mail address and both passwords have to have outlasted the
  // failed attempt.
  driver::type(at(control::codeBox), "4821");
  driver::click(at(control::registerButton));
  const std::string done = "Đăng ký thành công. Nhập mật khẩu để vào game.";
  EXPECT_EQ(waitStatus(done), done);
  EXPECT_EQ(driver::text(at(control::accountBox)), "khach7");
  EXPECT_EQ(driver::text(at(control::passwordBox)), "");
  EXPECT_EQ(driver::text(at(control::formTitle)), "ĐĂNG NHẬP");
  EXPECT_TRUE(shown(control::playButton));
  EXPECT_TRUE(focusIs(control::passwordBox));

  // The new account signs in.
  signIn("khach7", "matkhau7");
  EXPECT_NE(driver::waitWindow(L"KorviTalPlayWindow", proc_->pid()), nullptr);
}

TEST_F(Classic, FailedCaptchaFocusesRefresh) {
  // Makes the image unusable, which the launcher has to report by its own text, with the focus on
  // the button that loads another.
  setSwitch("captcha", "not-png");
  launch();
  driver::click(at(control::registerToggle));
  EXPECT_EQ(waitStatus("ảnh CAPTCHA không hợp lệ"), "ảnh CAPTCHA không hợp lệ");
  EXPECT_TRUE(focusIs(control::refreshButton));
  // A code without a loaded image must be refused with a request to load one first.
  driver::type(at(control::codeBox), "1");
  driver::pressEnter(at(control::codeBox));
  EXPECT_EQ(waitStatus("Hãy tải mã CAPTCHA trước."), "Hãy tải mã CAPTCHA trước.");
}

// Typed keys, Tab and Esc through the window's message loop: Esc never switches the form or clears
// anything (it is IDCANCEL to the dialogue keys, the form switch's id).
TEST_F(Classic, KeysInBothForms) {
  setSwitch("captcha.code", "4821");
  launch();
  ASSERT_TRUE(focusIs(control::accountBox));
  driver::typeKeys(at(control::accountBox), "khách");
  driver::pressKey(at(control::accountBox), VK_TAB);
  ASSERT_TRUE(focusIs(control::passwordBox));
  driver::typeKeys(at(control::passwordBox), "mk 1");
  EXPECT_EQ(driver::waitText(at(control::passwordBox), "mk 1"), "mk 1");
  EXPECT_EQ(driver::text(at(control::accountBox)), "khách");
  const std::string before = status();
  driver::pressKey(at(control::passwordBox), VK_ESCAPE);
  driver::pressKey(at(control::accountBox), VK_ESCAPE);
  Sleep(1000);
  EXPECT_EQ(driver::text(at(control::formTitle)), "ĐĂNG NHẬP");
  EXPECT_EQ(status(), before);
  EXPECT_EQ(driver::text(at(control::passwordBox)), "mk 1");

  driver::click(at(control::registerToggle));
  ASSERT_EQ(waitStatus("Nhập mã trong ảnh để đăng ký."), "Nhập mã trong ảnh để đăng ký.");
  ASSERT_TRUE(focusIs(control::accountBox));
  driver::pressKey(at(control::accountBox), VK_TAB);
  ASSERT_TRUE(focusIs(control::emailBox));
  driver::typeKeys(at(control::emailBox), "khach@example.vn");
  driver::pressKey(at(control::emailBox), VK_TAB);
  ASSERT_TRUE(focusIs(control::passwordBox));
  driver::typeKeys(at(control::passwordBox), "matkhau7");
  driver::pressKey(at(control::passwordBox), VK_TAB);
  ASSERT_TRUE(focusIs(control::confirmationBox));
  driver::typeKeys(at(control::confirmationBox), "matkhau7");
  driver::pressKey(at(control::confirmationBox), VK_TAB);
  ASSERT_TRUE(focusIs(control::codeBox));
  driver::typeKeys(at(control::codeBox), "12");
  EXPECT_EQ(driver::waitText(at(control::codeBox), "12"), "12");
  for (control c : {control::codeBox, control::emailBox, control::accountBox}) driver::pressKey(at(c), VK_ESCAPE);
  Sleep(1000);
  EXPECT_EQ(driver::text(at(control::formTitle)), "ĐĂNG KÝ");
  EXPECT_EQ(status(), "Nhập mã trong ảnh để đăng ký.");
  EXPECT_EQ(driver::text(at(control::emailBox)), "khach@example.vn");
  EXPECT_EQ(driver::text(at(control::passwordBox)), "matkhau7");
  EXPECT_EQ(driver::text(at(control::confirmationBox)), "matkhau7");
  EXPECT_EQ(driver::text(at(control::codeBox)), "12");
  // Enter in a box sends the form: the wrong code is refused and emptied.
  driver::pressEnter(at(control::codeBox));
  EXPECT_EQ(waitStatus("mã CAPTCHA sai hoặc đã hết hạn"), "mã CAPTCHA sai hoặc đã hết hạn");
  EXPECT_EQ(driver::text(at(control::codeBox)), "");
  EXPECT_TRUE(focusIs(control::codeBox));
}

// While the CAPTCHA loads only the inputs are locked, never the labels.
TEST_F(Classic, BusyLocksInputsNotLabels) {
  setSwitch("delay:/auth/validatecode.ashx", "3000");
  launch();
  driver::click(at(control::registerToggle));
  ASSERT_EQ(waitStatus("Đang tải mã CAPTCHA…"), "Đang tải mã CAPTCHA…");
  for (control c : {control::accountLabel, control::emailLabel, control::passwordLabel, control::confirmationLabel})
    EXPECT_TRUE(IsWindowEnabled(at(c))) << specOf(c).text;
  for (control c : {control::accountBox, control::emailBox, control::codeBox, control::refreshButton})
    EXPECT_FALSE(IsWindowEnabled(at(c))) << specOf(c).text;
}

// One pixel of a window on the screen, at x, y of its client area.
struct sample {
  LONG x, y;
  // A COLORREF is 0x00BBGGRR, so the hexadecimal values in a failure message read blue, green,
  // red.
  COLORREF colour;
  bool operator==(const sample&) const = default;
};

// The window's own pixels, every 25 pixels, outside its controls.
std::vector<sample> backgroundPixels(HWND window) {
  // Hidden controls are left out of the list, because the background shows in their place and can
  // be sampled there.
  std::vector<RECT> controls;
  for (HWND h : driver::children(window))
    if (IsWindowVisible(h)) controls.push_back(driver::clientRect(h));
  std::vector<sample> out;
  // Reads the screen and not the window's own device context, so the samples are what a player
  // sees; another window lying on top would be sampled too.
  const HDC screen = GetDC(nullptr);
  // The grid has 23 rows (5 to 555) and 36 columns (5 to 880), thus at most 828 samples before the
  // controls are taken out.
  for (LONG y = 5; y < 569; y += 25)
    for (LONG x = 5; x < 900; x += 25) {
      POINT p{x, y};
      // Must come before ClientToScreen, which changes p: the rectangles are in client
      // coordinates.
      if (std::any_of(controls.begin(), controls.end(), [&](const RECT& r) { return PtInRect(&r, p); })) continue;
      ClientToScreen(window, &p);
      out.push_back({x, y, GetPixel(screen, p.x, p.y)});
    }
  ReleaseDC(nullptr, screen);
  return out;
}

// Every pixel of the window's areas (client coordinates) as the screen shows them, copied from
// the screen in one piece.
std::vector<COLORREF> areaPixels(HWND window, std::initializer_list<RECT> areas) {
  constexpr int w = 900, h = 569;
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const HDC screen = GetDC(nullptr);
  const HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB};
  void* bits = nullptr;
  const HBITMAP dib = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ old = SelectObject(mem, dib);
  BitBlt(mem, 0, 0, w, h, screen, origin.x, origin.y, SRCCOPY);
  GdiFlush();
  std::vector<COLORREF> out;
  const auto* px = static_cast<const std::uint32_t*>(bits);
  for (const RECT& r : areas)
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) out.push_back(px[y * w + x] & 0xFFFFFF);
  SelectObject(mem, old);
  DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return out;
}

// Texts drawn again never pile up: after a long status, a short one and three trips to the
// registration form and back (each locking and unlocking the inputs while its CAPTCHA loads), the
// status and label areas look as they did at first and as a fresh paint of the whole window does.
TEST_F(Classic, RepaintsLeaveNoTrace) {
  setSwitch("captcha.code", "4821");
  launch();
  const RECT statusArea{548, 434, 814, 485};
  const std::initializer_list<RECT> signInAreas{statusArea, {548, 247, 643, 270}, {548, 302, 643, 325}};
  const std::initializer_list<RECT> registrationAreas{
      statusArea, {548, 222, 643, 245}, {548, 254, 643, 277}, {548, 286, 643, 309}, {548, 318, 643, 341}};
  // What the screen shows once two looks agree.
  const auto settled = [&](std::initializer_list<RECT> areas) {
    std::vector<COLORREF> now, last;
    driver::waitUntil([&] {
      last = std::exchange(now, areaPixels(window_, areas));
      return now == last;
    });
    return now;
  };
  // The same after the whole window and its controls have been painted afresh.
  const auto fresh = [&](std::initializer_list<RECT> areas) {
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(300);
    return settled(areas);
  };
  const auto differing = [](const std::vector<COLORREF>& a, const std::vector<COLORREF>& b) {
    if (a.size() != b.size()) return a.size() + b.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
  };

  const std::vector<COLORREF> first = settled(signInAreas);
  signIn("demo", "sai");
  const std::string refused = "máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu";
  ASSERT_EQ(waitStatus(refused), refused);
  signIn("", "");
  ASSERT_EQ(waitStatus("Hãy nhập tài khoản và mật khẩu."), "Hãy nhập tài khoản và mật khẩu.");
  for (int i = 0; i < 3; ++i) {
    driver::click(at(control::registerToggle));
    ASSERT_EQ(waitStatus("Nhập mã trong ảnh để đăng ký."), "Nhập mã trong ảnh để đăng ký.");
    if (i == 2) {
      const auto seen = settled(registrationAreas);
      EXPECT_EQ(differing(seen, fresh(registrationAreas)), 0u) << "registration form, of " << seen.size();
    }
    driver::click(at(control::registerToggle));
    ASSERT_EQ(waitStatus("Nhập tài khoản Korvina để bắt đầu."), "Nhập tài khoản Korvina để bắt đầu.");
  }
  const auto after = settled(signInAreas);
  EXPECT_EQ(differing(after, first), 0u) << "sign-in form against its first paint, of " << first.size();
  EXPECT_EQ(differing(after, fresh(signInAreas)), 0u) << "sign-in form against a fresh paint";
}

// Minimised while signing in: after the game the launcher is back, restored and not an icon.
TEST_F(Classic, MinimisedBeforeAGameComesBackRestored) {
  setSwitch("delay:/checkuser.ashx", "2000");
  launch({"-user", "demo"});
  RECT size{};
  GetWindowRect(window_, &size);
  signIn("demo", "matkhau123");
  ASSERT_EQ(waitStatus("Đang xác thực và mở game…"), "Đang xác thực và mở game…");
  PostMessageW(window_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(driver::waitUntil([&] { return IsIconic(window_) != FALSE; }, 5s));
  HWND play = driver::waitWindow(L"KorviTalPlayWindow", proc_->pid());
  ASSERT_NE(play, nullptr);
  PostMessageW(play, WM_CLOSE, 0, 0);
  EXPECT_EQ(waitStatus("Đã rời game. Bạn có thể đăng nhập lại."), "Đã rời game. Bạn có thể đăng nhập lại.");
  EXPECT_TRUE(driver::waitUntil([&] { return IsWindowVisible(window_) && !IsIconic(window_); }, 5s));
  RECT now{};
  GetWindowRect(window_, &now);
  EXPECT_EQ(now.right - now.left, size.right - size.left);
  EXPECT_EQ(now.bottom - now.top, size.bottom - size.top);
}

TEST_F(Classic, PlaysInThePlayWindowAndComesBack) {
  launch({"-user", "demo"});
  // Painted (not one colour) and settled (two looks agree).
  std::vector<sample> before;
  // Each round keeps the previous samples in last and takes new ones. The first round compares
  // with an empty list and so can't succeed; at least two looks are needed.
  ASSERT_TRUE(driver::waitUntil([&] {
    const auto last = std::exchange(before, backgroundPixels(window_));
    return before == last && !before.empty() &&
           std::any_of(before.begin(), before.end(), [&](const sample& p) { return p.colour != before[0].colour; });
  }));
  signIn("demo", "matkhau123");
  HWND play = driver::waitWindow(L"KorviTalPlayWindow", proc_->pid());
  ASSERT_NE(play, nullptr);
  // The launcher window is hidden, not destroyed, while the game runs; the same handle is used
  // again below.
  EXPECT_TRUE(driver::waitUntil([&] { return !IsWindowVisible(window_); }));
  // The stand-in's window becomes a child of the play window.
  const bool embedded = driver::waitUntil([&] {
    // A child that belongs to another process is the player's window: the launcher's own children
    // have its pid.
    for (HWND h : driver::children(play)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(h, &pid);
      if (pid != proc_->pid()) return true;
    }
    return false;
  });
  EXPECT_TRUE(embedded);
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "play"));

  PostMessageW(play, WM_CLOSE, 0, 0);
  EXPECT_EQ(waitStatus("Đã rời game. Bạn có thể đăng nhập lại."), "Đã rời game. Bạn có thể đăng nhập lại.");
  EXPECT_TRUE(IsWindowVisible(window_));
  EXPECT_TRUE(focusIs(control::passwordBox));
  // The same background as before the game.
  std::vector<sample> after;
  // The result is not checked here, since the loop below reports a difference with its position
  // and colours.
  driver::waitUntil([&] { return (after = backgroundPixels(window_)) == before; }, 5s);
  // A control that is visible now but was not before would change the number of samples, and the
  // loop indexes both lists together.
  ASSERT_EQ(after.size(), before.size());
  // Stops at the first difference; a changed background could otherwise give hundreds of failures.
  for (std::size_t i = 0; i < before.size(); ++i)
    if (after[i] != before[i]) {
      ADD_FAILURE() << "at " << before[i].x << "," << before[i].y << ": " << std::hex << before[i].colour << " then "
                    << after[i].colour << " (and maybe more)";
      break;
    }
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "back"));
}

TEST_F(Classic, ProjectorExitingByItself) {
  // Set before launch, because a process gets its copy of the environment when it is started.
  SetEnvironmentVariableW(L"KT_PROJECTOR_MODE", L"hold=2");
  launch();
  signIn("demo", "matkhau123");
  EXPECT_NE(driver::waitWindow(L"KorviTalPlayWindow", proc_->pid()), nullptr);
  EXPECT_EQ(waitStatus("Flash Player đã thoát", 30s), "Flash Player đã thoát");
  EXPECT_TRUE(IsWindowVisible(window_));
}

// A game whose window stops answering once embedded: the player's close still wins, the
// projector is ended, and the launcher comes back and closes normally.
TEST_F(Classic, ClosingAHungGameBringsTheLauncherBack) {
  SetEnvironmentVariableW(L"KT_PROJECTOR_MODE", L"hang-embedded");
  launch({"-user", "demo"});
  signIn("demo", "matkhau123");
  HWND play = driver::waitWindow(L"KorviTalPlayWindow", proc_->pid());
  ASSERT_NE(play, nullptr);
  DWORD projector = 0;
  ASSERT_TRUE(driver::waitUntil([&] {
    for (HWND h : driver::children(play)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(h, &pid);
      if (pid != proc_->pid()) projector = pid;
    }
    return projector != 0;
  }));
  const kt::win::handle game(OpenProcess(SYNCHRONIZE, FALSE, projector));
  ASSERT_TRUE(game);
  Sleep(500);  // the stand-in has stopped answering by now
  PostMessageW(play, WM_CLOSE, 0, 0);
  // Well before the 12-second embedding deadline, which no longer applies to an embedded game.
  EXPECT_EQ(waitStatus("Đã rời game. Bạn có thể đăng nhập lại.", 8s), "Đã rời game. Bạn có thể đăng nhập lại.");
  EXPECT_TRUE(IsWindowVisible(window_));
  EXPECT_EQ(WaitForSingleObject(game.get(), 5000), WAIT_OBJECT_0) << "the hung projector is still running";
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "back-after-hung-game"));
  PostMessageW(window_, WM_CLOSE, 0, 0);
  const auto code = proc_->wait(10s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0u);
}

TEST_F(Classic, ClosingDuringASlowSignInEndsTheProcess) {
  setSwitch("delay:/checkuser.ashx", "60000");
  launch();
  signIn("demo", "matkhau123");
  // Makes sure that the sign-in is under way before the window is closed; otherwise the test could
  // pass without touching a running request.
  ASSERT_EQ(waitStatus("Đang xác thực và mở game…"), "Đang xác thực và mở game…");
  EXPECT_FALSE(IsWindowEnabled(at(control::playButton)));
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "signing-in"));
  PostMessageW(window_, WM_CLOSE, 0, 0);
  // Well before the server would answer.
  const auto code = proc_->wait(15s);
  // An empty result means that the wait ran out, so it must be ruled out before the exit code is
  // read.
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0u);
}

// A launcher with no projector beside it downloads one first, in a window of its own.
class Download : public Classic {
 protected:
  void TearDown() override {
    Classic::TearDown();
    SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    SetEnvironmentVariableW(L"KT_DOWNLOAD_SILENCE_MS", nullptr);
  }
  // Starts a launcher that must download its projector; gives its download window.
  HWND start() {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / kt::fsPath(kt::format("kt-classic-dl-%d-%d", GetCurrentProcessId(), ++runs_));
    fs::create_directories(dir_ / "appdata");
    fs::copy_file(kt::fsPath(env("KT_CLASSIC_DIR") + "\\KorviTal.exe"), dir_ / "KorviTal.exe",
                  fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "launcher.json") << "{\"server\":\"" << env("KT_DEV_ORIGIN") << "\",\"player_sha256\":\""
                                          << std::string(64, 'a') << "\"}";
    SetEnvironmentVariableW(L"LOCALAPPDATA", (dir_ / "appdata").c_str());
    auto p = driver::start(kt::pathText(dir_ / "KorviTal.exe"), {});
    if (!p) return nullptr;
    proc_ = std::move(*p);
    return driver::waitWindow(L"KorviTalDownloadWindow", proc_->pid(), 5s);
  }
  // The temporary files left in the projector's folder.
  std::size_t partFiles() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "appdata" / "Korvina", ec))
      n += e.path().extension() == ".part";
    return n;
  }
  // The message box the launcher ends with: its text, after which OK is pressed; the exit status.
  std::pair<std::string, std::optional<DWORD>> finalBox(const std::string& shot = "") {
    HWND box = driver::waitDialog(proc_->pid());
    if (!box) return {"(no box)", std::nullopt};
    std::string shownText;
    for (HWND h : driver::children(box))
      if (driver::className(h) == "Static") shownText += driver::text(h);
    if (!shot.empty()) EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), shot));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return {shownText, proc_->wait(10s)};
  }

  std::filesystem::path dir_;
  int runs_ = 0;
};

TEST_F(Download, ShowsItsProgress) {
  setSwitch("stall:/download/flashplayer.exe", "1");  // part of the file, then nothing
  HWND progress = start();
  ASSERT_NE(progress, nullptr) << "no download window";
  EXPECT_EQ(driver::text(progress), "Korvina");
  const auto kids = driver::children(progress);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(upper(driver::className(kids[1])), "MSCTLS_PROGRESS32");
  EXPECT_EQ(driver::text(kids[2]), "Hủy");
  // The server sent part of a file of known length: a percentage, short of the end, and figures.
  EXPECT_TRUE(driver::waitUntil([&] {
    const LRESULT pos = SendMessageW(kids[1], PBM_GETPOS, 0, 0);
    return pos > 0 && pos < 100;
  }));
  const std::string figures = driver::text(kids[0]);
  EXPECT_TRUE(figures.starts_with("Đang tải Flash Player… ") && figures.find(" / ") != std::string::npos &&
              figures.find(" MB") != std::string::npos)
      << figures;
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "download"));
  EXPECT_FALSE(driver::waitWindow(L"KorviTalLauncherWindow", proc_->pid(), 0ms));
  // Closed mid-way: cancelled at once, nothing left behind, status 1 after saying so.
  PostMessageW(progress, WM_CLOSE, 0, 0);
  const auto [text, status] = finalBox();
  EXPECT_EQ(text, "Đã hủy tải Flash Player.");
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(partFiles(), 0u);
}

TEST_F(Download, ShownAtOnceAndCancelledWhileTheServerWaits) {
  setSwitch("delay:/download/flashplayer.exe", "10000");
  HWND progress = start();  // within the 5 s of start(), long before the server answers
  ASSERT_NE(progress, nullptr) << "no download window while the server waits";
  const auto kids = driver::children(progress);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(driver::text(kids[0]), "Đang kết nối tới máy chủ…");
  EXPECT_TRUE(driver::screenshot(env("KT_SHOTS"), "download-connecting"));
  driver::click(kids[2]);
  const auto [text, status] = finalBox("download-cancelled");
  EXPECT_EQ(text, "Đã hủy tải Flash Player.");
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(partFiles(), 0u);
}

TEST_F(Download, ServerGoneQuiet) {
  setSwitch("stall:/download/flashplayer.exe", "1");
  SetEnvironmentVariableW(L"KT_DOWNLOAD_SILENCE_MS", L"1500");
  ASSERT_NE(start(), nullptr);
  const auto [text, status] = finalBox();
  EXPECT_EQ(text, "tải Flash Player: máy chủ ngừng gửi dữ liệu");
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(partFiles(), 0u);
}

// Start-up errors and flag complaints reach the player in a message box.
TEST(ClassicStartup, ErrorsInAMessageBox) {
  // The expected exit codes are 1 for a start-up error, 2 for an unknown flag and 0 when the usage
  // was asked for. Both usage rows look for "-allow-http", a flag named in that text, rather than
  // for the whole of it.
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::string wantText;  // a part of the box's text
    DWORD wantStatus;
  };
  const row rows[] = {
      {"bad -player", {"-player", "C:\\nope\\FlashPlayer"}, "hãy chỉ định Flash Player projector bằng -player", 1},
      {"unknown flag", {"-bogus"}, "-allow-http", 2},
      {"usage asked for", {"-h"}, "-allow-http", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = driver::start(env("KT_CLASSIC_DIR") + "\\KorviTal.exe", r.args);
    ASSERT_TRUE(p.has_value());
    HWND box = driver::waitDialog(p->pid());
    ASSERT_NE(box, nullptr) << "no message box";
    EXPECT_EQ(driver::text(box), "Korvina");
    // A message box shows its text in a Static control, and its icon is one as well, so the texts
    // of all of them are joined.
    std::string shownText;
    for (HWND h : driver::children(box))
      if (driver::className(h) == "Static") shownText += driver::text(h);
    EXPECT_NE(shownText.find(r.wantText), std::string::npos) << shownText;
    if (r.wantStatus == 1) {
      EXPECT_EQ(shownText, r.wantText);  // the error's text and nothing else
    }
    // Has the effect of pressing OK. It is posted and not sent, so the test does not block on the
    // other process; the exit code is read after the box is gone.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    const auto code = p->wait(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, r.wantStatus);
  }
}

}  // namespace
