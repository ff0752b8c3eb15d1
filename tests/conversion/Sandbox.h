/*
 * Gives each test a folder of its own and helpers that write, read and stat files. SetUp must
 * succeed before Path or MakeFile is used, since both build on FFolder, and a fixture that
 * overrides TearDown has to call this one or the folder stays behind.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>

// A fresh temporary folder per test, removed with everything in it afterwards.
class TSandbox : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string Template = (std::filesystem::temp_directory_path() / "ketra-test-XXXXXX").string();
    // mkdtemp fills in the X's within the string itself, so FFolder is taken from Template only
    // after the call.
    ASSERT_NE(::mkdtemp(Template.data()), nullptr);
    FFolder = Template;
  }

  void TearDown() override
  {
    std::error_code Ignored;
    // Without owner permissions, which a test may have taken away, remove_all could not empty the
    // folder.
    std::filesystem::permissions(FFolder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 Ignored);
    std::filesystem::remove_all(FFolder, Ignored);
  }

  std::string Path(std::string_view Name) const { return (FFolder / Name).string(); }

  std::string MakeFile(std::string_view Name, std::string_view Bytes) const
  {
    const std::string FileName = Path(Name);
    std::ofstream(FileName, std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    return FileName;
  }

  static std::string Contents(const std::string &FileName)
  {
    std::ifstream Stream(FileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
  }

  static ino_t Inode(const std::string &FileName)
  {
    struct stat Status {};
    ::stat(FileName.c_str(), &Status);
    return Status.st_ino;
  }

  std::filesystem::path FFolder;
};
