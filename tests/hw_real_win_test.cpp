// The real Win32 implementation of the seam, exercised only where no disk is touched: the system
// folders and letters, the setup API and configuration manager, notification, HID.DLL, and
// positioned transfers on an ordinary scratch file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/hw/real_win.h"

namespace {

hw::IHardware& Real() { return hw::RealHardware(); }

// Falls back to the current directory when KVEX_WORK is unset or empty, so the test also runs
// without that setting.
std::string Scratch(const char* name) {
    const char* w = std::getenv("KVEX_WORK");
    std::string dir = (w && *w) ? w : ".";
    return dir + "\\" + name;
}

}  // namespace

TEST(RealHardware, SystemFolderAndLetters) {
    std::string windows = Real().WindowsDirectory();
    // Needs at least a drive, a colon and a backslash; stopping here also keeps substr(1, 2) from
    // throwing on an empty string.
    ASSERT_GE(windows.size(), 3u);
    EXPECT_EQ(windows.substr(1, 2), ":\\");
    // Clearing bit 0x20 makes an ASCII letter upper case: 'c' (0x63) becomes 'C' (0x43), which
    // selects bit 2, mask 4, in the drive mask.
    char letter = static_cast<char>(windows[0] & ~0x20);
    EXPECT_TRUE(Real().LogicalDrives() & (1u << (letter - 'A')));
    std::string root = std::string(1, letter) + ":\\";
    EXPECT_EQ(Real().DriveType(root), hw::kDriveFixed);
    EXPECT_EQ(Real().DriveType("?:\\"), hw::kDriveNoRootDir);
    hw::DiskFreeSpace space;
    ASSERT_TRUE(Real().FreeSpace(root, &space));
    EXPECT_GT(space.TotalBytes, 0u);
    EXPECT_LE(space.FreeBytesAvailable, space.TotalBytes);
    std::string target;
    // The device query takes the bare "C:" form, without the trailing backslash that the root path
    // above carries.
    EXPECT_TRUE(Real().QueryDosDeviceTarget(std::string(1, letter) + ":", &target));
    EXPECT_FALSE(target.empty());
}

TEST(RealHardware, MissingDeviceFailsWithFileNotFound) {
    hw::Handle h = Real().Open("\\\\.\\KVEX_NO_SUCH_DEVICE", hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
    EXPECT_EQ(h, hw::kInvalidHandle);
    // Read the error before making another system call, which could overwrite it.
    EXPECT_EQ(Real().LastError(), hw::kErrorFileNotFound);
}

TEST(RealHardware, PositionedTransfersOnAScratchFile) {
    std::string path = Scratch("hw_real_scratch.bin");
    std::remove(path.c_str());
    hw::Handle h = Real().Open(path, hw::kGenericRead | hw::kGenericWrite, 0, 2 /* create always */, 0);
    ASSERT_NE(h, hw::kInvalidHandle) << Real().LastError();
    std::vector<std::uint8_t> a(4096, 0xA1), b(4096, 0);
    std::uint32_t done = 0;
    // Writing at offset 20480 of the new, empty file extends it to 24576 bytes.
    ASSERT_TRUE(Real().WriteAt(h, 5ull * 4096, a.data(), 4096, &done));
    EXPECT_EQ(done, 4096u);
    ASSERT_TRUE(Real().ReadAt(h, 5ull * 4096, b.data(), 4096, &done));
    EXPECT_EQ(a, b);
    // Offset 409600 lies far beyond the 24576-byte end, so nothing can be read; the count must
    // drop from the earlier 4096 to 0.
    EXPECT_FALSE(Real().ReadAt(h, 100ull * 4096, b.data(), 4096, &done)) << "a short read is a failure";
    EXPECT_EQ(done, 0u);
    // The file was opened with share mode 0, so it has to be closed before it can be removed.
    EXPECT_TRUE(Real().Close(h));
    std::remove(path.c_str());
}

TEST(RealHardware, SetupApiAndConfigurationManagerAnswer) {
    hw::DevInfoSet set = Real().GetClassDevs(hw::kGuidDiskInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
    ASSERT_NE(set, hw::kInvalidDevInfo);
    std::uint32_t n = 0;
    std::string path;
    hw::DevInst node = 0;
    while (n < 64 && Real().EnumDeviceInterface(set, hw::kGuidDiskInterface, n, &path, &node)) ++n;
    // Holds only when enumeration itself ended the loop, which takes fewer than 64 interfaces;
    // zero is fine. It must precede the destroy call, which may change the last error.
    EXPECT_EQ(Real().LastError(), hw::kErrorNoMoreItems);
    Real().DestroyDeviceInfoList(set);
    hw::DevInst parent = 0;
    EXPECT_NE(Real().GetParent(&parent, 0xFFFFFF), hw::kCrSuccess) << "an invalid node is refused";
}

TEST(RealHardware, HidLibraryIsLoadedByName) {
    hw::Guid g;
    ASSERT_TRUE(Real().HidGetHidGuid(&g));
    EXPECT_TRUE(g == hw::kGuidHidInterface);
    hw::HidCaps caps;
    EXPECT_NE(Real().HidGetCaps(0, &caps), hw::kHidpStatusSuccess);
}

TEST(RealHardware, InterfaceNotificationNeedsAWindow) {
    EXPECT_EQ(Real().RegisterInterfaceNotification(0, hw::kGuidDiskInterface), 0u);
    // STATIC is a predefined window class, so nothing has to be registered, and without WS_VISIBLE
    // the popup stays hidden.
    HWND w = CreateWindowExW(0, L"STATIC", L"probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(w, nullptr);
    hw::Notification n = Real().RegisterInterfaceNotification(reinterpret_cast<hw::Window>(w), hw::kGuidDiskInterface);
    EXPECT_NE(n, 0u);
    EXPECT_TRUE(Real().UnregisterNotification(n));
    DestroyWindow(w);
}
