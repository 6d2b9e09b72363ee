// The small window that shows the projector's download while start-up waits for it.
#pragma once

#include <functional>

#include "cmd/launcher/engine/single_file.hpp"
#include "lib/error.hpp"

namespace launcher {

// Runs work on a background thread and gives its result. From the first progress report on, a
// centred window with "Đang tải Flash Player…" and a progress bar (percent when the length is
// known, moving otherwise) shows how far it has come; it closes when work returns. Without a
// window (it could not be made) work still runs and its result is the same.
[[nodiscard]] kt::result<> withDownloadWindow(const std::function<kt::result<>(const downloadProgress&)>& work);

}  // namespace launcher
