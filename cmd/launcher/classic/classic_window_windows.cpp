#include "cmd/launcher/classic/classic_window_windows.hpp"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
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
#include "cmd/launcher/engine/update.hpp"
#include "cmd/launcher/game/skin.hpp"
#include "cmd/launcher/game/skin_windows.hpp"
#include "lib/context.hpp"
#include "lib/win32_windows.hpp"
#include "lib/wipe.hpp"
#include "lib/unicode.hpp"
#include "lib/wide_windows.hpp"

namespace launcher {
namespace {

constexpr wchar_t launcherWindowClass[] = L"KorviTalLauncherWindow";
// The queues of the background tasks post these to the window, whose procedure runs their work.
constexpr UINT msgSignInResult = WM_APP + 1;
constexpr UINT msgRegisterResult = WM_APP + 2;
constexpr UINT msgUpdateReady = WM_APP + 3;
constexpr COLORREF textColour = 0x3B2140, editColour = 0xAEEBFF, playLabelColour = 0x332750;

static_assert(ssNoPrefix == SS_NOPREFIX && ssCenter == SS_CENTER);
static_assert(editStyle == (WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL));
static_assert(passwordStyle == (editStyle | ES_PASSWORD));
static_assert(pushStyle == (WS_TABSTOP | BS_PUSHBUTTON));
static_assert(ownerDrawStyle == (WS_TABSTOP | BS_OWNERDRAW));

using kt::win::failed;

kt::win::gdi<HFONT> makeFont(int height, int weight) {
  return kt::win::gdi<HFONT>(CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                                      L"Segoe UI"));
}

RECT toRECT(const area& a) { return RECT{a.left, a.top, a.right, a.bottom}; }

// The context of the window's exchanges, kept alive by whichever ends last: the window or a task
// that outlives it (whose result its closed queue then drops).
struct channel {
  kt::cancelableContext scope = kt::withCancel(kt::background());
};

class launcherWindow : public classicView, public classicTasks {
 public:
  launcherWindow(const launcherConfig& cfg, std::string exe) : cfg_(cfg), exe_(std::move(exe)) {}
  ~launcherWindow() override { closeExchanges(); }

  kt::result<> run(const std::string& initialUser);

  // classicView
  std::string readInput(control c) override {
    std::array<wchar_t, maxInputUnits + 1> buf{};
    const int n = GetWindowTextW(hwnd(c), buf.data(), static_cast<int>(buf.size()));
    std::string text = kt::narrow(std::wstring_view(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
    SecureZeroMemory(buf.data(), sizeof buf);
    return text;
  }
  void setText(control c, std::string_view text) override { SetWindowTextW(hwnd(c), kt::wide(text).c_str()); }
  void setStatus(std::string_view text) override {
    setText(control::status, text);
    const RECT r = toRECT(statusArea);
    RedrawWindow(wnd(), &r, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
  }
  void setInputs(bool enabled) override {
    for (control c : {control::accountBox, control::passwordBox, control::playButton, control::registerToggle})
      EnableWindow(hwnd(c), enabled);
    // Labels stay as they are: only what takes input is locked.
    for (control c : registrationControls)
      if (specOf(c).className != "STATIC") EnableWindow(hwnd(c), enabled);
  }
  void focus(control c) override { SetFocus(hwnd(c)); }
  void selectAll(control c) override { SendMessageW(hwnd(c), EM_SETSEL, 0, -1); }
  void applyLayout(const formLayout& f) override {
    setText(control::formTitle, f.title);
    setText(control::registerToggle, f.toggle);
    MoveWindow(hwnd(control::accountLabel), 548, f.accountY + 6, 95, 23, TRUE);
    MoveWindow(hwnd(control::passwordLabel), 548, f.passwordY + 6, 95, 23, TRUE);
    MoveWindow(hwnd(control::accountBox), 643, f.accountY, 171, 29, TRUE);
    MoveWindow(hwnd(control::passwordBox), 643, f.passwordY, 171, 29, TRUE);
    ShowWindow(hwnd(control::playButton), f.showPlay ? SW_SHOW : SW_HIDE);
    for (control c : registrationControls) ShowWindow(hwnd(c), f.showForm ? SW_SHOW : SW_HIDE);
    RedrawWindow(wnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
  }
  void showCaptcha(const kt::image* picture) override {
    captcha_ = picture ? makeSkinBitmap(*picture, kt::windowRect{0, 0, static_cast<std::int32_t>(picture->width),
                                                             static_cast<std::int32_t>(picture->height)})
                       : skinBitmap{};
    const RECT r = toRECT(captchaArea);
    RedrawWindow(wnd(), &r, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
  }
  // While the window is hidden for a game, its background's pixels are let go; they are decoded
  // again for its return. Its drawing surface goes too: the hidden window is shrunk to one pixel
  // (an empty one keeps the surface it had) and every cached device context is taken once, since
  // one that still refers to the old surface keeps it alive. Its size comes back before it shows.
  void showWindow(bool shown) override {
    constexpr UINT keep = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
    if (shown) {
      if (skin_.background.empty())
        if (auto again = loadSkinBackground()) skin_.background = std::move(*again);
      if (const SIZE size = std::exchange(hiddenSize_, SIZE{}); size.cx > 0)
        SetWindowPos(wnd(), nullptr, 0, 0, size.cx, size.cy, keep);
    }
    // A window minimised before the game comes back restored and in front.
    const bool iconic = IsIconic(wnd()) != FALSE;
    ShowWindow(wnd(), shown ? SW_SHOW : SW_HIDE);
    if (shown) {
      if (iconic) ShowWindow(wnd(), SW_RESTORE);
      SetForegroundWindow(wnd());
      return;
    }
    skin_.background = {};
    RECT r{};
    // A minimised window's rectangle is its icon's: it keeps its surface and its own size.
    if (iconic || hiddenSize_.cx != 0 || !GetWindowRect(wnd(), &r)) return;
    hiddenSize_ = SIZE{r.right - r.left, r.bottom - r.top};
    SetWindowPos(wnd(), nullptr, 0, 0, 1, 1, keep);
    std::array<HDC, 64> cached{};
    for (HDC& dc : cached)
      if (!(dc = GetDCEx(wnd(), nullptr, DCX_CACHE))) break;
    for (HDC dc : cached)
      if (dc) ReleaseDC(wnd(), dc);
  }

  // classicTasks: each exchange on a thread of its own that reads only what it is given.
  // The result's work runs on the window's thread, from its queue, only while the window lives.
  void signIn(std::string user, std::string password) override {
    std::thread([this, chan = chan_, post = signInQueue_->poster(), server = cfg_.Server, allowHTTP = cfg_.AllowHTTP,
                 user = std::move(user), password = std::move(password)]() mutable {
      auto movie = loadingURL(chan->scope.ctx, server, user, password, allowHTTP);
      kt::wipe(password);
      post.post([this, r = movie ? loginResult{*movie, std::nullopt} : loginResult{"", movie.error()}]() mutable {
        flow_.onSignInResult(std::move(r));
      });
    }).detach();
  }
  kt::result<std::shared_ptr<const registrationSession>> newSession() override {
    return newRegistrationSession(cfg_.Server, cfg_.AllowHTTP);
  }
  void fetchCaptcha(std::shared_ptr<const registrationSession> session) override {
    std::thread([this, chan = chan_, post = registerQueue_->poster(), session = std::move(session)] {
      auto img = session->captcha(chan->scope.ctx);
      post.post([this, r = img ? registrationResult{std::move(*img), "", std::nullopt}
                               : registrationResult{std::nullopt, "", img.error()}]() mutable {
        flow_.onRegistrationResult(std::move(r));
      });
    }).detach();
  }
  void submit(std::shared_ptr<const registrationSession> session, registrationForm form) override {
    std::thread([this, chan = chan_, post = registerQueue_->poster(), session = std::move(session),
                 form = std::move(form)]() mutable {
      auto done = session->registerAccount(chan->scope.ctx, form);
      kt::wipe(form.password);
      kt::wipe(form.confirmation);
      std::optional<kt::error> err;
      if (!done) err = done.error();
      post.post([this, r = registrationResult{std::nullopt, std::string(kt::trimSpace(form.user)), err}]() mutable {
        flow_.onRegistrationResult(std::move(r));
      });
    }).detach();
  }
  kt::result<> openGame(const std::string& movie) override { return play_->open(exe_, movie); }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam);
  void paintWindow();
  void drawPlayButton(const DRAWITEMSTRUCT& item);
  LRESULT drawPushButton(const NMCUSTOMDRAW& draw);
  kt::result<> messageLoop();
  HWND create(const controlSpec& s, std::string_view text);
  [[nodiscard]] HWND hwnd(control c) const { return controls_[static_cast<std::size_t>(c)]; }
  [[nodiscard]] HWND wnd() const { return window_.get(); }
  // Every exchange of the window ends; their results are never shown.
  void closeExchanges() {
    chan_->scope.cancel();
    if (signInQueue_) signInQueue_->close();
    if (registerQueue_) registerQueue_->close();
  }
  // Destroys a window that set-up gives up on, without the quit message of a closed one: that
  // would end the message box that reports why at once.
  void discard() { window_.reset(); }

  const launcherConfig cfg_;
  const std::string exe_;
  std::shared_ptr<channel> chan_ = std::make_shared<channel>();
  classicFlow flow_{*this, *this};

  kt::win::gdi<HFONT> bodyFont_, titleFont_, formFont_, buttonFont_;
  kt::win::gdi<HBRUSH> editBrush_;
  HBRUSH clearBrush_ = nullptr;
  loadedSkin skin_;
  chromeButton minArt_, closeArt_;
  skinBitmap captcha_;
  SIZE hiddenSize_{};  // the window's own size while it is hidden for a game
  std::unique_ptr<playHost> play_;
  HINSTANCE instance_ = nullptr;
  std::array<HWND, controlCount> controls_{};
  updateWatch update_;  // the server line tells of a downloaded update
  // Last, so that it goes first: the window and its controls before the fonts and brushes.
  kt::win::window window_;
  std::unique_ptr<kt::win::uiQueue> signInQueue_, registerQueue_;
};

HWND launcherWindow::create(const controlSpec& s, std::string_view text) {
  // The registration form's controls start hidden.
  const DWORD shown = s.registrationOnly ? 0 : WS_VISIBLE;
  HWND h = CreateWindowExW(0, kt::wide(s.className).c_str(), kt::wide(text).c_str(), WS_CHILD | shown | s.style,
                           s.x, s.y, s.width, s.height, window_.get(),
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(s.id)), instance_, nullptr);
  if (h) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(bodyFont_.get()), TRUE);
  controls_[static_cast<std::size_t>(s.which)] = h;
  return h;
}

kt::result<> launcherWindow::run(const std::string& initialUser) {
  bodyFont_ = makeFont(19, 500);
  titleFont_ = makeFont(46, 800);
  formFont_ = makeFont(28, 800);
  buttonFont_ = makeFont(22, 800);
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
  if (!atom) return kt::fail(failed("đăng ký cửa sổ launcher"));

  constexpr DWORD style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, exStyle = WS_EX_CONTROLPARENT;
  RECT outer{0, 0, classicWidth, classicHeight};
  AdjustWindowRectEx(&outer, style, FALSE, exStyle);
  const kt::windowRect at = centeredWindow(outer.right - outer.left, outer.bottom - outer.top);
  if (!CreateWindowExW(exStyle, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)), L"Korvina", style, at.left,
                       at.top, at.right - at.left, at.bottom - at.top, nullptr, nullptr, instance_, this))
    return kt::fail(failed("tạo cửa sổ launcher"));
  signInQueue_ = kt::win::uiQueue::forWindow(window_.get(), msgSignInResult);
  registerQueue_ = kt::win::uiQueue::forWindow(window_.get(), msgRegisterResult);

  for (const controlSpec& s : classicControls) {
    if (s.which == control::status) break;
    create(s, s.which == control::accountBox ? std::string_view(initialUser) : s.text);
  }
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
  SendMessageW(hwnd(control::codeBox), EM_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(kt::wide("Mã").c_str()));

  create(specOf(control::status), specOf(control::status).text);
  create(specOf(control::serverLabel), std::string(specOf(control::serverLabel).text) + cfg_.Server);
  for (control c : {control::minimizeButton, control::closeButton}) {
    const controlSpec& s = specOf(c);
    controls_[static_cast<std::size_t>(c)] = createChromeButton(window_.get(), instance_, s.id, s.text, s.x, s.y, s.width);
  }

  for (control c : {control::accountBox, control::passwordBox, control::playButton, control::registerToggle,
                    control::status}) {
    if (!hwnd(c)) {
      discard();
      return kt::fail("không tạo được các ô đăng nhập");
    }
  }
  for (control c : {control::accountBox, control::passwordBox})
    SendMessageW(hwnd(c), EM_LIMITTEXT, static_cast<WPARAM>(specOf(c).limit), 0);
  // The same inner margins in every box.
  for (control c : {control::accountBox, control::passwordBox, control::emailBox, control::confirmationBox,
                    control::codeBox})
    SendMessageW(hwnd(c), EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(7, 7));
  auto art = decoded.get();
  if (!art) {
    discard();
    return kt::fail(art.error());
  }
  skin_ = std::move(art->skin);
  minArt_ = std::move(art->minimize);
  closeArt_ = std::move(art->close);
  ShowWindow(wnd(), SW_SHOW);
  SetFocus(hwnd(control::accountBox));
  update_ = watchUpdate([w = wnd()](const std::string&) { PostMessageW(w, msgUpdateReady, 0, 0); });
  return messageLoop();
}

kt::result<> launcherWindow::messageLoop() {
  MSG m;
  for (;;) {
    const BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got == -1) return kt::fail(failed("đọc sự kiện cửa sổ"));
    if (got == 0) return {};
    if (wnd() && (m.hwnd == wnd() || IsChild(wnd(), m.hwnd))) {
      // IsDialogMessageW would turn Esc into a click of id IDCANCEL, which is the form switch's
      // id: Esc does nothing here.
      if ((m.message == WM_KEYDOWN || m.message == WM_KEYUP || m.message == WM_CHAR) && m.wParam == VK_ESCAPE)
        continue;
      if (m.message == WM_KEYDOWN && m.wParam == VK_RETURN) {
        if (m.hwnd == hwnd(control::registerToggle) || m.hwnd == hwnd(control::refreshButton) ||
            m.hwnd == hwnd(control::registerButton))
          SendMessageW(m.hwnd, BM_CLICK, 0, 0);
        else
          flow_.enter();
        continue;
      }
      if (IsDialogMessageW(wnd(), &m)) continue;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

LRESULT CALLBACK launcherWindow::procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = kt::windowObject<launcherWindow>(hwnd, msg, lParam);
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_NCCREATE) self->window_.reset(hwnd);
  return self->handle(msg, wParam, lParam);
}

LRESULT launcherWindow::handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:  // destroyed from outside: the handle is already on its way out
      kt::forgetWindowObject(window_.get());
      (void)window_.release();
      closeExchanges();
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paintWindow();
      return 0;
    case WM_CLOSE:
      closeExchanges();
      window_.reset();
      PostQuitMessage(0);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT paints the whole background
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (item.CtlID == playId) {
        drawPlayButton(item);
        return 1;
      }
      if (item.CtlID == minimizeId || item.CtlID == closeId) {
        drawChromeButton(item, item.CtlID == minimizeId ? &minArt_ : &closeArt_, "", 0, false);
        return 1;
      }
      break;
    }
    case WM_NCHITTEST: {
      const clientPoint p = chromePoint(wnd(), lParam);
      if (p.x >= 0 && p.x < dragBandRight && p.y >= 0 && p.y < dragBandBottom) return HTCAPTION;
      break;
    }
    case WM_COMMAND: {
      const auto from = reinterpret_cast<HWND>(lParam);
      switch (wParam) {
        case minimizeId:
          ShowWindow(window_.get(), SW_MINIMIZE);
          return 0;
        case closeId:
          SendMessageW(window_.get(), WM_CLOSE, 0, 0);
          return 0;
        case playId:
        case toggleId:
        case registerId:
        case refreshId: {
          // Only a click of the control that owns the id counts.
          constexpr control owners[] = {control::playButton, control::registerToggle, control::registerButton,
                                        control::refreshButton};
          if (from != hwnd(owners[wParam - 1])) break;
          flow_.command(static_cast<int>(wParam));
          return 0;
        }
        default:
          break;
      }
      break;
    }
    case WM_NOTIFY: {
      const auto& head = *reinterpret_cast<const NMHDR*>(lParam);
      if (head.code == NM_CUSTOMDRAW &&
          (head.hwndFrom == hwnd(control::refreshButton) || head.hwndFrom == hwnd(control::registerButton) ||
           head.hwndFrom == hwnd(control::registerToggle)))
        return drawPushButton(*reinterpret_cast<const NMCUSTOMDRAW*>(lParam));
      break;
    }
    case WM_CTLCOLOREDIT: {
      const auto dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, textColour);
      SetBkColor(dc, editColour);
      return reinterpret_cast<LRESULT>(editBrush_.get());
    }
    case WM_CTLCOLORSTATIC: {
      const auto dc = reinterpret_cast<HDC>(wParam);
      const auto from = reinterpret_cast<HWND>(lParam);
      // A label drawn again (by itself, without its parent) gets the skin under it first, so
      // that its text is never drawn over its old text. Disabled edit boxes ask too: not them.
      if (!skin_.background.empty() && from != hwnd(control::accountBox) && from != hwnd(control::passwordBox) &&
          from != hwnd(control::emailBox) && from != hwnd(control::confirmationBox) && from != hwnd(control::codeBox)) {
        RECT at{};
        GetWindowRect(from, &at);
        MapWindowPoints(nullptr, wnd(), reinterpret_cast<POINT*>(&at), 2);
        paint(skin_.background, ::StretchDIBits, dc,
              kt::windowRect{-at.left, -at.top, classicWidth - at.left, classicHeight - at.top});
      }
      SetTextColor(dc, from == hwnd(control::heading) || from == hwnd(control::serverLabel) ? 0xFFFFFF : textColour);
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(clearBrush_);
    }
    case msgSignInResult:
      signInQueue_->drain();
      return 0;
    case msgRegisterResult:
      registerQueue_->drain();
      return 0;
    case msgUpdateReady:
      if (const std::string v = readyUpdate(); !v.empty()) {
        // The notice is longer than a server's name: the line widens about its centre.
        const HWND line = hwnd(control::serverLabel);
        RECT r{};
        GetWindowRect(line, &r);
        MapWindowPoints(nullptr, wnd(), reinterpret_cast<POINT*>(&r), 2);
        const LONG centre = (r.left + r.right) / 2, half = std::max<LONG>((r.right - r.left) / 2, 200);
        RedrawWindow(wnd(), &r, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
        SetWindowPos(line, nullptr, centre - half, r.top, 2 * half, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
        setText(control::serverLabel, updateNoticeText(v));
        r.left = centre - half;
        r.right = centre + half;
        RedrawWindow(wnd(), &r, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_.get(), msg, wParam, lParam);
}

void launcherWindow::paintWindow() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(wnd(), &ps);
  if (!skin_.background.empty())
    paint(skin_.background, ::StretchDIBits, dc, kt::windowRect{0, 0, classicWidth, classicHeight});
  if (flow_.registering() && !captcha_.empty())
    paint(captcha_, ::StretchDIBits, dc,
          kt::windowRect{captchaArea.left, captchaArea.top, captchaArea.right, captchaArea.bottom});
  EndPaint(wnd(), &ps);
}

// The push buttons in the skin's colours: a wine-red face (darker while pressed) with a light frame
// and cream text; they stay BS_PUSHBUTTON, only their look is ours.
LRESULT launcherWindow::drawPushButton(const NMCUSTOMDRAW& draw) {
  if (draw.dwDrawStage != CDDS_PREPAINT) return CDRF_DODEFAULT;
  const bool pressed = draw.uItemState & CDIS_SELECTED, disabled = draw.uItemState & CDIS_DISABLED;
  const bool hot = draw.uItemState & CDIS_HOT;
  const COLORREF face = pressed ? 0x1E1838 : hot ? 0x4A3470 : playLabelColour;
  const kt::win::gdi<HBRUSH> fill(CreateSolidBrush(face));
  const kt::win::gdi<HPEN> frame(CreatePen(PS_SOLID, 1, editColour));
  const HGDIOBJ oldBrush = SelectObject(draw.hdc, fill.get()), oldPen = SelectObject(draw.hdc, frame.get());
  const RECT& r = draw.rc;
  RoundRect(draw.hdc, r.left, r.top, r.right, r.bottom, 8, 8);
  SelectObject(draw.hdc, oldPen);
  SelectObject(draw.hdc, oldBrush);
  wchar_t label[64];
  const int n = GetWindowTextW(draw.hdr.hwndFrom, label, 64);
  const HGDIOBJ oldFont = SelectObject(draw.hdc, bodyFont_.get());
  SetBkMode(draw.hdc, TRANSPARENT);
  SetTextColor(draw.hdc, disabled ? 0x8A7F96 : editColour);
  RECT text = r;
  DrawTextW(draw.hdc, label, n, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(draw.hdc, oldFont);
  if (draw.uItemState & CDIS_FOCUS) {
    RECT f{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3};
    DrawFocusRect(draw.hdc, &f);
  }
  return CDRF_SKIPDEFAULT;
}

void launcherWindow::drawPlayButton(const DRAWITEMSTRUCT& item) {
  const bool pressed = item.itemState & ODS_SELECTED;
  const RECT& r = item.rcItem;
  paint(skin_.buttons[pressed ? 1 : 0], ::StretchDIBits, item.hDC, kt::windowRect{r.left, r.top, r.right, r.bottom});
  const HGDIOBJ old = SelectObject(item.hDC, buttonFont_.get());
  SetTextColor(item.hDC, playLabelColour);
  SetBkMode(item.hDC, TRANSPARENT);
  RECT text = r;
  DrawTextW(item.hDC, kt::wide(flow_.busy() ? "ĐANG MỞ…" : "VÀO GAME").c_str(), -1, &text,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(item.hDC, old);
  if (item.itemState & ODS_FOCUS) {
    RECT f{r.left + 8, r.top + 5, r.right - 8, r.bottom - 5};
    DrawFocusRect(item.hDC, &f);
  }
}

}  // namespace

kt::result<> runLauncherWindow(const launcherConfig& cfg, const std::string& exe, const std::string& initialUser) {
  launcherWindow w(cfg, exe);
  return w.run(initialUser);
}

void showLauncherError(const kt::error& err) {
  MessageBoxW(nullptr, kt::wide(err.text()).c_str(), L"Korvina", MB_OK | MB_ICONERROR);
}

}  // namespace launcher
