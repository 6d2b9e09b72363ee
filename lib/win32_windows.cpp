/*
 * Turns failed Win32 and COM calls into error values, holds a COM apartment open, and carries work
 * to a window's thread. A queue and its senders share one mutex-guarded state: post appends work
 * and sends a wake-up message if none is pending, and the window procedure answers by calling
 * drain, which takes the whole batch. The state is jointly owned, so a sender may outlive its
 * queue and then finds it closed.
 */
#include "lib/win32_windows.hpp"

#include <objbase.h>

#include <cstdio>

#include "lib/system_windows.hpp"

namespace kt::win {

kt::error systemError(std::uint32_t code) { return kt::error::withCode(kt::systemErrorText(code), code); }

kt::error lastError() { return systemError(GetLastError()); }

// The code is shown in eight hex digits after the text: E_INVALIDARG ends in "(0x80070057)".
kt::error hresultError(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  return kt::error::withCode(kt::format("%s (%s)", kt::systemErrorText(code), hex), code);
}

// lastError() is evaluated before errorf runs, so formatting cannot overwrite the thread's code.
kt::error failed(std::string_view what) { return kt::errorf("%s: %w", what, lastError()); }
kt::error failed(std::string_view what, HRESULT hr) { return kt::errorf("%s: %w", what, hresultError(hr)); }

namespace detail {

void taskMemFree(void* p) noexcept {
  using freeFunc = void(WINAPI*)(void*);
  static const auto f = kt::systemProcedure<freeFunc>(L"ole32.dll", "CoTaskMemFree");
  if (f && p) f(p);
}

void destroyWindow(HWND w) noexcept {
  kt::forgetWindowObject(w);
  DestroyWindow(w);
}

}  // namespace detail

apartment::apartment() noexcept {
  using initFunc = HRESULT(WINAPI*)(void*, DWORD);
  static const auto init = kt::systemProcedure<initFunc>(L"ole32.dll", "CoInitializeEx");
  hr_ = init ? init(nullptr, COINIT_APARTMENTTHREADED) : E_NOTIMPL;
}

apartment::~apartment() {
  using uninitFunc = void(WINAPI*)();
  static const auto uninit = kt::systemProcedure<uninitFunc>(L"ole32.dll", "CoUninitialize");
  // S_FALSE (apartment already entered) also counts as success and needs its own CoUninitialize; a
  // failed entry must not be balanced.
  if (SUCCEEDED(hr_) && uninit) uninit();
}

struct uiQueue::state {
  std::mutex mu;
  std::deque<std::function<void()>> work;
  bool closed = false;
  bool signalled = false;  // a wake-up message is on its way
  HWND target = nullptr;
  UINT message = 0;
};

namespace {
constexpr UINT queueMessage = WM_APP;
const wchar_t queueClass[] = L"KorviTalUiQueue";
}  // namespace

bool uiQueue::sender::post(std::function<void()> work) const {
  if (!s_) return false;
  std::unique_lock lock(s_->mu);
  if (s_->closed) return false;
  s_->work.push_back(std::move(work));
  // One message covers all work added until drain clears the flag.
  if (s_->signalled) return true;
  s_->signalled = true;
  const HWND target = s_->target;
  const UINT message = s_->message;
  lock.unlock();
  if (!PostMessageW(target, message, 0, 0)) {
    // The window is gone or its queue is full: nothing will run this work.
    std::lock_guard again(s_->mu);
    s_->signalled = false;
    return false;
  }
  return true;
}

bool uiQueue::sender::closed() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

LRESULT CALLBACK uiQueue::procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = kt::windowObject<uiQueue>(hwnd, msg, lParam);
  if (msg == queueMessage && self) {
    self->drain();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

kt::result<std::unique_ptr<uiQueue>> uiQueue::create() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &uiQueue::procedure;
  wc.hInstance = instance;
  wc.lpszClassName = queueClass;
  // The class stays registered after a queue goes, so a second create() finds it there, which is
  // no error.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return kt::fail(failed("đăng ký hàng đợi giao diện"));
  auto s = std::make_shared<state>();
  s->message = queueMessage;
  std::unique_ptr<uiQueue> q(new uiQueue(s));
  // The window keeps this raw pointer from WM_NCCREATE on, so the queue must stay at its heap
  // address.
  const HWND w = CreateWindowExW(0, queueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, q.get());
  if (!w) return kt::fail(failed("tạo hàng đợi giao diện"));
  q->own_.reset(w);
  s->target = w;
  return q;
}

// own_ stays empty here, so destroying the queue leaves the caller's window alone.
std::unique_ptr<uiQueue> uiQueue::forWindow(HWND target, UINT message) {
  auto s = std::make_shared<state>();
  s->target = target;
  s->message = message;
  return std::unique_ptr<uiQueue>(new uiQueue(std::move(s)));
}

uiQueue::~uiQueue() {
  close();
  own_.reset();
}

void uiQueue::drain() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(s_->mu);
    // Cleared under the same lock as the swap: a post after this point sends a new message, so its
    // work is not stranded.
    s_->signalled = false;
    now.swap(s_->work);
  }
  while (!now.empty()) {
    {
      std::lock_guard lock(s_->mu);
      // Checked before each piece, so work that calls close() also stops the rest of its own
      // batch.
      if (s_->closed) return;  // the rest is dropped with `now`
    }
    auto work = std::move(now.front());
    now.pop_front();
    // Runs without the lock, since the work may itself post or close.
    if (work) work();
  }
}

void uiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    dropped.swap(s_->work);
  }
  // `dropped` goes here, outside the lock: its work may hold things whose release posts again.
}

}  // namespace kt::win
