/*
 * Runs the classic window's sign-in and registration as a small state machine: registering_ picks
 * the form and busy_ marks an exchange in flight. A click or Enter reads the boxes through the
 * view, raises busy_, disables the inputs and hands the work to classicTasks. The outcome returns
 * through onSignInResult or onRegistrationResult, which lower busy_ and choose the next status and
 * focus. Fetching a CAPTCHA and submitting the form use the same registration_ session and come
 * back to the same handler.
 */
#include "cmd/launcher/classic/classic_flows.hpp"

#include <cstdint>

#include "lib/unicode.hpp"
#include "lib/wipe.hpp"

namespace launcher {

void classicFlow::command(int id) {
  switch (id) {
    case playId:
      signIn();
      break;
    case toggleId:
      if (!busy_) toggleForm();
      break;
    case registerId:
      if (registering_ && !busy_) submitRegistration();
      break;
    case refreshId:
      // refreshCaptcha does not test busy_ itself, so this guard is what keeps a click from
      // starting a second fetch during an exchange.
      if (registering_ && !busy_) refreshCaptcha();
      break;
    default:
      break;
  }
}

void classicFlow::enter() {
  if (registering_)
    submitRegistration();
  else
    signIn();
}

void classicFlow::signIn() {
  if (busy_) return;
  std::string user(kt::trimSpace(view_.readInput(control::accountBox)));
  std::string password = view_.readInput(control::passwordBox);
  if (user.empty() || password.empty()) {
    // This copy never reaches classicTasks, which wipes the passwords it is given, so it is wiped
    // here.
    kt::wipe(password);
    view_.setStatus(statusBlank);
    return;
  }
  busy_ = true;
  view_.setStatus(statusSigningIn);
  view_.setInputs(false);
  tasks_.signIn(std::move(user), std::move(password));
}

void classicFlow::onSignInResult(loginResult r) {
  busy_ = false;
  view_.setInputs(true);
  view_.setText(control::passwordBox, "");
  std::optional<kt::error> err = std::move(r.err);
  // The game is opened only after an accepted sign-in; a failure to open it is then reported just
  // like a refusal.
  if (!err)
    if (auto opened = tasks_.openGame(r.movie); !opened) err = opened.error();
  if (err) {
    view_.setStatus(err->text());
    view_.setText(control::codeBox, "");
    view_.focus(control::passwordBox);
    return;
  }
  view_.showWindow(false);
}

void classicFlow::onGameClosed(const std::optional<kt::error>& err) {
  view_.showWindow(true);
  view_.focus(control::passwordBox);
  view_.setStatus(err ? std::string_view(err->text()) : statusLeft);
}

void classicFlow::toggleForm() {
  if (registering_) {
    setRegistration(false);
    return;
  }
  auto session = tasks_.newSession();
  if (!session) {
    view_.setStatus(session.error().text());
    return;
  }
  // Stored only once creation has succeeded, so a failure leaves the sign-in form as it was.
  // refreshCaptcha below passes this session on.
  registration_ = std::move(*session);
  setRegistration(true);
  refreshCaptcha();
}

void classicFlow::setRegistration(bool active) {
  registering_ = active;
  // The account box is left out, so a typed name carries over between the forms.
  for (control c : {control::passwordBox, control::confirmationBox, control::codeBox, control::emailBox})
    view_.setText(c, "");
  captcha_.reset();
  view_.showCaptcha(nullptr);
  if (!active) {
    registration_.reset();
    view_.setStatus(statusStart);
  }
  view_.applyLayout(active ? registrationLayout : signInLayout);
  view_.focus(control::accountBox);
}

void classicFlow::refreshCaptcha() {
  busy_ = true;
  captcha_.reset();
  view_.setText(control::codeBox, "");
  view_.setInputs(false);
  view_.setStatus(statusLoadingCaptcha);
  view_.showCaptcha(nullptr);
  tasks_.fetchCaptcha(registration_);
}

void classicFlow::submitRegistration() {
  if (busy_) return;
  if (!captcha_ || captcha_->rgba.empty()) {
    view_.setStatus(statusNoCaptcha);
    return;
  }
  registrationForm form{
      .user = view_.readInput(control::accountBox),
      .email = view_.readInput(control::emailBox),
      .password = view_.readInput(control::passwordBox),  // the sign-in box, moved into this form
      .confirmation = view_.readInput(control::confirmationBox),
      .code = view_.readInput(control::codeBox),
  };
  if (auto ok = form.validate(); !ok) {
    kt::wipe(form.password);
    kt::wipe(form.confirmation);
    view_.setStatus(ok.error().text());
    return;
  }
  busy_ = true;
  view_.setInputs(false);
  view_.setStatus(statusRegistering);
  tasks_.submit(registration_, std::move(form));
}

// Four outcomes: an error without a user is a failed CAPTCHA fetch, an error with one a refused
// submission, a picture a finished fetch, and neither an account created.
void classicFlow::onRegistrationResult(registrationResult r) {
  busy_ = false;
  view_.setInputs(true);
  if (r.err) {
    view_.setStatus(r.err->text());
    if (r.user.empty()) {  // no picture: a new one is to be fetched
      view_.focus(control::refreshButton);
      return;
    }
    // Refused: the code is spent. A name taken is to be changed, anything else the code retyped.
    view_.setText(control::codeBox, "");
    if (r.err->text() == accountTaken) {
      view_.focus(control::accountBox);
      view_.selectAll(control::accountBox);
    } else {
      view_.focus(control::codeBox);
    }
    return;
  }
  if (r.captcha) {
    captcha_ = onWhite(*r.captcha);
    view_.showCaptcha(&*captcha_);
    view_.setStatus(statusCaptchaShown);
    view_.focus(control::accountBox);
    return;
  }
  // Comes first because it sets its own status and focus, which the lines below replace.
  setRegistration(false);
  view_.setText(control::accountBox, r.user);
  view_.setStatus(statusRegistered);
  view_.focus(control::passwordBox);
}

}  // namespace launcher
