/*
 * Connects the shared cleaning code to the user's WinINet cache, whose functions are looked up by
 * name at run time. cachedURLs walks the cache with one growing buffer, and a small adapter offers
 * that list and single deletions as a urlCache. The one-argument clearGameCache passes the adapter
 * and %APPDATA% to the shared function.
 */
#include "cmd/launcher/engine/cache_windows.hpp"

#include <windows.h>
#include <wininet.h>

#include <cstdint>

#include "cmd/launcher/engine/cache.hpp"
#include "lib/osenv.hpp"
#include "lib/system_windows.hpp"
#include "lib/wide_windows.hpp"

namespace launcher {
namespace {

template <class F>
F wininetProc(const char* name) {
  return kt::systemProcedure<F>(L"wininet.dll", name);
}

// The static makes the lookup happen once; a null result is kept as well, so callers test the
// pointer before using it.
auto findFirstUrlCacheEntry() {
  static const auto p = wininetProc<decltype(&FindFirstUrlCacheEntryW)>("FindFirstUrlCacheEntryW");
  return p;
}
auto findNextUrlCacheEntry() {
  static const auto p = wininetProc<decltype(&FindNextUrlCacheEntryW)>("FindNextUrlCacheEntryW");
  return p;
}
auto findCloseUrlCache() {
  static const auto p = wininetProc<decltype(&FindCloseUrlCache)>("FindCloseUrlCache");
  return p;
}
auto deleteUrlCacheEntry() {
  static const auto p = wininetProc<decltype(&DeleteUrlCacheEntryW)>("DeleteUrlCacheEntryW");
  return p;
}

// An entry record larger than this ends the enumeration rather than the process.
constexpr DWORD maxEntryRecord = 16u << 20;

// Closes the search on every way out of cachedURLs, also when growing the list throws. The
// destructor calls the close function unchecked because cachedURLs has tested it before a handle
// can exist.
class enumeration {
 public:
  enumeration() = default;
  enumeration(const enumeration&) = delete;
  enumeration& operator=(const enumeration&) = delete;
  ~enumeration() {
    if (handle) findCloseUrlCache()(handle);
  }
  HANDLE handle = nullptr;
};

class wininetCache final : public urlCache {
 public:
  std::vector<std::string> urls() override { return cachedURLs(); }
  // False when the function is unavailable or the deletion is refused, so the entry is not
  // counted. c_str() ends at the first NUL, which is why the caller skips URLs that hold one.
  bool remove(const std::string& url) override {
    const auto del = deleteUrlCacheEntry();
    return del && del(kt::wide(url).c_str());
  }
};

}  // namespace

std::vector<std::string> cachedURLs() {
  std::vector<std::string> out;
  const auto first = findFirstUrlCacheEntry();
  const auto next = findNextUrlCacheEntry();
  if (!first || !next || !findCloseUrlCache()) return out;

  // 64-bit words keep the record's pointers aligned.
  std::vector<std::uint64_t> buf(4096 / sizeof(std::uint64_t));
  enumeration e;
  for (;;) {
    const DWORD length = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
    // The call overwrites size, so length keeps the real capacity to compare with.
    DWORD size = length;
    auto* entry = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOW*>(buf.data());
    bool ok;
    // Stays null until the first call succeeds, so a retry after a short buffer repeats that call
    // instead of moving on.
    if (!e.handle) {
      e.handle = first(nullptr, entry, &size);
      ok = e.handle != nullptr;
    } else {
      ok = next(e.handle, entry, &size);
    }
    if (ok) {
      if (entry->lpszSourceUrlName) out.push_back(kt::narrow(entry->lpszSourceUrlName));
      continue;
    }
    // Too small: the same call again with the size asked for.
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > length && size <= maxEntryRecord) {
      // Rounds up to whole words: 5,001 bytes become 626 words, or 5,008 bytes.
      buf.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
      continue;
    }
    // Reached at the normal end of the entries as well as on any other error.
    return out;
  }
}

kt::result<std::string> clearGameCache(std::string_view server) {
  wininetCache cache;
  return clearGameCache(server, cache, kt::getenv("APPDATA"));
}

kt::result<std::string> platformClearCache(std::string_view server) { return clearGameCache(server); }

}  // namespace launcher
