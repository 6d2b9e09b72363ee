// The classic window's forms and flows, apart from Win32: the control table, the two forms, the
// sign-in and registration state machine, and the CAPTCHA picture on white. The window
// (classic_window_windows) carries out what the flows ask of it through classicView and runs their
// exchanges through classicTasks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/launcher/engine/login.hpp"
#include "cmd/launcher/engine/register.hpp"
#include "cmd/launcher/game/skin.hpp"
#include "lib/error.hpp"
#include "lib/png.hpp"

namespace launcher {

// Every control of the window, in order of creation (the tab order).
enum class control : std::uint8_t {
  heading,
  formTitle,
  accountLabel,
  accountBox,
  emailLabel,
  emailBox,
  passwordLabel,
  passwordBox,
  playButton,
  confirmationLabel,
  confirmationBox,
  codeBox,
  refreshButton,
  registerButton,
  registerToggle,
  status,
  serverLabel,
  minimizeButton,
  closeButton,
};
inline constexpr std::size_t controlCount = 19;

enum class controlFont : std::uint8_t { body, title, form };

// The controls' identifiers; a button's is the id of its click in WM_COMMAND.
enum commandId : int {
  noId = 0,
  playId = 1,
  toggleId = 2,
  registerId = 3,
  refreshId = 4,
  accountId = 10,
  passwordId = 11,
  emailId = 12,
  confirmationId = 13,
  codeId = 14,
  minimizeId = chromeMinimize,
  closeId = chromeClose,
};

struct controlSpec {
  control which;
  std::string_view className;  // "STATIC", "EDIT", "BUTTON"; empty for a chrome button
  std::string_view text;       // the account box takes the initial user, the server line adds the server
  std::uint32_t style;         // besides WS_CHILD | WS_VISIBLE
  int id;
  int x, y, width, height;
  controlFont font;
  bool registrationOnly;
  int limit;  // EM_LIMITTEXT, 0 for none
};

// The window's client size, the play button's label area and where the CAPTCHA is drawn.
inline constexpr int classicWidth = 900, classicHeight = 569;
struct area {
  int left, top, right, bottom;
};
inline constexpr area captchaArea{548, 354, 675, 386};
inline constexpr area statusArea{548, 434, 814, 485};
// The band at the top that moves the window: x below dragBandRight, y below dragBandBottom.
inline constexpr int dragBandRight = 813, dragBandBottom = 138;
// The longest text readInput gives, in UTF-16 units.
inline constexpr std::size_t maxInputUnits = 1024;

// Style bits as numbers (this header is portable); the window checks them against windows.h.
inline constexpr std::uint32_t ssNoPrefix = 0x80, ssCenter = 0x1;  // SS_NOPREFIX, SS_CENTER
inline constexpr std::uint32_t editStyle = 0x810080;      // WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL
inline constexpr std::uint32_t passwordStyle = 0x8100A0;  // and ES_PASSWORD
inline constexpr std::uint32_t pushStyle = 0x10000;       // WS_TABSTOP
inline constexpr std::uint32_t ownerDrawStyle = 0x1000B;  // WS_TABSTOP | BS_OWNERDRAW

inline constexpr std::array<controlSpec, controlCount> classicControls{{
    {control::heading, "STATIC", "KORVINA", ssNoPrefix | ssCenter, noId, 501, 49, 305, 53, controlFont::title, false, 0},
    {control::formTitle, "STATIC", "ĐĂNG NHẬP", ssNoPrefix | ssCenter, noId, 548, 180, 266, 33, controlFont::form, false, 0},
    {control::accountLabel, "STATIC", "Tài khoản", ssNoPrefix, noId, 548, 247, 95, 23, controlFont::body, false, 0},
    {control::accountBox, "EDIT", "", editStyle, accountId, 643, 241, 171, 29, controlFont::body, false, 1024},
    {control::emailLabel, "STATIC", "Email", ssNoPrefix, noId, 548, 254, 95, 23, controlFont::body, true, 0},
    {control::emailBox, "EDIT", "", editStyle, emailId, 643, 248, 171, 29, controlFont::body, true, 254},
    {control::passwordLabel, "STATIC", "Mật khẩu", ssNoPrefix, noId, 548, 302, 95, 23, controlFont::body, false, 0},
    {control::passwordBox, "EDIT", "", passwordStyle, passwordId, 643, 296, 171, 29, controlFont::body, false, 1024},
    {control::playButton, "BUTTON", "Vào game", ownerDrawStyle, playId, 601, 374, 160, 44, controlFont::body, false, 0},
    {control::confirmationLabel, "STATIC", "Nhập lại", ssNoPrefix, noId, 548, 318, 95, 23, controlFont::body, true, 0},
    {control::confirmationBox, "EDIT", "", passwordStyle, confirmationId, 643, 312, 171, 29, controlFont::body, true, 1024},
    {control::codeBox, "EDIT", "", editStyle, codeId, 682, 356, 58, 29, controlFont::body, true, 16},
    {control::refreshButton, "BUTTON", "Đổi mã", pushStyle, refreshId, 746, 356, 68, 29, controlFont::body, true, 0},
    {control::registerButton, "BUTTON", "Tạo tài khoản", pushStyle, registerId, 615, 395, 132, 31, controlFont::body, true, 0},
    {control::registerToggle, "BUTTON", "Đăng ký", pushStyle, toggleId, 615, 486, 132, 28, controlFont::body, false, 0},
    {control::status, "STATIC", "Nhập tài khoản Korvina để bắt đầu.", ssNoPrefix | ssCenter, noId, 548, 434, 266, 51,
     controlFont::body, false, 0},
    {control::serverLabel, "STATIC", "Máy chủ  •  ", ssNoPrefix | ssCenter, noId, 518, 520, 327, 29, controlFont::body,
     false, 0},
    {control::minimizeButton, "", "Thu nhỏ", 0, minimizeId, 817, 91, 34, 30, controlFont::body, false, 0},
    {control::closeButton, "", "Đóng launcher", 0, closeId, 853, 91, 34, 30, controlFont::body, false, 0},
}};

[[nodiscard]] constexpr const controlSpec& specOf(control c) { return classicControls[static_cast<std::size_t>(c)]; }

// The controls shown only in the registration form, in this order.
inline constexpr std::array<control, 7> registrationControls{
    control::emailLabel,   control::emailBox,      control::confirmationLabel, control::confirmationBox,
    control::codeBox,      control::refreshButton, control::registerButton};

// What differs between the sign-in form and the registration form.
struct formLayout {
  std::string_view title;   // formTitle
  std::string_view toggle;  // registerToggle
  int accountY, passwordY;  // the rows' boxes; their labels sit 6 pixels lower
  bool showPlay, showForm;  // playButton; registrationControls
};
inline constexpr formLayout signInLayout{"ĐĂNG NHẬP", "Đăng ký", 241, 296, true, false};
inline constexpr formLayout registrationLayout{"ĐĂNG KÝ", "Về đăng nhập", 216, 280, false, true};

// Status texts.
inline constexpr std::string_view statusStart = "Nhập tài khoản Korvina để bắt đầu.";
inline constexpr std::string_view statusBlank = "Hãy nhập tài khoản và mật khẩu.";
inline constexpr std::string_view statusSigningIn = "Đang xác thực và mở game…";
inline constexpr std::string_view statusLeft = "Đã rời game. Bạn có thể đăng nhập lại.";
inline constexpr std::string_view statusLoadingCaptcha = "Đang tải mã CAPTCHA…";
inline constexpr std::string_view statusCaptchaShown = "Nhập mã trong ảnh để đăng ký.";
inline constexpr std::string_view statusNoCaptcha = "Hãy tải mã CAPTCHA trước.";
inline constexpr std::string_view statusRegistering = "Đang tạo tài khoản…";
inline constexpr std::string_view statusRegistered = "Đăng ký thành công. Nhập mật khẩu để vào game.";
// The server's refusal of a name already in use.
inline constexpr std::string_view accountTaken = "tài khoản đã tồn tại";


// What the flows do to the window; all on the window's thread.
class classicView {
 public:
  virtual ~classicView() = default;
  // The control's text, at most maxInputUnits UTF-16 units. Every copy made on the way is wiped.
  [[nodiscard]] virtual std::string readInput(control c) = 0;
  virtual void setText(control c, std::string_view text) = 0;
  // The status text, with the window's background under it repainted.
  virtual void setStatus(std::string_view text) = 0;
  virtual void setInputs(bool enabled) = 0;
  virtual void focus(control c) = 0;
  // Selects the whole text of a box.
  virtual void selectAll(control c) = 0;
  // Moves the rows, shows and hides the controls of the form and repaints the window.
  virtual void applyLayout(const formLayout& f) = 0;
  // The CAPTCHA picture (already on white) or none; repaints the CAPTCHA area.
  virtual void showCaptcha(const kt::image* picture) = 0;
  virtual void showWindow(bool shown) = 0;
};

// The exchanges and the game; each exchange runs in the background and its outcome comes back
// through onSignInResult or onRegistrationResult.
class classicTasks {
 public:
  virtual ~classicTasks() = default;
  // Each wipes the password (and the form's passwords) once its exchange is over.
  virtual void signIn(std::string user, std::string password) = 0;
  [[nodiscard]] virtual kt::result<std::shared_ptr<const registrationSession>> newSession() = 0;
  virtual void fetchCaptcha(std::shared_ptr<const registrationSession> session) = 0;
  virtual void submit(std::shared_ptr<const registrationSession> session, registrationForm form) = 0;
  // Opens the play window on the movie; its end comes back through onGameClosed.
  [[nodiscard]] virtual kt::result<> openGame(const std::string& movie) = 0;
};

// The sign-in and registration flows of one window.
class classicFlow {
 public:
  classicFlow(classicView& view, classicTasks& tasks) : view_(view), tasks_(tasks) {}

  [[nodiscard]] bool registering() const noexcept { return registering_; }
  [[nodiscard]] bool busy() const noexcept { return busy_; }
  [[nodiscard]] bool captchaShown() const noexcept { return captcha_ && !captcha_->rgba.empty(); }
  [[nodiscard]] const kt::image* captcha() const noexcept { return captcha_ ? &*captcha_ : nullptr; }

  // A click notification of the control with this id (WM_COMMAND with the whole wParam).
  void command(int id);
  // Enter in a box of the window, or on a button that is not one of the three that click.
  void enter();

  void signIn();
  void onSignInResult(loginResult r);
  void onGameClosed(const std::optional<kt::error>& err);
  void toggleForm();
  void setRegistration(bool active);
  void refreshCaptcha();
  void submitRegistration();
  void onRegistrationResult(registrationResult r);

 private:
  classicView& view_;
  classicTasks& tasks_;
  bool registering_ = false;
  bool busy_ = false;
  std::optional<kt::image> captcha_;
  std::shared_ptr<const registrationSession> registration_;
};

}  // namespace launcher
