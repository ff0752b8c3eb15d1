#pragma once

// A fresh temporary folder per test, removed with everything in it
// afterwards, and the few file helpers the tests use inside it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

class TSandbox : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string Template = (std::filesystem::temp_directory_path() / "ketra-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(Template.data()), nullptr);
    FFolder = Template;
  }

  // Gives the folder its owner's bits back first, so that a test that took
  // them away cannot leave the folder behind.
  void TearDown() override
  {
    std::error_code Ignored;
    std::filesystem::permissions(FFolder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 Ignored);
    std::filesystem::remove_all(FFolder, Ignored);
  }

  // The full name of Name (a relative name) inside the folder.
  std::string Path(std::string_view Name) const { return (FFolder / Name).string(); }

  // Creates or replaces the file Name inside the folder with exactly Bytes and
  // returns its full name. A failed write is reported as a test failure.
  std::string MakeFile(std::string_view Name, std::string_view Bytes) const
  {
    const std::string FileName = Path(Name);
    std::ofstream Stream(FileName, std::ios::binary | std::ios::trunc);
    Stream.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    Stream.close();
    if (!Stream)
      ADD_FAILURE() << "cannot write " << FileName;
    return FileName;
  }

  // All bytes of FileName (any full name), or "" when it cannot be read.
  static std::string Contents(const std::string &FileName)
  {
    std::ifstream Stream(FileName, std::ios::binary);
    std::ostringstream Bytes;
    Bytes << Stream.rdbuf();
    return std::move(Bytes).str();
  }

  // The inode number of FileName, 0 when it does not exist: a file replaced
  // by a new one shows a new number.
  static ino_t Inode(const std::string &FileName)
  {
    struct stat Status {};
    ::stat(FileName.c_str(), &Status);
    return Status.st_ino;
  }

  // A time long past (2001), which any write moves.
  static constexpr time_t PastTime = 1000000000;

  // Sets FileName's access and modification times to PastTime; true when done.
  static bool MakeOld(const std::string &FileName)
  {
    const timespec Past[2] = {{PastTime, 0}, {PastTime, 0}};
    return ::utimensat(AT_FDCWD, FileName.c_str(), Past, 0) == 0;
  }

  // FileName's modification time in seconds, 0 when it does not exist.
  static time_t ModificationTime(const std::string &FileName)
  {
    struct stat Status {};
    ::stat(FileName.c_str(), &Status);
    return Status.st_mtim.tv_sec;
  }

  std::filesystem::path FFolder;
};
