/*
 * Runs the native launcher window, where a player signs in, registers and starts the game.
 * launcherWindow serves classicFlow both as its view and as its task runner: procedure passes
 * window messages to handle, which tells flow_, and flow_ calls back to change controls or start
 * an exchange. An exchange with the server runs on a detached thread that puts its result in the
 * shared channel and then posts a message, so the result reaches flow_ on the window's thread. The
 * order in run matters: fonts and the game host come before the window, and the artwork must be in
 * place before the window shows.
 */
#include "cmd/launcher/classic/classic_window_windows.hpp"

#include <windows.h>
#include <commctrl.h>

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/launcher/classic/classic_flows.hpp"
#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/game/play_windows.hpp"
#include "cmd/launcher/engine/register.hpp"
#include "cmd/launcher/game/skin.hpp"
#include "cmd/launcher/game/skin_windows.hpp"
#include "lib/context.hpp"
#include "lib/system_windows.hpp"
#include "lib/windowobject_windows.hpp"
#include "lib/unicode.hpp"
#include "lib/wide_windows.hpp"

namespace launcher {
namespace {

constexpr wchar_t launcherWindowClass[] = L"KorviTalLauncherWindow";
// The result messages carry no data. The result waits in the channel, and the message tells the
// window's thread to take it.
constexpr UINT msgSignInResult = WM_APP + 1;
constexpr UINT msgRegisterResult = WM_APP + 2;
// A COLORREF is laid out as 0x00BBGGRR, so textColour 0x3B2140 is red 0x40, green 0x21, blue 0x3B.
constexpr COLORREF textColour = 0x3B2140, editColour = 0xAEEBFF, playLabelColour = 0x332750;

// Call it straight after the call that failed: another Windows call in between may overwrite the
// thread's last error.
kt::error lastError() { return kt::error(kt::systemErrorText(GetLastError())); }

// A positive height asks for the height of the whole text cell, not of the characters alone.
kt::win::gdi<HFONT> makeFont(int height, int weight) {
  return kt::win::gdi<HFONT>(CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                                      L"Segoe UI"));
}

RECT toRECT(const area& a) { return RECT{a.left, a.top, a.right, a.bottom}; }

// What the background tasks share with the window, kept alive by whichever ends last: a task that
// outlives the window puts its record here and posts to a window that is gone.
struct channel {
  // Handed to each exchange with the server and cancelled by WM_CLOSE and by the window's
  // destructor.
  kt::cancelableContext scope = kt::withCancel(kt::background());
  resultSlot<loginResult> login;
  resultSlot<registrationResult> registration;
};

// The window keeps the address of this object and flow_ refers back to it, so it must stay in one
// place for as long as the window exists.
class launcherWindow : public classicView, public classicTasks {
 public:
  launcherWindow(const launcherConfig& cfg, std::string exe) : cfg_(cfg), exe_(std::move(exe)) {}
  // Cancelling comes first so that running exchanges can stop early. They are not waited for:
  // their threads hold chan_ themselves. After a normal close window_ is already null and discard
  // does nothing.
  ~launcherWindow() override {
    chan_->scope.cancel();
    discard();
  }

  kt::result<> run(const std::string& initialUser);

  // classicView
  std::string readInput(control c) override {
    // One unit more than the longest input, for the terminating zero that GetWindowTextW writes;
    // longer text would be cut.
    std::array<wchar_t, maxInputUnits + 1> buf{};
    const int n = GetWindowTextW(hwnd(c), buf.data(), static_cast<int>(buf.size()));
    // n does not count the terminating zero. An empty box and a failed read both give an empty
    // string.
    return kt::narrow(std::wstring_view(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  void setText(control c, std::string_view text) override { SetWindowTextW(hwnd(c), kt::wide(text).c_str()); }
  // The status control paints no background of its own, so the picture under it is redrawn with
  // it; otherwise the new text would be drawn over the old.
  void setStatus(std::string_view text) override {
    setText(control::status, text);
    const RECT r = toRECT(statusArea);
    RedrawWindow(window_, &r, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
  }
  void setInputs(bool enabled) override {
    for (control c : {control::accountBox, control::passwordBox, control::playButton, control::registerToggle})
      EnableWindow(hwnd(c), enabled);
    for (control c : registrationControls) EnableWindow(hwnd(c), enabled);
  }
  void focus(control c) override { SetFocus(hwnd(c)); }
  // Both forms share the account and password boxes, which are moved rather than made twice. A
  // label is 23 high and starts 6 below its box, which is 29 high, so both end on the same line:
  // with accountY 100 the box covers 100 to 129 and the label 106 to 129.
  void applyLayout(const formLayout& f) override {
    setText(control::formTitle, f.title);
    setText(control::registerToggle, f.toggle);
    MoveWindow(hwnd(control::accountLabel), 548, f.accountY + 6, 95, 23, TRUE);
    MoveWindow(hwnd(control::passwordLabel), 548, f.passwordY + 6, 95, 23, TRUE);
    MoveWindow(hwnd(control::accountBox), 643, f.accountY, 171, 29, TRUE);
    MoveWindow(hwnd(control::passwordBox), 643, f.passwordY, 171, 29, TRUE);
    ShowWindow(hwnd(control::playButton), f.showPlay ? SW_SHOW : SW_HIDE);
    for (control c : registrationControls) ShowWindow(hwnd(c), f.showForm ? SW_SHOW : SW_HIDE);
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
  }
  // A null picture clears the current one. The bitmap is made from the picture's full width and
  // height, and paintWindow fits it into captchaArea.
  void showCaptcha(const kt::image* picture) override {
    captcha_ = picture ? makeSkinBitmap(*picture, kt::windowRect{0, 0, static_cast<std::int32_t>(picture->width),
                                                             static_cast<std::int32_t>(picture->height)})
                       : skinBitmap{};
    const RECT r = toRECT(captchaArea);
    RedrawWindow(window_, &r, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
  }
  // While the window is hidden for a game, its background's pixels are let go; they are decoded
  // again for its return. Its drawing surface goes too: the hidden window is shrunk to one pixel
  // (an empty one keeps the surface it had) and every cached device context is taken once, since
  // one that still refers to the old surface keeps it alive. Its size comes back before it shows.
  void showWindow(bool shown) override {
    // With these flags SetWindowPos changes the size alone, so the zero coordinates passed with it
    // are ignored.
    constexpr UINT keep = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
    if (shown) {
      // If decoding fails the background stays empty and paintWindow leaves it out; the window
      // still comes back.
      if (skin_.background.empty())
        if (auto again = loadSkinBackground()) skin_.background = std::move(*again);
      // Taking the size also resets it to zero, so showing a window that is already visible does
      // not resize it.
      if (const SIZE size = std::exchange(hiddenSize_, SIZE{}); size.cx > 0)
        SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, keep);
    }
    ShowWindow(window_, shown ? SW_SHOW : SW_HIDE);
    if (shown) return;
    skin_.background = {};
    RECT r{};
    // A size already on record means the window is shrunk. Measuring it again would record 1 by 1
    // as the size to return to.
    if (hiddenSize_.cx != 0 || !GetWindowRect(window_, &r)) return;
    hiddenSize_ = SIZE{r.right - r.left, r.bottom - r.top};
    SetWindowPos(window_, nullptr, 0, 0, 1, 1, keep);
    // The contexts are all held until the loop ends. Released one at a time, the same one could be
    // handed out again and the others would be missed.
    std::array<HDC, 64> cached{};
    for (HDC& dc : cached)
      if (!(dc = GetDCEx(window_, nullptr, DCX_CACHE))) break;
    for (HDC dc : cached)
      if (dc) ReleaseDC(window_, dc);
  }

  // classicTasks: each exchange on a thread of its own that reads only what it is given.
  void signIn(std::string user, std::string password) override {
    // The thread captures copies and the window handle, not this, because it is detached and may
    // still run after the object is gone.
    std::thread([chan = chan_, hwnd = window_, server = cfg_.Server, allowHTTP = cfg_.AllowHTTP,
                 user = std::move(user), password = std::move(password)] {
      auto movie = loadingURL(chan->scope.ctx, server, user, password, allowHTTP);
      // The result must be in the slot before the message is posted, or the window could look for
      // it too early.
      chan->login.put(movie ? loginResult{*movie, std::nullopt} : loginResult{"", movie.error()});
      PostMessageW(hwnd, msgSignInResult, 0, 0);
    }).detach();
  }
  // Unlike the exchanges, this runs on the caller's thread and returns its error directly.
  kt::result<std::shared_ptr<const registrationSession>> newSession() override {
    return newRegistrationSession(cfg_.Server, cfg_.AllowHTTP);
  }
  // The captured pointer keeps the session alive until the thread ends, even if the flow has moved
  // on to another one.
  void fetchCaptcha(std::shared_ptr<const registrationSession> session) override {
    std::thread([chan = chan_, hwnd = window_, session = std::move(session)] {
      auto img = session->captcha(chan->scope.ctx);
      // This result holds either a picture or an error, with an empty user name; submit fills the
      // same type with a name and no picture.
      chan->registration.put(img ? registrationResult{std::move(*img), "", std::nullopt}
                                 : registrationResult{std::nullopt, "", img.error()});
      PostMessageW(hwnd, msgRegisterResult, 0, 0);
    }).detach();
  }
  void submit(std::shared_ptr<const registrationSession> session, registrationForm form) override {
    std::thread([chan = chan_, hwnd = window_, session = std::move(session), form = std::move(form)] {
      auto done = session->registerAccount(chan->scope.ctx, form);
      std::optional<kt::error> err;
      if (!done) err = done.error();
      // The trimmed user name is sent after success and failure alike, so an empty err is what
      // marks success.
      chan->registration.put(registrationResult{std::nullopt, std::string(kt::trimSpace(form.user)), err});
      PostMessageW(hwnd, msgRegisterResult, 0, 0);
    }).detach();
  }
  // run sets play_ before it creates the window, so no window message can lead here while it is
  // null.
  kt::result<> openGame(const std::string& movie) override { return play_->open(exe_, movie); }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam);
  void paintWindow();
  void drawPlayButton(const DRAWITEMSTRUCT& item);
  kt::result<> messageLoop();
  HWND create(const controlSpec& s, std::string_view text);
  // Gives null for a control that has not been created or whose creation failed.
  [[nodiscard]] HWND hwnd(control c) const { return controls_[static_cast<std::size_t>(c)]; }
  // Destroys a window that set-up gives up on, without the quit message of a closed one: that
  // would end the message box that reports why at once.
  void discard() {
    if (!window_) return;
    // Once the object is forgotten, procedure finds no object for WM_DESTROY and hands it to
    // DefWindowProcW, so handle never gets to PostQuitMessage.
    kt::forgetWindowObject(window_);
    DestroyWindow(std::exchange(window_, nullptr));
  }

  const launcherConfig cfg_;
  const std::string exe_;
  std::shared_ptr<channel> chan_ = std::make_shared<channel>();
  classicFlow flow_{*this, *this};

  kt::win::gdi<HFONT> bodyFont_, titleFont_, formFont_, buttonFont_;
  kt::win::gdi<HBRUSH> editBrush_;
  // A stock object, which is not ours to delete, hence a plain handle instead of an owning one.
  HBRUSH clearBrush_ = nullptr;
  loadedSkin skin_;
  chromeButton minArt_, closeArt_;
  skinBitmap captcha_;
  SIZE hiddenSize_{};  // the window's own size while it is hidden for a game
  // Declared after flow_ and so destroyed before it: the callback given to newPlayHost uses flow_.
  std::unique_ptr<playHost> play_;
  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  std::array<HWND, controlCount> controls_{};
};

// Makes a child control and records its handle, null included. The loop in run ignores the return
// value, so run looks for missing controls afterwards through hwnd.
HWND launcherWindow::create(const controlSpec& s, std::string_view text) {
  // The registration form's controls start hidden.
  const DWORD shown = s.registrationOnly ? 0 : WS_VISIBLE;
  HWND h = CreateWindowExW(0, kt::wide(s.className).c_str(), kt::wide(text).c_str(), WS_CHILD | shown | s.style,
                           s.x, s.y, s.width, s.height, window_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(s.id)), instance_, nullptr);
  // The control borrows the font without owning it. bodyFont_ outlives the controls because the
  // destructor destroys the window before the members go.
  if (h) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(bodyFont_.get()), TRUE);
  controls_[static_cast<std::size_t>(s.which)] = h;
  return h;
}

// Sets up the window and stays in the message loop until it closes. A failure before the window
// exists simply returns; a later one in set-up goes through discard first, so that the caller can
// still show a message box.
kt::result<> launcherWindow::run(const std::string& initialUser) {
  bodyFont_ = makeFont(19, 500);
  titleFont_ = makeFont(46, 800);
  formFont_ = makeFont(28, 800);
  buttonFont_ = makeFont(22, 800);
  // The same colour is set behind the text in WM_CTLCOLOREDIT, so the letters and the rest of the
  // box match.
  editBrush_ = kt::win::gdi<HBRUSH>(CreateSolidBrush(editColour));
  clearBrush_ = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));

  // The artwork decodes on a thread of its own while the window and its controls are made: it is
  // first needed by the first paint, after the window is shown. The thread starts after LoadCursorW,
  // whose first call loads the display driver: a thread started before it holds that loading up.
  // It first loads the common controls (delay-loaded), which the first control would wait for.
  struct artwork {
    loadedSkin skin;
    chromeButton minimize, close;
  };
  const auto decode = []() -> kt::result<artwork> {
    const INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    auto skin = loadSkin();
    if (!skin) return kt::fail(kt::errorf("đọc giao diện launcher: %w", skin.error()));
    auto minArt = loadChromeButton("login-minimize", 34);
    if (!minArt) return kt::fail(minArt.error());
    auto closeArt = loadChromeButton("login-close", 34);
    if (!closeArt) return kt::fail(closeArt.error());
    return artwork{std::move(*skin), std::move(*minArt), std::move(*closeArt)};
  };
  instance_ = GetModuleHandleW(nullptr);
  const HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
  // On an early return the destructor of this future waits for a decode started with
  // std::launch::async, so the thread does not outlive run.
  std::future<kt::result<artwork>> decoded;
  try {
    decoded = std::async(std::launch::async, decode);
  } catch (const std::system_error&) {
    decoded = std::async(std::launch::deferred, decode);  // no thread to spare: here, before showing
  }

  auto play = newPlayHost([this](std::optional<kt::error> err) { flow_.onGameClosed(err); });
  if (!play) return kt::fail(play.error());
  play_ = std::move(*play);

  WNDCLASSW wc{};
  wc.lpfnWndProc = procedure;
  wc.hInstance = instance_;
  wc.hCursor = cursor;
  wc.lpszClassName = launcherWindowClass;
  const ATOM atom = RegisterClassW(&wc);
  if (!atom) return kt::fail(kt::errorf("đăng ký cửa sổ launcher: %w", lastError()));

  // The window has no caption to drag it by; WM_NCHITTEST makes up for that with a band at the top
  // left.
  constexpr DWORD style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, exStyle = WS_EX_CONTROLPARENT;
  RECT outer{0, 0, classicWidth, classicHeight};
  AdjustWindowRectEx(&outer, style, FALSE, exStyle);
  const kt::windowRect at = centeredWindow(outer.right - outer.left, outer.bottom - outer.top);
  // The last argument reaches procedure with WM_NCCREATE, where the object is tied to the window
  // and window_ is set. That is why the returned handle is merely tested.
  if (!CreateWindowExW(exStyle, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)), L"Korvina", style, at.left,
                       at.top, at.right - at.left, at.bottom - at.top, nullptr, nullptr, instance_, this))
    return kt::fail(kt::errorf("tạo cửa sổ launcher: %w", lastError()));

  // Stops at the status entry of the table; the status line, the server label and the two chrome
  // buttons are made further down. The Tab key follows the order of creation.
  for (const controlSpec& s : classicControls) {
    if (s.which == control::status) break;
    create(s, s.which == control::accountBox ? std::string_view(initialUser) : s.text);
  }
  // create gave these two the body font, so their larger fonts are set afterwards.
  SendMessageW(hwnd(control::heading), WM_SETFONT, reinterpret_cast<WPARAM>(titleFont_.get()), TRUE);
  SendMessageW(hwnd(control::formTitle), WM_SETFONT, reinterpret_cast<WPARAM>(formFont_.get()), TRUE);

  for (control c : registrationControls) {
    if (!hwnd(c)) {
      discard();
      return kt::fail("không tạo được biểu mẫu đăng ký");
    }
  }
  for (control c : {control::emailBox, control::confirmationBox, control::codeBox})
    SendMessageW(hwnd(c), EM_LIMITTEXT, static_cast<WPARAM>(specOf(c).limit), 0);
  // The zero makes the hint disappear as soon as the box has the focus, even while it is still
  // empty.
  SendMessageW(hwnd(control::codeBox), EM_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(kt::wide("Mã").c_str()));

  create(specOf(control::status), specOf(control::status).text);
  create(specOf(control::serverLabel), std::string(specOf(control::serverLabel).text) + cfg_.Server);
  for (control c : {control::minimizeButton, control::closeButton}) {
    const controlSpec& s = specOf(c);
    // These buttons come from their own maker instead of create, so their handles are recorded by
    // hand for hwnd to find.
    controls_[static_cast<std::size_t>(c)] = createChromeButton(window_, instance_, s.id, s.text, s.x, s.y, s.width);
  }

  for (control c : {control::accountBox, control::passwordBox, control::playButton, control::registerToggle,
                    control::status}) {
    if (!hwnd(c)) {
      discard();
      return kt::fail("không tạo được các ô đăng nhập");
    }
  }
  for (control c : {control::accountBox, control::passwordBox}) {
    SendMessageW(hwnd(c), EM_LIMITTEXT, static_cast<WPARAM>(specOf(c).limit), 0);
    // The low half of the value is the left margin and the high half the right: 7 pixels on both
    // sides.
    SendMessageW(hwnd(c), EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(7, 7));
  }
  // Waits for the decoding thread, or decodes right here if it was deferred. Nothing is visible
  // yet, so no paint can meet artwork that is half in place.
  auto art = decoded.get();
  if (!art) {
    discard();
    return kt::fail(art.error());
  }
  skin_ = std::move(art->skin);
  minArt_ = std::move(art->minimize);
  closeArt_ = std::move(art->close);
  ShowWindow(window_, SW_SHOW);
  SetFocus(hwnd(control::accountBox));
  return messageLoop();
}

// Ends without an error on the quit message posted by WM_DESTROY, and with one if reading messages
// fails.
kt::result<> launcherWindow::messageLoop() {
  MSG m;
  for (;;) {
    // BOOL is an integer here: -1 is a failure, 0 is the quit message, and other values mean a
    // message was read.
    const BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got == -1) return kt::fail(kt::errorf("đọc sự kiện cửa sổ: %w", lastError()));
    if (got == 0) return {};
    // window_ becomes null when the window is destroyed. Messages for other windows of this thread
    // go straight to normal dispatch.
    if (window_ && (m.hwnd == window_ || IsChild(window_, m.hwnd))) {
      // Enter is caught before IsDialogMessageW, which would handle it as a dialog does. On the
      // toggle, refresh and register buttons it clicks the focused one; elsewhere in the window
      // flow_ decides what it means.
      if (m.message == WM_KEYDOWN && m.wParam == VK_RETURN) {
        if (m.hwnd == hwnd(control::registerToggle) || m.hwnd == hwnd(control::refreshButton) ||
            m.hwnd == hwnd(control::registerButton))
          SendMessageW(m.hwnd, BM_CLICK, 0, 0);
        else
          flow_.enter();
        continue;
      }
      // Handles Tab and similar keys. When it returns true the message has been dispatched already
      // and must not be dispatched again.
      if (IsDialogMessageW(window_, &m)) continue;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

LRESULT CALLBACK launcherWindow::procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = kt::windowObject<launcherWindow>(hwnd, msg, lParam);
  // Messages that arrive before the object is attached or after it is forgotten get the default
  // handling.
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  // CreateWindowExW sends further messages before it returns, and handle needs window_ for them.
  if (msg == WM_NCCREATE) self->window_ = hwnd;
  return self->handle(msg, wParam, lParam);
}

LRESULT launcherWindow::handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    // Clearing window_ here stops the destructor from destroying the window a second time.
    case WM_DESTROY:
      kt::forgetWindowObject(window_);
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paintWindow();
      return 0;
    case WM_CLOSE:
      chan_->scope.cancel();  // every exchange of the window ends; their results are never shown
      DestroyWindow(window_);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT paints the whole background
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      // Id 1 belongs to the play button, the first of the owners listed under WM_COMMAND.
      if (item.CtlID == 1) {
        drawPlayButton(item);
        return 1;
      }
      if (item.CtlID == chromeMinimize || item.CtlID == chromeClose) {
        drawChromeButton(item, item.CtlID == chromeMinimize ? &minArt_ : &closeArt_, "", 0, false);
        return 1;
      }
      break;
    }
    case WM_NCHITTEST: {
      const clientPoint p = chromePoint(window_, lParam);
      // Calling the band a caption lets Windows do the dragging. Its right and bottom edges are
      // not part of it.
      if (p.x >= 0 && p.x < dragBandRight && p.y >= 0 && p.y < dragBandBottom) return HTCAPTION;
      break;
    }
    case WM_COMMAND: {
      const auto from = reinterpret_cast<HWND>(lParam);
      // The high half of wParam is the notification code, which is 0 for a click, so the whole
      // value equals the id. Another code matches no case: code 5 from control 1 arrives as
      // 0x50001.
      switch (wParam) {
        case chromeMinimize:
          ShowWindow(window_, SW_MINIMIZE);
          return 0;
        case chromeClose:
          // Goes through WM_CLOSE so that the button also cancels the running exchanges.
          SendMessageW(window_, WM_CLOSE, 0, 0);
          return 0;
        case 1:
        case 2:
        case 3:
        case 4: {
          // Only a click of the control that owns the id counts.
          constexpr control owners[] = {control::playButton, control::registerToggle, control::registerButton,
                                        control::refreshButton};
          // The place in the list is the id less one: id 2 picks owners[1], the register toggle.
          if (from != hwnd(owners[wParam - 1])) break;
          flow_.command(static_cast<int>(wParam));
          return 0;
        }
        default:
          break;
      }
      break;
    }
    case WM_CTLCOLOREDIT: {
      const auto dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, textColour);
      SetBkColor(dc, editColour);
      return reinterpret_cast<LRESULT>(editBrush_.get());
    }
    // The empty brush and transparent text let the background picture show through. Disabled edit
    // boxes send this message too, so after setInputs(false) they are coloured here and not under
    // WM_CTLCOLOREDIT.
    case WM_CTLCOLORSTATIC: {
      const auto dc = reinterpret_cast<HDC>(wParam);
      const auto from = reinterpret_cast<HWND>(lParam);
      SetTextColor(dc, from == hwnd(control::heading) || from == hwnd(control::serverLabel) ? 0xFFFFFF : textColour);
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(clearBrush_);
    }
    case msgSignInResult:
      // If the slot has nothing to take, the message is ignored.
      if (auto r = chan_->login.take()) flow_.onSignInResult(std::move(*r));
      return 0;
    case msgRegisterResult:
      if (auto r = chan_->registration.take()) flow_.onRegistrationResult(std::move(*r));
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, msg, wParam, lParam);
}

// The background goes first, since the captcha lies on top of it. BeginPaint and EndPaint are
// called even when there is nothing to draw, because otherwise Windows would keep sending
// WM_PAINT.
void launcherWindow::paintWindow() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window_, &ps);
  if (!skin_.background.empty())
    paint(skin_.background, ::StretchDIBits, dc, kt::windowRect{0, 0, classicWidth, classicHeight});
  // A captcha may still be held after the player returns to sign-in, so the current form is
  // checked too.
  if (flow_.registering() && !captcha_.empty())
    paint(captcha_, ::StretchDIBits, dc,
          kt::windowRect{captchaArea.left, captchaArea.top, captchaArea.right, captchaArea.bottom});
  EndPaint(window_, &ps);
}

void launcherWindow::drawPlayButton(const DRAWITEMSTRUCT& item) {
  const bool pressed = item.itemState & ODS_SELECTED;
  const RECT& r = item.rcItem;
  paint(skin_.buttons[pressed ? 1 : 0], ::StretchDIBits, item.hDC, kt::windowRect{r.left, r.top, r.right, r.bottom});
  // The previous font is put back below: the context is borrowed, and a font must not be deleted
  // while it is selected.
  const HGDIOBJ old = SelectObject(item.hDC, buttonFont_.get());
  SetTextColor(item.hDC, playLabelColour);
  SetBkMode(item.hDC, TRANSPARENT);
  RECT text = r;
  // The label is read from flow_ at drawing time, so a change of busy() appears with the button's
  // next redraw.
  DrawTextW(item.hDC, kt::wide(flow_.busy() ? "ĐANG MỞ…" : "VÀO GAME").c_str(), -1, &text,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(item.hDC, old);
  if (item.itemState & ODS_FOCUS) {
    // The focus frame sits inside the artwork: on a button from 0,0 to 100,40 it runs from 8,5 to
    // 92,35.
    RECT f{r.left + 8, r.top + 5, r.right - 8, r.bottom - 5};
    DrawFocusRect(item.hDC, &f);
  }
}

}  // namespace

// The window object lives on this stack frame, which lasts until the message loop has ended.
kt::result<> runLauncherWindow(const launcherConfig& cfg, const std::string& exe, const std::string& initialUser) {
  launcherWindow w(cfg, exe);
  return w.run(initialUser);
}

// The box has no owner window, so it also works when the launcher window was never made or is
// gone. It blocks until dismissed.
void showLauncherError(const kt::error& err) {
  MessageBoxW(nullptr, kt::wide(err.text()).c_str(), L"Korvina", MB_OK | MB_ICONERROR);
}

}  // namespace launcher
