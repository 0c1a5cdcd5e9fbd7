// Where the speaker's DLL is loaded from: the system folder, by either of the two ways Windows
// offers, and never the current folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <string>

#include "console/system_library_win32.h"
#include "support/temp_dir.h"

namespace zanth::console::win32 {
namespace {

std::wstring lower(std::wstring text) {
  for (wchar_t& character : text)
    character = static_cast<wchar_t>(std::towlower(character));
  return text;
}

TEST(WindowsSystemLibrary, ThePathIsTheFileInSystem32OfTheWindowsFolder) {
  wchar_t windows[MAX_PATH];
  const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<UINT>(MAX_PATH));
  std::wstring expected(windows, length);
  if (expected.back() != L'\\')
    expected += L'\\';
  expected += L"system32\\winmm.dll";
  EXPECT_EQ(lower(system_folder_path(L"winmm.dll")), lower(expected));
  EXPECT_NE(::GetFileAttributesW(system_folder_path(L"kernel32.dll").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

// Each test works in a fresh current folder that holds a DLL of a name the system folder lacks.
class WindowsSystemLibraryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t previous[MAX_PATH];
    ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    previous_ = previous;
    ASSERT_TRUE(::CopyFileW(system_folder_path(L"version.dll").c_str(),
                            folder_.file("zanthonly.dll").c_str(), TRUE));
    ASSERT_TRUE(::SetCurrentDirectoryW(folder_.path().c_str()));
  }
  void TearDown() override { ::SetCurrentDirectoryW(previous_.c_str()); }

  testing::TempDir folder_;
  std::wstring previous_;
};

TEST_F(WindowsSystemLibraryLoad, LoadsFromTheSystemFolderAndNeverFromTheCurrentOne) {
  // The usual search finds the current folder's DLL: the refusals below are the loaders' own.
  const HMODULE found_here = ::LoadLibraryW(L"zanthonly.dll");
  ASSERT_NE(found_here, nullptr) << ::GetLastError();
  ::FreeLibrary(found_here);

  using Loader = HMODULE (*)(const wchar_t*);
  const struct {
    const char* name;
    Loader load;
  } loaders[] = {{"search flag", load_system_library}, {"full path", load_system_library_by_path}};
  for (const auto& loader : loaders) {
    const HMODULE system = loader.load(L"version.dll");
    EXPECT_NE(system, nullptr) << loader.name << ": " << ::GetLastError();
    if (system != nullptr) {
      EXPECT_NE(::GetProcAddress(system, "GetFileVersionInfoSizeW"), nullptr) << loader.name;
      ::FreeLibrary(system);
    }

    ::SetLastError(0);
    const HMODULE here = loader.load(L"zanthonly.dll");
    EXPECT_EQ(here, nullptr) << loader.name;
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << loader.name;
    if (here != nullptr)
      ::FreeLibrary(here);
  }
}

}  // namespace
}  // namespace zanth::console::win32
