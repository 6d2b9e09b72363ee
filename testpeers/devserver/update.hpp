// The launcher's self-update as a server publishes it: /download/launcher.json, its signature
// /download/launcher.json.sig and the executables /download/KorviTal-*, all read from the folder
// the "update" switch names (missing files answer 404).
#pragma once

#include <chrono>
#include <string>

#include "lib/error.hpp"
#include "testpeers/devserver/router.hpp"

namespace devserver {

void addUpdateRoutes(router& r);

// Writes into dir a copy of exe as KorviTal-VERSION.exe, launcher.json naming it (expiring at
// expires) and launcher.json.sig, its Ed25519 signature by the private key in keyPEM (PEM text).
[[nodiscard]] kt::result<> publishUpdate(const std::string& dir, const std::string& keyPEM, const std::string& exe,
                                         const std::string& version, std::chrono::system_clock::time_point expires);

// The signature of data by the private key in keyPEM, 64 bytes; an error when the key is not an
// Ed25519 key.
[[nodiscard]] kt::result<std::string> signEd25519(const std::string& keyPEM, std::string_view data);

}  // namespace devserver
