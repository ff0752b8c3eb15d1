/*
 * Ties a directory's lifetime to one test: SetUp creates it, Path names files inside it and
 * TearDown deletes it. The static helpers take full names and work on raw bytes, with no line-end
 * translation.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// A fresh temporary folder per test, removed with everything in it afterwards.
class TSandbox : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp replaces the six X characters in place, so FRoot is taken from the string after the
    // call.
    std::string Template = (std::filesystem::temp_directory_path() / "ketra-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(Template.data()), nullptr);
    FRoot = Template;
  }

  void TearDown() override
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FRoot, Ignored);
  }

  std::string Path(const std::string &Name) const { return (FRoot / Name).string(); }

  static void WriteBytes(const std::string &FileName, const std::string &Bytes)
  {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << Bytes;
    ASSERT_TRUE(Out.good()) << FileName;
  }

  static std::string ReadBytes(const std::string &FileName)
  {
    std::ifstream In(FileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }

  std::filesystem::path FRoot;
};
