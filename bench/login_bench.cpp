// A whole sign-in and game entry over HTTPS against the development server (in a process of its
// own, so that the processor time of this process is the client's alone), next to libcurl making
// the same requests on one connection with its cookie engine: the account check, the ticket, the
// entry page and the bridge's document (which the server answers with 404 here, so that no trial
// road is opened: roads are measured by the bridge's benchmarks). Each iteration runs both in
// turn, so that a change in the machine's load meets both; the times are wall time and the
// processor time of every thread of this process per sign-in. The launcher's wall time ends when
// its answer is in; its processor time also covers what it left to the network thread to finish
// (a connection closed after the answer), which is waited for before curl's turn.
#include <curl/curl.h>

#include <chrono>
#include <string>

#include "bench/benchkit.hpp"
#include "cmd/launcher/engine/login.hpp"
#include "lib/runtime.hpp"
#include "testpeers/devserver/state.hpp"

namespace {

using clock = std::chrono::steady_clock;

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

long curlFetch(CURL* c, const std::string& url, const char* postFields, std::string& body) {
  body.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (postFields)
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postFields);
  else
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  long status = 0;
  if (curl_easy_perform(c) != CURLE_OK) return 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

struct site {
  bench::devserverProcess srv{true};
  std::string ca = srv.ca();
};

site& world() {
  static site s;
  static const bool ready = [] {
    CURL* c = curl_easy_init();
    curl_blob blob{s.ca.data(), s.ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    std::string body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const long st = curlFetch(c, s.srv.origin + "/__dev/switch", "name=bridge&value=404", body);
    curl_easy_cleanup(c);
    return st == 200;
  }();
  if (!ready) bench::die("login_bench: could not switch the bridge off");
  return s;
}

boost::asio::awaitable<kt::result<>> nothing() { co_return kt::result<>{}; }

// Waits until the network thread has done what was queued for it before.
void settle() {
  if (!kt::runtime::run(kt::background(), [] { return nothing(); })) bench::die("login_bench: the network thread failed");
}

// What loadingURL does, on a fresh session that trusts the server's CA.
bool launcherSignIn(const site& s) {
  auto c = launcher::newServerClient(s.srv.origin, false, {.extraRootsPEM = s.ca});
  if (!c || !(*c)->login(kt::background(), devserver::demoUser, devserver::demoPassword)) return false;
  auto movie = (*c)->movie(kt::background(), devserver::demoUser);
  return movie && movie->find("Loading.swf") != std::string::npos;
}

bool curlSignIn(const site& s) {
  CURL* c = curl_easy_init();
  curl_blob blob{const_cast<char*>(s.ca.data()), s.ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  std::string body;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const std::string& o = s.srv.origin;
  bool ok = curlFetch(c, o + "/checkuser.ashx", "password=1a24b2c4b17016486c67773b974181bc&username=demo", body) == 200 &&
            body == "ok" && curlFetch(c, o + "/LoginGame.aspx", nullptr, body) == 200;
  ok = ok && curlFetch(c, std::string(body), nullptr, body) == 200 && body.find("Loading.swf") != std::string::npos;
  ok = ok && curlFetch(c, o + "/bridge/1/config.xml", nullptr, body) == 404;
  curl_easy_cleanup(c);
  return ok;
}

enum path { launcherPath, curlPath, paths };
constexpr const char* pathNames[paths] = {"loadingURL", "curl"};

void BM_signIn(benchmark::State& state) {
  auto& s = world();
  double seconds[paths] = {}, cpu[paths] = {};
  for (auto _ : state) {
    for (int p = 0; p < paths; ++p) {
      const auto start = clock::now();
      const double cpuStart = bench::processCPUSeconds();
      const bool ok = p == launcherPath ? launcherSignIn(s) : curlSignIn(s);
      seconds[p] += std::chrono::duration<double>(clock::now() - start).count();
      if (p == launcherPath) settle();
      cpu[p] += bench::processCPUSeconds() - cpuStart;
      if (!ok) {
        state.SkipWithError(p == launcherPath ? "the launcher's sign-in failed" : "curl's sign-in failed");
        return;
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  for (int p = 0; p < paths; ++p) {
    state.counters[std::string(pathNames[p]) + "_ms"] = seconds[p] / n * 1e3;
    state.counters[std::string(pathNames[p]) + "_cpu_ms"] = cpu[p] / n * 1e3;
  }
  state.counters["wall_launcher/curl"] = seconds[launcherPath] / seconds[curlPath];
  state.counters["cpu_launcher/curl"] = cpu[launcherPath] / cpu[curlPath];
}
BENCHMARK(BM_signIn)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto& rep = bench::runBenchmarks(argc, argv);
  std::printf("\nsign-in: loadingURL %.2f ms wall, %.2f ms processor; curl %.2f ms wall, %.2f ms processor\n",
              rep.counter("BM_signIn", "loadingURL_ms"), rep.counter("BM_signIn", "loadingURL_cpu_ms"),
              rep.counter("BM_signIn", "curl_ms"), rep.counter("BM_signIn", "curl_cpu_ms"));
  bench::printFigures({{"signin_wall_vs_curl", rep.counter("BM_signIn", "wall_launcher/curl"), "<=", 1.0},
                       {"signin_cpu_vs_curl", rep.counter("BM_signIn", "cpu_launcher/curl"), "<=", 1.0}});
  benchmark::Shutdown();
  curl_global_cleanup();
}
