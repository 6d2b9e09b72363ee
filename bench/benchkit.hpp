// What the benchmarks share: the figure lines that end every benchmark's output, a reporter that
// keeps the runs for them, the development server in a process of its own, and the processor
// time of this process.
//
// A figure line reads `figure NAME VALUE target OP LIMIT met` (or `not met`), OP being <= or >=,
// so that a script can collect them; a figure whose run failed has the value nan and is not met.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

struct figure {
  std::string name;
  double value = NAN;
  const char* op = "<=";  // "<=" or ">="
  double limit = 0;

  [[nodiscard]] bool met() const {
    if (std::isnan(value)) return false;
    return op[0] == '<' ? value <= limit : value >= limit;
  }
};

inline void printFigures(const std::vector<figure>& figures) {
  std::printf("\n");
  for (const auto& f : figures)
    std::printf("figure %s %.3f target %s %.2f %s\n", f.name.c_str(), f.value, f.op, f.limit,
                f.met() ? "met" : "not met");
  std::fflush(stdout);
}

// The console output as usual, and the runs that succeeded kept for the figures.
class recordingReporter : public benchmark::ConsoleReporter {
 public:
  std::vector<Run> kept;

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const auto& r : reports)
      if (!r.error_occurred) kept.push_back(r);
    ConsoleReporter::ReportRuns(reports);
  }
  // The counter of the first kept run whose name starts with prefix; nan when there is none.
  [[nodiscard]] double counter(const std::string& prefix, const std::string& name) const {
    for (const auto& r : kept)
      if (r.benchmark_name().starts_with(prefix))
        if (auto it = r.counters.find(name); it != r.counters.end()) return it->second.value;
    return NAN;
  }
};

// Runs the benchmarks named on the command line and gives the reporter for the figures.
inline recordingReporter& runBenchmarks(int& argc, char** argv) {
  static recordingReporter rep;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&rep);
  return rep;
}

// User and system time of every thread of this process so far, in seconds.
inline double processCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A peer program started with args (and env entries NAME=VALUE added to this environment), its
// first line of output read; stopped with SIGTERM when this goes.
struct peerProcess {
  pid_t pid = -1;
  std::string firstLine;

  explicit peerProcess(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      // Only what a forked child of a threaded process may call; none of this process's sockets go along.
      dup2(out[1], 1);
      close_range(3, ~0u, 0);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') firstLine += c;
    close(out[0]);
  }
  peerProcess(const peerProcess&) = delete;
  peerProcess& operator=(const peerProcess&) = delete;
  ~peerProcess() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// The `devserver` program ($KT_DEVSERVER, or the one the build made).
struct devserverProcess {
  std::string caFile;
  peerProcess proc;
  std::string origin = proc.firstLine;

  explicit devserverProcess(bool tls)
      : caFile(tls ? std::string(std::filesystem::temp_directory_path() / ("bench_ca_" + std::to_string(getpid()) + ".pem"))
                   : std::string()),
        proc(args(caFile)) {
    if (!origin.starts_with("http")) die("could not start the devserver");
  }
  ~devserverProcess() {
    if (!caFile.empty()) std::filesystem::remove(caFile);
  }
  [[nodiscard]] std::string ca() const {
    std::ifstream f(caFile);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  [[nodiscard]] int port() const { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

 private:
  static std::vector<std::string> args(const std::string& caFile) {
    std::string program = std::getenv("KT_DEVSERVER") ? std::getenv("KT_DEVSERVER") : "";
    if (program.empty()) program = DEVSERVER_PROGRAM;
    std::vector<std::string> a{program};
    if (!caFile.empty()) a.insert(a.end(), {"--tls", "--ca-out", caFile});
    return a;
  }
};

}  // namespace bench
