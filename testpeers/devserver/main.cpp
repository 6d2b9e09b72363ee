// devserver [--tls] [--host ADDRESS] [--port N] [--ca-out PATH]
//           [--update-key KEY.pem --update-exe EXE [--update-version X.Y.Z] [--update-dir DIR]]
// Prints the origin on the first line and the demo account on the second, then serves until
// SIGINT or SIGTERM. With an update key and an executable it publishes that executable as the
// launcher's signed update (version 2.0.0 unless given, expiring in 30 days), its files written
// into DIR (by default a fresh temporary folder).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>
#include <stdlib.h>

#include "testpeers/devserver/http.hpp"
#include "testpeers/devserver/server.hpp"
#include "testpeers/devserver/update.hpp"

namespace {

int usage(const std::string& problem) {
  std::cerr << "devserver: " << problem << "\n"
            << "cách dùng: devserver [--tls] [--host ĐỊA_CHỈ] [--port CỔNG] [--ca-out TỆP]\n"
               "                 [--update-key KHÓA.pem --update-exe TỆP.exe [--update-version X.Y.Z] [--update-dir THƯ_MỤC]]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::options opts;
  std::string caOut, updateKey, updateExe, updateVersion = "2.0.0", updateDir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--host") {
      const char* v = value();
      if (!v) return usage("thiếu địa chỉ sau --host");
      opts.host = v;
    } else if (a == "--port") {
      const char* v = value();
      auto n = v ? devserver::parseNumber(v) : std::nullopt;
      if (!n || *n < 0 || *n > 65535) return usage("cổng phải là số từ 0 đến 65535");
      opts.port = static_cast<std::uint16_t>(*n);
    } else if (a == "--ca-out") {
      const char* v = value();
      if (!v) return usage("thiếu đường dẫn tệp sau --ca-out");
      caOut = v;
    } else if (a == "--update-key" || a == "--update-exe" || a == "--update-version" || a == "--update-dir") {
      const char* v = value();
      if (!v) return usage("thiếu giá trị sau " + std::string(a));
      (a == "--update-key" ? updateKey : a == "--update-exe" ? updateExe : a == "--update-version" ? updateVersion : updateDir) = v;
    } else {
      return usage("tham số không rõ: " + std::string(a));
    }
  }
  if (!caOut.empty() && !opts.tls) return usage("--ca-out chỉ dùng được cùng --tls");
  if (updateKey.empty() != updateExe.empty()) return usage("--update-key và --update-exe phải đi cùng nhau");

  // The server's threads inherit this mask, so the signals reach sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto srv = devserver::server::start(opts);
  if (!srv) {
    std::cerr << "devserver: " << srv.error().text() << "\n";
    return 1;
  }
  if (!updateKey.empty()) {
    std::ifstream k(updateKey, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(k)), {});
    if (updateDir.empty()) {
      char tmpl[] = "/tmp/devserver-update-XXXXXX";
      if (!mkdtemp(tmpl)) {
        std::cerr << "devserver: không tạo được thư mục tạm\n";
        return 1;
      }
      updateDir = tmpl;
    }
    auto published = devserver::publishUpdate(updateDir, pem, updateExe, updateVersion,
                                              std::chrono::system_clock::now() + std::chrono::days(30));
    if (!published || !(*srv)->setSwitch("update", updateDir)) {
      std::cerr << "devserver: không đăng được bản cập nhật: " << (published ? "" : published.error().text()) << "\n";
      return 1;
    }
  }
  if (!caOut.empty()) {
    std::ofstream f(caOut, std::ios::binary | std::ios::trunc);
    f << (*srv)->caPEM();
    f.close();
    if (!f) {
      std::cerr << "devserver: không ghi được chứng chỉ gốc vào " << caOut << "\n";
      return 1;
    }
  }
  std::cout << (*srv)->origin() << "\n"
            << "tài khoản thử: " << devserver::demoUser << " / mật khẩu: " << devserver::demoPassword << "\n"
            << std::flush;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*srv)->stop();
  return 0;
}
