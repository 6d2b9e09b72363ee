// The windowed build's self-update on Windows: set up from the executable's configuration record
// (only when it carries an update key and a version), applied at start when an update is waiting
// beside the executable, or when the player asks for it.
#pragma once

#include "cmd/launcher/startup.hpp"

namespace launcher {

// Applies an update waiting as KorviTal.exe.new: the running file becomes KorviTal.exe.old, the
// new one takes its place and starts with this program's arguments. True when it started and this
// process should end now; false (with everything as it was) otherwise.
[[nodiscard]] bool applyUpdateAtStart();

// The front end with the self-update set up for the server it uses; inner as it is when the
// record carries no key.
[[nodiscard]] frontEndFunc withSelfUpdate(frontEndFunc inner);

}  // namespace launcher
