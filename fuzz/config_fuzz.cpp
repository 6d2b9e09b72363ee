// launcher.json and the record appended to the executable, read from a file holding the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/launcher/engine/config.hpp"
#include "cmd/launcher/engine/single_file.hpp"

namespace {

// Writes each input to one scratch file and runs both config readers over it. The file is made
// once per process, and mkstemp's unique name keeps parallel fuzzers apart.
const std::string& scratch() {
  static const std::string path = [] {
    char name[] = "/tmp/kt-fuzz-config-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(scratch().c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  // Closing flushes the buffered bytes, so the readers below see the whole input.
  std::fclose(f);
  (void)launcher::loadConfig(scratch());
  // A trailer may be refused, but an accepted one must name a server.
  if (auto cfg = launcher::readTrailerConfig(scratch()); cfg && cfg->Server.empty()) std::abort();
  return 0;
}
