/*
 * Exercises the error helpers, the handle owners and the UI queue against the real system. The
 * queue tests make the test thread the UI thread: posted work waits until pumpUntil dispatches the
 * wake-up message to the queue's hidden window.
 */
#include "lib/win32_windows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kt::win {
namespace {

// Pumps the calling thread's messages until done() or about five seconds have passed.
template <class F>
bool pumpUntil(F done, int rounds = 500) {
  // Each unfinished round sleeps 10 ms, so 500 rounds give about 5 seconds and 20 rounds about
  // 0.2.
  for (int i = 0; i < rounds && !done(); ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    if (!done()) Sleep(10);
  }
  return done();
}

TEST(Win32Errors, KeepTheSystemsCodeAndText) {
  // Sets the thread's error by hand, so failed() has a known code to pick up.
  SetLastError(ERROR_ACCESS_DENIED);
  const kt::error e = failed("mở tệp");
  ASSERT_TRUE(e.code());
  EXPECT_EQ(*e.code(), std::uint32_t{ERROR_ACCESS_DENIED});
  EXPECT_TRUE(e.text().starts_with("mở tệp: ")) << e.text();
  EXPECT_GT(e.text().size(), std::string_view("mở tệp: ").size());

  const kt::error h = failed("tạo", E_INVALIDARG);
  ASSERT_TRUE(h.code());
  EXPECT_EQ(*h.code(), static_cast<std::uint32_t>(E_INVALIDARG));
  EXPECT_NE(h.text().find("0x80070057"), std::string::npos) << h.text();
}

TEST(Win32Owners, CloseWhatTheyHoldOnceAndMoveIt) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    handle a(raw);
    handle b(std::move(a));
    // The moved-from owner holds null, so its destructor closes nothing.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(raw, &flags));
  }
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(raw, &flags));  // closed by b, and only once

  handle invalid(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(invalid);

  gdi<HBRUSH> brush(CreateSolidBrush(RGB(1, 2, 3)));
  ASSERT_TRUE(brush);
  const HBRUSH kept = brush.get();
  brush.reset();
  // GetObjectType gives 0 for a handle that is no longer a GDI object, which shows that reset()
  // deleted the brush.
  EXPECT_EQ(GetObjectType(kept), 0u);
}

struct counted {
  int calls = 0;
};

LRESULT CALLBACK countingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  // The lookup must run for every message, because the one at WM_NCCREATE stores the pointer that
  // WM_USER later finds.
  if (auto* c = kt::windowObject<counted>(hwnd, msg, l); c && msg == WM_USER) ++c->calls;
  return DefWindowProcW(hwnd, msg, w, l);
}

TEST(Win32Owners, AWindowForgetsItsObjectBeforeItIsDestroyed) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = countingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KtOwnerTest";
  RegisterClassW(&wc);
  counted c;
  HWND raw = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, &c);
  ASSERT_NE(raw, nullptr);
  {
    // Takes ownership of raw, so the end of this block destroys the window.
    window w(raw);
    SendMessageW(raw, WM_USER, 0, 0);
    EXPECT_EQ(c.calls, 1);
  }
  EXPECT_FALSE(IsWindow(raw));
  EXPECT_EQ(c.calls, 1);
}

TEST(UiQueue, RunsWorkFromOtherThreadsOnItsOwnInOrder) {
  auto q = uiQueue::create();
  ASSERT_TRUE(q) << q.error().text();
  const DWORD ui = GetCurrentThreadId();
  std::vector<int> order;
  std::atomic<bool> wrongThread{false};
  auto s = (*q)->poster();
  std::thread t([&] {
    for (int i = 0; i < 100; ++i)
      EXPECT_TRUE(s.post([&, i] {
        if (GetCurrentThreadId() != ui) wrongThread = true;
        order.push_back(i);
      }));
  });
  // With the poster joined, all 100 pieces are waiting and only this thread touches order from
  // here on.
  t.join();
  EXPECT_TRUE(order.empty());  // nothing runs inside post
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 100; }));
  EXPECT_FALSE(wrongThread);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

TEST(UiQueue, WorkPostedFromWorkRunsLaterNotNested) {
  auto q = uiQueue::create();
  ASSERT_TRUE(q);
  std::vector<std::string> seen;
  (*q)->post([&] {
    seen.push_back("first begins");
    (*q)->post([&] { seen.push_back("inner"); });
    seen.push_back("first ends");
  });
  // The inner work lands in the queue after drain has taken its batch, so it needs a second
  // message; run nested, it would come second in the list.
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"first begins", "first ends", "inner"}));
}

TEST(UiQueue, CloseDropsWaitingWorkAndRefusesNewWork) {
  auto q = uiQueue::create();
  ASSERT_TRUE(q);
  auto s = (*q)->poster();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  int ran = 0;
  ASSERT_TRUE(s.post([&ran, alive] { ++ran; }));
  // The queued lambda now holds the last reference, so watch expires exactly when that lambda is
  // destroyed.
  alive.reset();
  (*q)->close();
  EXPECT_TRUE(watch.expired());  // the dropped work was destroyed at close
  EXPECT_FALSE(s.post([&] { ++ran; }));
  EXPECT_TRUE(s.closed());
  // The wake-up sent before close() may still arrive; these 20 rounds let it, and drain must find
  // nothing to run.
  pumpUntil([] { return false; }, 20);
  EXPECT_EQ(ran, 0);
  q->reset();
  EXPECT_FALSE(s.post([&] { ++ran; }));  // a sender outliving its queue is refused too
}

}  // namespace
}  // namespace kt::win
