// The page server of the web launcher: the embedded page and its picture over HTTP on the loopback
// interface, for the web view to navigate to.
//
//   auto s = serveWebAssets();       // http://127.0.0.1:PORT/
//   view.navigate(s->pageURL);
//   ...
//   s->stop();                       // the listener and every open connection, at once
//
// GET "/" gives index.html, GET "/index.html" redirects to "/", GET "/art.png" gives the picture,
// all three with "Cache-Control: no-store"; every other request, of any method, is answered 404
// "404 page not found".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "lib/embed.hpp"
#include "lib/error.hpp"

namespace launcher {

// The largest request header block read from the view.
inline constexpr std::size_t maxAssetRequestHeader = 8 * 1024;
// The largest request body read (and dropped); none is expected.
inline constexpr std::size_t maxAssetRequestBody = 64 * 1024;
// How long a connection may stay without a complete request before it is closed.
inline constexpr auto assetIdleTimeout = std::chrono::seconds(60);

struct webAssetServer {
  std::string pageURL;         // "http://127.0.0.1:PORT/"
  std::function<void()> stop;  // closes the server at once; later calls do nothing
};

// The page server over the embedded files ("index.html" and "art.png").
[[nodiscard]] kt::result<webAssetServer> serveWebAssets();
// The same over another bundle (tests).
[[nodiscard]] kt::result<webAssetServer> serveWebAssets(const kt::embed::bundle& files);

}  // namespace launcher
