// The launcher executables carry the program's icon as icon group 1.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

#pragma pack(push, 2)
// Packing to 2 bytes matches the layout of the icon group resource: 6 bytes for the header and 14
// for an entry. Default packing would pad the entry to 16 and misplace every entry after the
// first.
struct groupHeader {
  WORD reserved, type, count;
};
struct groupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

const std::vector<std::wstring> executables = {KT_LAUNCHER_EXES};

TEST(LauncherIcon, GroupOneInEveryExecutable) {
  ASSERT_FALSE(executables.empty());
  for (const auto& exe : executables) {
    SCOPED_TRACE(std::string(exe.begin(), exe.end()));
    // Mapped for its resources alone; no code of the executable runs.
    const HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_TRUE(m) << GetLastError();

    for (int size : {16, 256}) {
      SCOPED_TRACE(size);
      const auto icon = static_cast<HICON>(LoadImageW(m, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
      ASSERT_TRUE(icon) << GetLastError();
      ICONINFO info{};
      ASSERT_TRUE(GetIconInfo(icon, &info));
      BITMAP bm{};
      ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bm, &bm));
      EXPECT_EQ(bm.bmWidth, size);
      EXPECT_EQ(bm.bmHeight, size);
      // GetIconInfo hands out copies of both bitmaps, which the caller has to delete apart from
      // the icon.
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
      DestroyIcon(icon);
    }

    // Seven images of 32 bits per pixel; the 256-pixel one PNG-compressed.
    const HRSRC group = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_TRUE(group);
    // The pointer leads into the mapped module, so it needs no release of its own but ends with
    // FreeLibrary below.
    const auto* dir = static_cast<const unsigned char*>(LockResource(LoadResource(m, group)));
    ASSERT_TRUE(dir);
    groupHeader head;
    std::memcpy(&head, dir, sizeof head);
    ASSERT_EQ(head.count, 7);
    std::vector<int> sizes;
    for (int i = 0; i < head.count; ++i) {
      groupEntry e;
      // Entry i starts at 6 + 14 * i, so entry 2 is at byte 34. Copying avoids reading through a
      // misaligned pointer.
      std::memcpy(&e, dir + sizeof head + i * sizeof e, sizeof e);
      // A byte cannot hold 256, so the format stores that width as 0.
      const int px = e.width == 0 ? 256 : e.width;
      sizes.push_back(px);
      EXPECT_EQ(e.bitCount, 32) << px;
      const HRSRC image = FindResourceW(m, MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3));  // RT_ICON
      ASSERT_TRUE(image);
      const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(m, image)));
      const bool png = std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) == 0;
      EXPECT_EQ(png, px == 256) << px;
    }
    // Compares the order as well as the set: the entries must run from small to large.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    FreeLibrary(m);
  }
}

}  // namespace
