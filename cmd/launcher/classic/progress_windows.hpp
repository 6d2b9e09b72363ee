// The small window that shows the projector's download while start-up waits for it.
#pragma once

#include <functional>

#include "cmd/launcher/engine/single_file.hpp"
#include "lib/error.hpp"

namespace launcher {

// Runs work on a background thread and gives its result. A centred window titled "Korvina" shows
// at once, before work starts: "Đang kết nối tới máy chủ…", then from the first progress report
// the amount, size and speed and a progress bar (percent when the length is known, moving
// otherwise), and a button "Hủy". Hủy or closing the window (its close box, Alt+F4) cancels the
// hooks' context; work that then ends without success gives the error "Đã hủy tải Flash Player.".
// The window closes when work returns. Without a window (it could not be made) work still runs
// and its result is the same.
[[nodiscard]] kt::result<> withDownloadWindow(const std::function<kt::result<>(const downloadHooks&)>& work);

}  // namespace launcher
