// A whole sign-in and game entry over HTTPS against the development server, next to libcurl
// making the same three requests on one connection with its cookie engine.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>

#include "cmd/launcher/login.hpp"
#include "testpeers/devserver/server.hpp"

namespace {

devserver::server& server() {
  static auto srv = [] {
    auto s = devserver::server::start({.tls = true});
    if (!s) {
      std::fprintf(stderr, "devserver: %s\n", s.error().text().c_str());
      std::exit(1);
    }
    // No bridge: its trial road is a connection of its own, measured by the bridge's benchmarks.
    (void)(*s)->setSwitch("bridge", "404");
    return std::move(*s);
  }();
  return *srv;
}

void BM_loadingURL(benchmark::State& state) {
  auto& srv = server();
  srv.clearCounters();
  for (auto _ : state) {
    // What loadingURL does, on a fresh session that trusts the server's CA.
    auto c = launcher::newServerClient(srv.origin(), false, {.extraRootsPEM = srv.caPEM()});
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      break;
    }
    kt::result<std::string> movie = kt::fail("");
    if (auto in = (*c)->login(kt::background(), devserver::demoUser, devserver::demoPassword); !in)
      movie = kt::fail(in.error());
    else
      movie = (*c)->movie(kt::background(), devserver::demoUser);
    if (!movie) {
      state.SkipWithError(movie.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(movie->data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tcp_connections"] = static_cast<double>(srv.connectionsAccepted()) / n;
  state.counters["tls_handshakes"] = static_cast<double>(srv.tlsHandshakes()) / n;
}
BENCHMARK(BM_loadingURL)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

bool curlGet(CURL* c, const std::string& url, const char* postFields, std::string& body) {
  body.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (postFields)
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postFields);
  else
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  long status = 0;
  if (curl_easy_perform(c) != CURLE_OK) return false;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

void BM_curl(benchmark::State& state) {
  auto& srv = server();
  const std::string ca = srv.caPEM();
  srv.clearCounters();
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    std::string body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const bool ok = curlGet(c, srv.origin() + "/checkuser.ashx",
                            "password=1a24b2c4b17016486c67773b974181bc&username=demo", body) &&
                    curlGet(c, srv.origin() + "/LoginGame.aspx", nullptr, body) &&
                    curlGet(c, std::string(body), nullptr, body) && body.find("Loading.swf") != std::string::npos;
    curl_easy_cleanup(c);
    if (!ok) {
      state.SkipWithError("curl exchange failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tcp_connections"] = static_cast<double>(srv.connectionsAccepted()) / n;
  state.counters["tls_handshakes"] = static_cast<double>(srv.tlsHandshakes()) / n;
}
BENCHMARK(BM_curl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
}
