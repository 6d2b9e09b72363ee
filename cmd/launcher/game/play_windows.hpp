// The classic launcher's play window: a resizable captionless window with a 30-pixel bar (brand
// text, minimise, maximise or restore, close) and the projector's window embedded below it in a
// 5:3 viewport on black. One playHost serves every play of a launcher, one window at a time.
// Everything runs on the UI thread, which never waits for the projector: a window call that
// would is made only after the projector has answered (projectorAnswers), and placing it is
// posted to the projector's thread. Calls the system makes into the projector's window for the
// UI thread (a change of the keyboard focus tells the window that had it) are watched from a
// thread of their own: when the ticks stop while the projector does not answer, the projector is
// killed, which lets the call return and ends the play as the projector's own end.
#pragma once

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/launcher/game/embed_windows.hpp"
#include "cmd/launcher/game/skin.hpp"
#include "cmd/launcher/game/skin_windows.hpp"
#include "cmd/launcher/game/viewport.hpp"
#include "lib/error.hpp"
#include "lib/win32_windows.hpp"

namespace launcher {

inline constexpr wchar_t playWindowClass[] = L"KorviTalPlayWindow";

// The bar: the icon buttons' normal ground from 0 to width, playBarHeight high.
void paintPlayBar(HDC dc, std::int32_t width);

class playHost {
 public:
  // Called once per window that open showed, on the UI thread, after the window is gone: none
  // when the player closed it, else why the play ended.
  using closeCallback = std::function<void(std::optional<kt::error>)>;

  playHost(const playHost&) = delete;
  playHost& operator=(const playHost&) = delete;
  ~playHost();

  // Creates and shows a play window and starts the projector in it; returns once the window is
  // shown, before the projector's window is embedded.
  [[nodiscard]] kt::result<> open(const std::string& exe, const std::string& url);

  // The open play window, or 0.
  [[nodiscard]] HWND window() const noexcept { return window_.get(); }

 private:
  friend kt::result<std::unique_ptr<playHost>> newPlayHost(closeCallback onClose, projectorTimings timings);
  playHost(closeCallback onClose, projectorTimings timings);

  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void paintWindow(HWND hwnd);
  void drawButton(const drawItem& item);
  void tick();
  void layout();
  void placeGame(const RECT& client);
  void toggleSize();
  void focusGame();
  // Ends the projector and waits a moment for its end, so that destroying the window does not
  // wait for a projector that hangs.
  void endProjector();
  void closeGame(std::optional<kt::error> why);

  class hangGuard;

  closeCallback onClose;
  projectorTimings timings_;
  std::array<chromeButton, 4> art;  // minimise, maximise, restore, close
  hoverTracker hover;
  kt::win::gdi<HFONT> titleFont;

  kt::win::window window_;
  HWND flash = nullptr;
  std::array<HWND, 4> buttons{};  // by command id - chromeMenu; slot 0 unused
  projectorProcess process;       // its handle is the completion signal
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<hangGuard> guard_;  // while a projector runs
};

// Loads the button art, makes the title font and registers the window class.
[[nodiscard]] kt::result<std::unique_ptr<playHost>> newPlayHost(playHost::closeCallback onClose,
                                                                projectorTimings timings = {});

}  // namespace launcher
