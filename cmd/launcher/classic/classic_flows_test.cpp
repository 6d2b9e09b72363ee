/*
 * Drives classicFlow with a fake window and fake exchanges, so each state change can be checked
 * without Win32 or a server. A test fills the boxes in the fake view, sends a command or Enter,
 * and looks at what the fake tasks recorded. Nothing answers by itself: the flow stays busy until
 * the test passes an outcome to onSignInResult or onRegistrationResult. The last test leaves the
 * flow aside and checks the control table against the two forms' constants.
 */
#include "cmd/launcher/classic/classic_flows.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// The window as the flows see it: texts by control, the status line, focus, what is shown.
class fakeView : public classicView {
 public:
  std::map<control, std::string> text;
  // The whole history is kept, not just the latest text, so a test can also count how often the
  // status was set.
  std::vector<std::string> statuses;
  std::optional<control> focused, selected;
  bool inputs = true;
  // A pointer, so tests tell the layouts apart by address rather than by comparing fields.
  const formLayout* layout = &signInLayout;
  bool captchaOnScreen = false;
  bool windowShown = true;

  // A box that was never set reads as empty, because the map's operator[] creates the entry.
  std::string readInput(control c) override { return text[c]; }
  void setText(control c, std::string_view t) override { text[c] = std::string(t); }
  void setStatus(std::string_view t) override { statuses.emplace_back(t); }
  void setInputs(bool enabled) override { inputs = enabled; }
  void focus(control c) override { focused = c; }
  void selectAll(control c) override { selected = c; }
  void applyLayout(const formLayout& f) override { layout = &f; }
  void showCaptcha(const kt::image* p) override { captchaOnScreen = p != nullptr; }
  void showWindow(bool shown) override { windowShown = shown; }

  [[nodiscard]] std::string status() const { return statuses.empty() ? "" : statuses.back(); }
};

// The exchanges, recorded; the test hands their outcomes back itself.
class fakeTasks : public classicTasks {
 public:
  std::vector<std::pair<std::string, std::string>> signIns;
  std::vector<std::shared_ptr<const registrationSession>> captchaFetches;
  std::vector<std::pair<std::shared_ptr<const registrationSession>, registrationForm>> submits;
  std::vector<std::string> games;
  // Set before the call that should fail; while empty, newSession and openGame succeed.
  std::optional<kt::error> sessionErr, openErr;
  int sessions = 0;

  // Only records the call. The flow therefore stays busy afterwards, which lets a test press again
  // in the middle of an exchange.
  void signIn(std::string user, std::string password) override { signIns.emplace_back(user, password); }
  kt::result<std::shared_ptr<const registrationSession>> newSession() override {
    if (sessionErr) return kt::fail(*sessionErr);
    ++sessions;
    return std::make_shared<const registrationSession>("https://s" + std::to_string(sessions), nullptr);
  }
  void fetchCaptcha(std::shared_ptr<const registrationSession> s) override { captchaFetches.push_back(std::move(s)); }
  void submit(std::shared_ptr<const registrationSession> s, registrationForm f) override {
    submits.emplace_back(std::move(s), std::move(f));
  }
  kt::result<> openGame(const std::string& movie) override {
    // Recorded before the error check, so a failed opening still counts as an attempt.
    games.push_back(movie);
    if (openErr) return kt::fail(*openErr);
    return {};
  }
};

// Four bytes per pixel, so the default 2 by 1 picture holds 8 zero bytes. The flow treats a
// picture with empty rgba as no CAPTCHA, so the size must not be zero.
kt::image picture(std::uint32_t w = 2, std::uint32_t h = 1) {
  return kt::image{w, h, std::vector<unsigned char>(w * h * 4, 0)};
}

// Holds one flow wired to its fakes. The flow keeps references to view and tasks, so they are
// declared before it and outlive it. Tests that loop over rows build their own trio instead, so
// that no state leaks from one row to the next.
class Flow : public ::testing::Test {
 protected:
  fakeView view;
  fakeTasks tasks;
  classicFlow flow{view, tasks};

  // The registration form with a CAPTCHA shown and a form that passes its checks.
  void openRegistration() {
    // The blanks around the name are deliberate: later checks show that registration hands the
    // account over untrimmed, and that the text survives a change of form.
    view.text[control::accountBox] = "  an  ";
    // Opening the form starts a CAPTCHA fetch, and the result handed over below ends it. The other
    // boxes are filled only after this, since the switch empties them.
    flow.command(2);
    ASSERT_TRUE(flow.busy());
    flow.onRegistrationResult({picture(), "", std::nullopt});
    view.text[control::emailBox] = "an@example.vn";
    view.text[control::passwordBox] = "matkhau1";
    view.text[control::confirmationBox] = "matkhau1";
    view.text[control::codeBox] = "AB12";
  }
};

// Covers the checks made before a sign-in leaves the window: the account is trimmed and the
// password is not, so "  an \t" is sent as "an" while " mk 1 " keeps its blanks. An account made
// only of blanks counts as empty.
TEST_F(Flow, SignInChecksTheFieldsAndStartsOneExchange) {
  struct row {
    const char* name;
    std::string account, password;
    bool starts;
    std::string wantUser;
  };
  const row rows[] = {
      {"trimmed account, password as typed", "  an \t", " mk 1 ", true, "an"},
      {"account of blanks", "   ", "mk", false, ""},
      {"empty password", "an", "", false, ""},
      {"both empty", "", "", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakeView v;
    fakeTasks t;
    classicFlow f(v, t);
    v.text[control::accountBox] = r.account;
    v.text[control::passwordBox] = r.password;
    // Enter reaches signIn because the registration form is not open. In the refused rows the
    // press after it is simply checked and refused again.
    f.enter();
    f.command(1);  // a second press while signing in changes nothing
    if (!r.starts) {
      EXPECT_EQ(v.status(), statusBlank);
      EXPECT_FALSE(f.busy());
      EXPECT_EQ(v.text[control::passwordBox], r.password);  // kept when refused here
      EXPECT_TRUE(t.signIns.empty());
      continue;
    }
    ASSERT_EQ(t.signIns.size(), 1u);
    EXPECT_EQ(t.signIns[0].first, r.wantUser);
    EXPECT_EQ(t.signIns[0].second, r.password);
    EXPECT_TRUE(f.busy());
    EXPECT_FALSE(v.inputs);
    EXPECT_EQ(v.status(), statusSigningIn);
    // One status in total shows that the second press returned before touching the window.
    EXPECT_EQ(v.statuses.size(), 1u);
  }
}

// Follows one finished sign-in through its three endings. Both failures must look the same to the
// user: window still shown, error as status, focus on the password box.
TEST_F(Flow, SignInResult) {
  struct row {
    const char* name;
    std::optional<kt::error> err, openErr;
    std::string wantStatus;  // empty: the window hides for the game
  };
  const row rows[] = {
      {"game opened", std::nullopt, std::nullopt, ""},
      {"refused", kt::error("máy chủ từ chối đăng nhập"), std::nullopt, "máy chủ từ chối đăng nhập"},
      {"game failed to open", std::nullopt, kt::error("mở Flash Player: không có tệp"), "mở Flash Player: không có tệp"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakeView v;
    fakeTasks t;
    t.openErr = r.openErr;
    classicFlow f(v, t);
    v.text[control::accountBox] = "an";
    v.text[control::passwordBox] = "mk";
    // The code box belongs to the other form, yet a failure empties it too; the leftover text
    // makes that visible.
    v.text[control::codeBox] = "X";
    f.signIn();
    f.onSignInResult({"https://s/movie.swf", r.err});
    EXPECT_FALSE(f.busy());
    EXPECT_TRUE(v.inputs);
    EXPECT_EQ(v.text[control::passwordBox], "");  // never kept after an attempt
    // A refused sign-in must not try the game. The row where opening fails still expects 1, since
    // the attempt was made.
    EXPECT_EQ(t.games.size(), r.err ? 0u : 1u);
    if (r.wantStatus.empty()) {
      EXPECT_FALSE(v.windowShown);
      EXPECT_EQ(t.games[0], "https://s/movie.swf");
    } else {
      EXPECT_TRUE(v.windowShown);
      EXPECT_EQ(v.status(), r.wantStatus);
      EXPECT_EQ(v.focused, control::passwordBox);
      EXPECT_EQ(v.text[control::codeBox], "");
    }
  }
}

// The same flow is used for both endings, so the window is hidden again at the start of each pass;
// otherwise the second would find it already shown.
TEST_F(Flow, GameClosed) {
  for (const auto& [err, want] : {std::pair<std::optional<kt::error>, std::string>{std::nullopt, std::string(statusLeft)},
                                  {kt::error("Flash Player đã thoát"), "Flash Player đã thoát"}}) {
    SCOPED_TRACE(want);
    view.showWindow(false);
    flow.onGameClosed(err);
    EXPECT_TRUE(view.windowShown);
    EXPECT_EQ(view.focused, control::passwordBox);
    EXPECT_EQ(view.status(), want);
  }
}

// Crosses the button ids with the form and busy flags and checks that a click starts the expected
// exchange or none.
TEST_F(Flow, CommandsActOnlyInTheirState) {
  // Which exchange a click starts in each state: s sign-in, t a session and CAPTCHA, c CAPTCHA,
  // r registration, - nothing.
  struct row {
    int id;
    bool registering, busy;
    char want;
  };
  // The id 102 is none of the four that command handles, so it falls to the default case and must
  // start nothing.
  const row rows[] = {
      {1, false, false, 's'}, {1, false, true, '-'}, {2, false, false, 't'}, {2, false, true, '-'},
      {2, true, false, '-'},  {3, false, false, '-'}, {3, true, false, 'r'}, {3, true, true, '-'},
      {4, false, false, '-'}, {4, true, false, 'c'},  {4, true, true, '-'},  {102, false, false, '-'},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "id " << r.id << " registering " << r.registering << " busy " << r.busy);
    fakeView v;
    fakeTasks t;
    classicFlow f(v, t);
    v.text[control::accountBox] = "an";
    v.text[control::passwordBox] = "matkhau1";
    // Reaches the registration state the way a user does, then delivers a picture so the flow is
    // idle. The boxes are filled validly, so that id 3 can get past the form's checks.
    if (r.registering) {
      f.command(2);
      f.onRegistrationResult({picture(), "", std::nullopt});
      v.text[control::emailBox] = "an@example.vn";
      v.text[control::passwordBox] = v.text[control::confirmationBox] = "matkhau1";
      v.text[control::codeBox] = "X";
    }
    // Makes the flow busy with an exchange that fits the open form.
    if (r.busy) r.registering ? f.refreshCaptcha() : f.signIn();
    // Taken after the setup, which starts exchanges of its own; only the difference made by the
    // click under test counts.
    const auto before = std::tuple(t.signIns.size(), t.sessions, t.captchaFetches.size(), t.submits.size());
    const bool wasRegistering = f.registering();
    f.command(r.id);
    const auto after = std::tuple(t.signIns.size(), t.sessions, t.captchaFetches.size(), t.submits.size());
    char got = '-';
    if (std::get<0>(after) > std::get<0>(before)) got = 's';
    if (std::get<1>(after) > std::get<1>(before)) got = 't';
    // Opening the form adds a session as well as a fetch, so a fetch alone counts as 'c' only when
    // the session count has not moved. For id 2 on the sign-in form both go from 0 to 1 and the
    // result stays 't'.
    if (std::get<1>(after) == std::get<1>(before) && std::get<2>(after) > std::get<2>(before)) got = 'c';
    if (std::get<3>(after) > std::get<3>(before)) got = 'r';
    EXPECT_EQ(got, r.want);
    // Going back to sign-in starts no exchange, so its row expects '-' like a click that does
    // nothing. The change of form is what tells the two apart.
    if (r.id == 2 && r.registering && !r.busy) {
      EXPECT_TRUE(wasRegistering && !f.registering());  // back to sign-in
    }
  }
}

// Tries the switch twice, first with a session that cannot be created and then with one that can.
// The boxes start with old text so that emptying them can be seen.
TEST_F(Flow, OpeningTheRegistrationForm) {
  view.text[control::accountBox] = "an";
  for (control c : {control::emailBox, control::passwordBox, control::confirmationBox, control::codeBox})
    view.text[c] = "cũ";

  tasks.sessionErr = kt::error("địa chỉ máy chủ không hợp lệ");
  flow.command(2);
  // The session is created before anything on screen changes, so a failure shows its error over an
  // untouched sign-in form.
  EXPECT_FALSE(flow.registering());
  EXPECT_EQ(view.status(), "địa chỉ máy chủ không hợp lệ");
  EXPECT_EQ(view.layout, &signInLayout);

  tasks.sessionErr.reset();
  flow.command(2);
  EXPECT_TRUE(flow.registering());
  EXPECT_TRUE(flow.busy());
  EXPECT_FALSE(view.inputs);
  EXPECT_EQ(view.layout, &registrationLayout);
  EXPECT_EQ(view.status(), statusLoadingCaptcha);
  EXPECT_EQ(view.text[control::accountBox], "an");
  for (control c : {control::emailBox, control::passwordBox, control::confirmationBox, control::codeBox})
    EXPECT_EQ(view.text[c], "") << static_cast<int>(c);
  EXPECT_FALSE(view.captchaOnScreen);
  ASSERT_EQ(tasks.captchaFetches.size(), 1u);
  // Still the first session, because the failed attempt was not counted.
  EXPECT_EQ(tasks.captchaFetches[0]->origin(), "https://s1");

  // Enter while the picture loads does nothing.
  flow.enter();
  EXPECT_TRUE(tasks.submits.empty());
  EXPECT_EQ(view.status(), statusLoadingCaptcha);
}

TEST_F(Flow, CaptchaResult) {
  view.text[control::accountBox] = "an";
  flow.command(2);
  // The empty user marks this as a failed fetch rather than a refused submission, hence the focus
  // on the refresh button.
  flow.onRegistrationResult({std::nullopt, "", kt::error("không tải được mã CAPTCHA")});
  EXPECT_FALSE(flow.busy());
  EXPECT_TRUE(view.inputs);
  EXPECT_FALSE(flow.captchaShown());
  EXPECT_EQ(view.focused, control::refreshButton);
  EXPECT_EQ(view.status(), "không tải được mã CAPTCHA");

  // Without a picture nothing is sent.
  view.text[control::emailBox] = "an@example.vn";
  view.text[control::passwordBox] = view.text[control::confirmationBox] = "matkhau1";
  view.text[control::codeBox] = "AB";
  // The form is otherwise complete, so the missing picture is the only thing that can stop it.
  flow.enter();
  EXPECT_EQ(view.status(), statusNoCaptcha);
  EXPECT_TRUE(tasks.submits.empty());

  // "Đổi mã" fetches again through the same session.
  flow.command(4);
  EXPECT_EQ(view.text[control::codeBox], "");
  ASSERT_EQ(tasks.captchaFetches.size(), 2u);
  // Compares the pointers: the refresh must reuse the very same session object, not an equal one.
  EXPECT_EQ(tasks.captchaFetches[1], tasks.captchaFetches[0]);
  flow.onRegistrationResult({picture(), "", std::nullopt});
  EXPECT_TRUE(flow.captchaShown());
  EXPECT_TRUE(view.captchaOnScreen);
  EXPECT_EQ(view.status(), statusCaptchaShown);
  EXPECT_EQ(view.focused, control::accountBox);
}

// Walks one registration from a local refusal through two server refusals to success, all within
// the same open form.
TEST_F(Flow, SubmittingTheRegistration) {
  openRegistration();
  // The mismatch is caught by the form's own validation, so nothing is sent and the flow does not
  // become busy.
  view.text[control::confirmationBox] = "khác";
  flow.command(3);
  EXPECT_EQ(view.status(), "hai mật khẩu chưa khớp");
  EXPECT_TRUE(tasks.submits.empty());
  EXPECT_FALSE(flow.busy());

  view.text[control::confirmationBox] = "matkhau1";
  flow.enter();
  ASSERT_EQ(tasks.submits.size(), 1u);
  // Refers into the submits vector, which grows with each later submission and may move its
  // elements. Use it only before the next flow.enter().
  const registrationForm& sent = tasks.submits[0].second;
  EXPECT_EQ(sent.user, "  an  ");  // as typed; the server's side trims
  EXPECT_EQ(sent.email, "an@example.vn");
  EXPECT_EQ(sent.password, "matkhau1");
  EXPECT_EQ(sent.confirmation, "matkhau1");
  EXPECT_EQ(sent.code, "AB12");
  EXPECT_EQ(tasks.submits[0].first, tasks.captchaFetches[0]);
  EXPECT_TRUE(flow.busy());
  EXPECT_FALSE(view.inputs);
  EXPECT_EQ(view.status(), statusRegistering);

  // Refused: the picture stays, the spent code goes and is to be typed again; a name already in
  // use is to be changed, so the account box gets the focus with its text selected.
  struct refusal {
    const char* err;
    control focus;
    std::optional<control> selected;
  };
  for (const refusal& r : {refusal{"mã CAPTCHA không đúng", control::codeBox, std::nullopt},
                           refusal{"tài khoản đã tồn tại", control::accountBox, control::accountBox}}) {
    SCOPED_TRACE(r.err);
    // The fake never clears a selection itself, so one left from an earlier pass would hide a
    // missing or unwanted one.
    view.selected.reset();
    flow.onRegistrationResult({std::nullopt, "an", kt::error(r.err)});
    EXPECT_TRUE(flow.registering());
    EXPECT_TRUE(flow.captchaShown());
    EXPECT_EQ(view.focused, r.focus);
    EXPECT_EQ(view.selected, r.selected);
    EXPECT_EQ(view.text[control::codeBox], "");
    EXPECT_EQ(view.status(), r.err);
    view.text[control::codeBox] = "CD34";
    // Sends the form again with a new code, so the next refusal, or the acceptance after the loop,
    // answers a running exchange. It works without refilling the other boxes because a refusal
    // empties only the code.
    flow.enter();
    ASSERT_TRUE(flow.busy());
  }

  // Accepted: back to sign-in with the account filled in.
  flow.onRegistrationResult({std::nullopt, "an", std::nullopt});
  EXPECT_FALSE(flow.registering());
  EXPECT_FALSE(flow.busy());
  EXPECT_EQ(view.layout, &signInLayout);
  EXPECT_EQ(view.text[control::accountBox], "an");
  EXPECT_EQ(view.text[control::passwordBox], "");
  // Returning to sign-in first puts the focus on the account box; with the name already filled in,
  // it must end on the password box.
  EXPECT_EQ(view.focused, control::passwordBox);
  EXPECT_EQ(view.status(), statusRegistered);
}

TEST_F(Flow, GoingBackDropsTheSession) {
  openRegistration();
  flow.command(2);
  EXPECT_FALSE(flow.registering());
  EXPECT_FALSE(flow.captchaShown());
  EXPECT_EQ(view.status(), statusStart);
  EXPECT_EQ(view.text[control::accountBox], "  an  ");
  EXPECT_EQ(view.focused, control::accountBox);
  flow.command(2);
  ASSERT_EQ(tasks.captchaFetches.size(), 2u);
  EXPECT_EQ(tasks.captchaFetches[1]->origin(), "https://s2");
}

// Guards the hand-written table against edits that compile but break its lookups or its starting
// layout.
TEST(ClassicControls, TableMatchesTheForms) {
  std::set<int> ids;
  for (std::size_t i = 0; i < classicControls.size(); ++i) {
    // specOf uses the control's value as an index, so an entry out of order would return another
    // control's data. For example, accountBox has the value 3 and must be the fourth entry.
    EXPECT_EQ(static_cast<std::size_t>(classicControls[i].which), i);
    // The id 0 is shared by the controls without one of their own; the others must differ, or
    // clicks could not be told apart.
    if (classicControls[i].id != 0) {
      EXPECT_TRUE(ids.insert(classicControls[i].id).second) << classicControls[i].text;
    }
  }
  for (control c : registrationControls) EXPECT_TRUE(specOf(c).registrationOnly);
  // Rows of the sign-in form as created are the sign-in layout's.
  EXPECT_EQ(specOf(control::accountBox).y, signInLayout.accountY);
  // The labels sit 6 pixels below their boxes: 241 + 6 = 247 for the account row and 296 + 6 = 302
  // for the password row.
  EXPECT_EQ(specOf(control::accountLabel).y, signInLayout.accountY + 6);
  EXPECT_EQ(specOf(control::passwordBox).y, signInLayout.passwordY);
  EXPECT_EQ(specOf(control::passwordLabel).y, signInLayout.passwordY + 6);
}

}  // namespace
}  // namespace launcher
