#pragma once

// A fresh temporary folder per test, removed with everything in it
// afterwards, and the few file helpers the tests use inside it. Names are
// UTF-8 on every platform.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <sys/stat.h>
#include <sys/utime.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

// A file name in UTF-8 as the standard library's paths take it (on Windows
// they would read a char string in the ANSI code page).
inline std::filesystem::path PathOf(std::string_view Name)
{
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(Name.data()), Name.size()));
}

// A path as a UTF-8 name.
inline std::string NameOf(const std::filesystem::path &Path)
{
  const std::u8string Name = Path.u8string();
  return std::string(reinterpret_cast<const char *>(Name.data()), Name.size());
}

#ifdef _WIN32
// Name as the wide calls take it; a full name of MAX_PATH characters or more
// in the "\\?\" form that lifts the limit.
inline std::wstring WideOf(std::string_view Name)
{
  std::wstring Wide = PathOf(Name).wstring();
  if (Wide.size() >= MAX_PATH - 12 && Wide.size() > 2 && Wide[1] == L':' && Wide[2] == L'\\')
    Wide = L"\\\\?\\" + Wide;
  return Wide;
}
#endif

// The path the file streams open for Name.
inline std::filesystem::path FilePathOf(std::string_view Name)
{
#ifdef _WIN32
  return std::filesystem::path(WideOf(Name));
#else
  return PathOf(Name);
#endif
}

// Name as the system's messages show it: with "\" between its parts on
// Windows.
inline std::string ShownName(std::string Name)
{
#ifdef _WIN32
  for (char &Character : Name) {
    if (Character == '/')
      Character = '\\';
  }
#endif
  return Name;
}

class TSandbox : public ::testing::Test {
protected:
  void SetUp() override
  {
#ifdef _WIN32
    // Windows has no mkdtemp: a name of this process and a counter, created
    // exclusively.
    static std::atomic<unsigned> Counter = 0;
    for (;;) {
      FFolder = std::filesystem::temp_directory_path() /
                ("ketra-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++Counter));
      std::error_code Error;
      if (std::filesystem::create_directory(FFolder, Error))
        break;
      ASSERT_FALSE(Error) << Error.message();
    }
#else
    std::string Template = (std::filesystem::temp_directory_path() / "ketra-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(Template.data()), nullptr);
    FFolder = Template;
#endif
  }

  // Gives the folder its owner's bits back first (on Windows: takes every
  // read-only attribute away), so that a test that took them away cannot
  // leave the folder behind.
  void TearDown() override
  {
#ifdef _WIN32
    RemoveTree(WideOf(NameOf(FFolder)));
#else
    std::error_code Ignored;
    std::filesystem::permissions(FFolder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 Ignored);
    std::filesystem::remove_all(FFolder, Ignored);
#endif
  }

#ifdef _WIN32
  // Removes Folder and all in it, names of any length and read-only files
  // included (std::filesystem stops at both).
  static void RemoveTree(const std::wstring &Folder)
  {
    const std::wstring Long = Folder.starts_with(L"\\\\?\\") ? Folder : L"\\\\?\\" + Folder;
    WIN32_FIND_DATAW Entry{};
    const HANDLE Search = ::FindFirstFileW((Long + L"\\*").c_str(), &Entry);
    if (Search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring Name = Entry.cFileName;
        if (Name == L"." || Name == L"..")
          continue;
        const std::wstring Full = Long + L"\\" + Name;
        ::SetFileAttributesW(Full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if ((Entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (Entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
          RemoveTree(Full);
        else if ((Entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
          ::RemoveDirectoryW(Full.c_str());
        else
          ::DeleteFileW(Full.c_str());
      } while (::FindNextFileW(Search, &Entry));
      ::FindClose(Search);
    }
    ::RemoveDirectoryW(Long.c_str());
  }
#endif

  // The full name of Name (a relative name) inside the folder.
  std::string Path(std::string_view Name) const
  {
    return NameOf(FFolder / PathOf(Name));
  }

  // The folder's own full name.
  std::string FolderName() const
  {
    return NameOf(FFolder);
  }

  // Creates or replaces the file Name inside the folder with exactly Bytes and
  // returns its full name. A failed write is reported as a test failure.
  std::string MakeFile(std::string_view Name, std::string_view Bytes) const
  {
    const std::string FileName = Path(Name);
    std::ofstream Stream(FilePathOf(FileName), std::ios::binary | std::ios::trunc);
    Stream.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    Stream.close();
    if (!Stream)
      ADD_FAILURE() << "cannot write " << FileName;
    return FileName;
  }

  // All bytes of FileName (any full name), or "" when it cannot be read.
  static std::string Contents(const std::string &FileName)
  {
    std::ifstream Stream(FilePathOf(FileName), std::ios::binary);
    std::ostringstream Bytes;
    Bytes << Stream.rdbuf();
    return std::move(Bytes).str();
  }

  // Makes FileName read-only: no write permission bit on POSIX, the
  // read-only attribute on Windows. True when done.
  static bool MakeReadOnly(const std::string &FileName)
  {
#ifdef _WIN32
    return ::SetFileAttributesW(WideOf(FileName).c_str(), FILE_ATTRIBUTE_READONLY) != 0;
#else
    return ::chmod(FileName.c_str(), 0444) == 0;
#endif
  }

  // A second name for the file FileName; true when made.
  static bool MakeHardLink(const std::string &FileName, const std::string &LinkName)
  {
#ifdef _WIN32
    return ::CreateHardLinkW(WideOf(LinkName).c_str(), WideOf(FileName).c_str(), nullptr) != 0;
#else
    return ::link(FileName.c_str(), LinkName.c_str()) == 0;
#endif
  }

  // The identity of FileName (the inode number, on Windows the file index),
  // 0 when it does not exist: a file replaced by a new one shows a new one.
  static std::uint64_t Inode(const std::string &FileName)
  {
#ifdef _WIN32
    const HANDLE File =
        ::CreateFileW(WideOf(FileName).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (File == INVALID_HANDLE_VALUE)
      return 0;
    BY_HANDLE_FILE_INFORMATION Information{};
    const bool Known = ::GetFileInformationByHandle(File, &Information) != 0;
    ::CloseHandle(File);
    return Known ? (std::uint64_t{Information.nFileIndexHigh} << 32) | Information.nFileIndexLow : 0;
#else
    struct stat Status {};
    ::stat(FileName.c_str(), &Status);
    return Status.st_ino;
#endif
  }

  // A time long past (2001), which any write moves.
  static constexpr time_t PastTime = 1000000000;

  // Sets FileName's access and modification times to PastTime; true when done.
  static bool MakeOld(const std::string &FileName)
  {
#ifdef _WIN32
    __utimbuf64 Past{PastTime, PastTime};
    return ::_wutime64(WideOf(FileName).c_str(), &Past) == 0;
#else
    const timespec Past[2] = {{PastTime, 0}, {PastTime, 0}};
    return ::utimensat(AT_FDCWD, FileName.c_str(), Past, 0) == 0;
#endif
  }

  // FileName's modification time in seconds, 0 when it does not exist.
  static time_t ModificationTime(const std::string &FileName)
  {
#ifdef _WIN32
    struct _stat64 Status {};
    ::_wstat64(WideOf(FileName).c_str(), &Status);
    return static_cast<time_t>(Status.st_mtime);
#else
    struct stat Status {};
    ::stat(FileName.c_str(), &Status);
    return Status.st_mtim.tv_sec;
#endif
  }

  std::filesystem::path FFolder;
};
