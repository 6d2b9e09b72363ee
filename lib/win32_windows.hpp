// The Win32 layer every window of the launcher uses: move-only owners of the system's handles, a
// COM pointer, failed calls as error values that keep the system's code, and the UI queue that
// carries work from any thread to the thread that owns a window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/error.hpp"
#include "lib/windowobject_windows.hpp"

namespace kt::win {

// ---- Errors

// The error of the calling thread's last failed call (GetLastError), with its code.
[[nodiscard]] kt::error lastError();
// The error of a Windows error code or an HRESULT, with its code.
[[nodiscard]] kt::error systemError(std::uint32_t code);
[[nodiscard]] kt::error hresultError(HRESULT hr);
// "what: " and the last error's text, wrapping it.
[[nodiscard]] kt::error failed(std::string_view what);
// "what: " and the HRESULT's text, wrapping it.
[[nodiscard]] kt::error failed(std::string_view what, HRESULT hr);

// ---- Owners

// Owns one handle of type H and gives it to Close when it goes. Move-only.
template <class H, auto Close>
class owner {
 public:
  owner() noexcept = default;
  explicit owner(H h) noexcept : h_(h) {}
  owner(owner&& o) noexcept : h_(std::exchange(o.h_, H{})) {}
  owner& operator=(owner&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, H{}));
    return *this;
  }
  owner(const owner&) = delete;
  owner& operator=(const owner&) = delete;
  ~owner() { reset(); }

  [[nodiscard]] H get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return valid(h_); }
  // Gives up the handle without closing it.
  [[nodiscard]] H release() noexcept { return std::exchange(h_, H{}); }
  void reset(H h = H{}) noexcept {
    if (H old = std::exchange(h_, h); valid(old)) Close(old);
  }
  // For an out parameter: closes what is held and gives the slot.
  [[nodiscard]] H* put() noexcept {
    reset();
    return &h_;
  }

 private:
  static bool valid(H h) noexcept {
    if constexpr (std::is_same_v<H, HANDLE>) return h != nullptr && h != INVALID_HANDLE_VALUE;
    else return h != H{};
  }
  H h_{};
};

namespace detail {
inline void closeHandle(HANDLE h) noexcept { CloseHandle(h); }
inline void freeLibrary(HMODULE m) noexcept { FreeLibrary(m); }
inline void closeKey(HKEY k) noexcept { RegCloseKey(k); }
inline void localFree(void* p) noexcept { LocalFree(p); }
inline void deleteObject(HGDIOBJ o) noexcept { DeleteObject(o); }
inline void destroyIcon(HICON i) noexcept { DestroyIcon(i); }
void taskMemFree(void* p) noexcept;  // CoTaskMemFree, with ole32 loaded on first use
void destroyWindow(HWND w) noexcept;
template <class H>
void deleteGdi(H o) noexcept { deleteObject(o); }
template <class T>
void freeLocal(T* p) noexcept { localFree(p); }
template <class T>
void freeTask(T* p) noexcept { taskMemFree(p); }
}  // namespace detail

// A kernel object: process, thread, event, file (null and INVALID_HANDLE_VALUE both hold nothing).
using handle = owner<HANDLE, detail::closeHandle>;
// A library loaded with LoadLibrary.
using module = owner<HMODULE, detail::freeLibrary>;
using registryKey = owner<HKEY, detail::closeKey>;
using icon = owner<HICON, detail::destroyIcon>;
// A GDI object of type H (HBRUSH, HFONT, HBITMAP, HPEN, HRGN).
template <class H>
using gdi = owner<H, &detail::deleteGdi<H>>;
// Memory the system allocated with LocalAlloc (FormatMessage, CommandLineToArgvW).
template <class T>
using localMemory = owner<T*, &detail::freeLocal<T>>;
// Memory a COM interface allocated with CoTaskMemAlloc.
template <class T>
using taskMemory = owner<T*, &detail::freeTask<T>>;
// A window: when it goes, its object is forgotten (no later message reaches it) and the window is
// destroyed. Destroy on the thread that made it.
using window = owner<HWND, detail::destroyWindow>;

// A counted reference to a COM interface I.
template <class I>
class comPtr {
 public:
  comPtr() noexcept = default;
  // Takes over a reference the caller holds.
  static comPtr adopt(I* p) noexcept {
    comPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static comPtr share(I* p) noexcept {
    if (p) p->AddRef();
    return adopt(p);
  }
  comPtr(const comPtr& o) noexcept : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  comPtr(comPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  comPtr& operator=(comPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~comPtr() { reset(); }

  [[nodiscard]] I* get() const noexcept { return p_; }
  I* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Clears the pointer first, then releases, so that code the release runs sees it empty.
  void reset() noexcept {
    if (I* old = std::exchange(p_, nullptr)) old->Release();
  }
  [[nodiscard]] I** put() noexcept {
    reset();
    return &p_;
  }

 private:
  I* p_ = nullptr;
};

// The calling thread's single-threaded COM apartment, entered for as long as this lives (ole32 is
// loaded on first use).
class apartment {
 public:
  apartment() noexcept;
  ~apartment();
  apartment(const apartment&) = delete;
  apartment& operator=(const apartment&) = delete;
  [[nodiscard]] bool entered() const noexcept { return SUCCEEDED(hr_); }

 private:
  HRESULT hr_;
};

// ---- The UI queue

// Work for one window thread, posted from any thread. The queue's thread runs it in the order
// posted, each piece from its own message, never inside another piece or inside a call of the
// poster. Work posted after close() is refused; work posted before it and not yet run when close()
// is called is dropped (destroyed without running).
//
//   auto q = uiQueue::create();                // on the window's thread: a message-only window
//   auto s = (*q)->sender();                   // copyable, for other threads
//   s.post([&] { ... });                       // runs on the window's thread
//
// A queue made with forWindow posts the given message to a window of the caller's instead; that
// window's procedure calls drain() for it.
class uiQueue {
  struct state;

 public:
  class sender {
   public:
    sender() = default;
    // False when the queue is closed (the work is not kept).
    bool post(std::function<void()> work) const;
    [[nodiscard]] bool closed() const;

   private:
    friend class uiQueue;
    explicit sender(std::shared_ptr<state> s) : s_(std::move(s)) {}
    std::shared_ptr<state> s_;
  };

  [[nodiscard]] static kt::result<std::unique_ptr<uiQueue>> create();
  [[nodiscard]] static std::unique_ptr<uiQueue> forWindow(HWND target, UINT message);
  uiQueue(const uiQueue&) = delete;
  uiQueue& operator=(const uiQueue&) = delete;
  ~uiQueue();

  [[nodiscard]] sender poster() const { return sender(s_); }
  bool post(std::function<void()> work) const { return poster().post(std::move(work)); }
  // On the queue's thread: runs the work that is waiting now (not what it posts meanwhile).
  void drain();
  // Refuses new work and drops what waits. Any thread.
  void close();

 private:
  explicit uiQueue(std::shared_ptr<state> s) : s_(std::move(s)) {}
  static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
  std::shared_ptr<state> s_;
  window own_;  // the message-only window of create()
};

}  // namespace kt::win
