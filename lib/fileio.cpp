#include "lib/fileio.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "lib/osenv.hpp"

namespace kt {

result<std::string> readFile(std::string_view path) {
  const auto p = fsPath(path);
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (st.type() == std::filesystem::file_type::not_found)
    return fail(errorf("%s: %w", std::string(path), errNotExist));
  if (ec) return fail(errorf("%s: %s", std::string(path), ec.message()));
  if (st.type() == std::filesystem::file_type::directory)
    return fail(errorf("%s: %s", std::string(path), std::make_error_code(std::errc::is_a_directory).message()));
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(errorf("%s: %s", std::string(path), std::make_error_code(std::errc::permission_denied).message()));
  std::string data;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail(errorf("%s: %s", std::string(path), std::make_error_code(std::errc::io_error).message()));
  return data;
}


}  // namespace kt
