// The signed-in conversation with the game server: the origin policy, the server client with its
// cookie jar, form and JSON exchanges, the sign-in and the game's movie URL.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/formenc.hpp"
#include "lib/url.hpp"

namespace launcher {

// The server text as an origin the launcher may talk to: an http or https URL with a host and
// nothing after it but an optional "/"; plain http only to the loopback unless allowHTTP.
[[nodiscard]] kt::result<kt::parsedURL> launcherServer(std::string_view server, bool allowHTTP);

}  // namespace launcher
