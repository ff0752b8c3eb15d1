// The syntax of names: each function's table holds the edge cases its
// callers rely on (roots, a drive's "C:" and "C:\", trailing separators,
// names without a separator), and what differs between POSIX and Windows.
#include "PathNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TCase {
  const char *Name;
  const char *Result;
};

#ifdef _WIN32
constexpr bool Windows = true;
#else
constexpr bool Windows = false;
#endif

TEST(PathNamesTest, TheSeparatorsAreTheSystemsOwn)
{
  EXPECT_TRUE(IsPathSeparator('/'));
  EXPECT_EQ(IsPathSeparator('\\'), Windows);
  EXPECT_FALSE(IsPathSeparator(':'));
  EXPECT_FALSE(IsPathSeparator('a'));
  EXPECT_TRUE(EndsFolderPart('/'));
  EXPECT_EQ(EndsFolderPart('\\'), Windows);
  EXPECT_EQ(EndsFolderPart(':'), Windows);
  EXPECT_FALSE(EndsFolderPart('a'));
  EXPECT_EQ(PreferredSeparator, Windows ? '\\' : '/');
}

// The folder to open: a root keeps its separator, a bare name lies in ".".
TEST(PathNamesTest, TheFolderNameOfANameIsTheFolderToOpen)
{
  const TCase Cases[] = {
      {"", "."},         {"a", "."},       {"/", "/"},
      {"/a", "/"},       {"/a/b", "/a"},   {"a/b", "a"},
      {"a/b/", "a/b"},   {"a//b", "a/"},   {"x:/b", "x:/"},
      {"/x:/b", "/x:/"}, {"C:a", "."},
#ifdef _WIN32
      {"C:\\a", "C:\\"}, {"C:\\", "C:\\"}, {"C:/a\\b", "C:/a"},
      {"a\\b", "a"},     {"\\a", "\\"},    {"\\\\server\\share\\f", "\\\\server\\share"},
#else
      {"a\\b", "."},   {"C:\\a", "."},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(FolderNameOf(Case.Name), Case.Result) << Case.Name;
}

// The part to put another last name after: up to and including the last
// separator, on Windows a drive's ':' too.
TEST(PathNamesTest, TheFolderPartOfANameEndsAtItsLastSeparator)
{
  const TCase Cases[] = {
      {"/a/b/c.txt", "/a/b/"},     {"/c.txt", "/"},   {"c.txt", ""},
      {"/a/b/", "/a/b/"},          {"", ""},          {"/", "/"},
#ifdef _WIN32
      {"C:\\a\\c.txt", "C:\\a\\"}, {"C:c.txt", "C:"}, {"\\\\server\\share\\c.txt", "\\\\server\\share\\"},
      {"a/b\\c", "a/b\\"},         {"C:", "C:"},
#else
      {"C:c.txt", ""},         {"a\\b", ""},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(FolderPartOf(Case.Name), Case.Result) << Case.Name;
}

TEST(PathNamesTest, TheLastNameFollowsTheLastSeparator)
{
  const TCase Cases[] = {
      {"", ""},      {"a", "a"},   {"a/b", "b"},     {"/a", "a"},
      {"a/", ""},    {"/", ""},    {"C:b", "C:b"},   {"a/b.c", "b.c"},
#ifdef _WIN32
      {"a\\b", "b"}, {"C:\\", ""}, {"C:\\a/b", "b"},
#else
      {"a\\b", "a\\b"},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(LastNameOf(Case.Name), Case.Result) << Case.Name;
}

// What stays when the last name goes: a drive's ':' goes with the name.
TEST(PathNamesTest, WithoutTheLastNameTheLastSeparatorStays)
{
  const TCase Cases[] = {
      {"", ""},          {"b", ""},           {"a/b", "a/"}, {"/b", "/"}, {"a/", "a/"}, {"/", "/"}, {"C:b", ""},
#ifdef _WIN32
      {"C:\\b", "C:\\"}, {"a\\b/c", "a\\b/"},
#else
      {"a\\b", ""},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(WithoutLastName(Case.Name), Case.Result) << Case.Name;
}

TEST(PathNamesTest, AFolderGetsTheSystemsSeparatorOnlyWhereItHasNone)
{
  const TCase Cases[] = {
      {"", ""},     {"/", "/"},     {"a/", "a/"},
#ifdef _WIN32
      {"a", "a\\"}, {"a\\", "a\\"}, {"C:", "C:"}, {"C:\\", "C:\\"},
#else
      {"a", "a/"}, {"a\\", "a\\/"}, {"C:", "C:/"},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(WithEndSeparator(Case.Name), Case.Result) << Case.Name;
}

// One separator goes, never a root's nor one of two.
TEST(PathNamesTest, AFolderLosesOneEndSeparatorButARootKeepsIt)
{
  const TCase Cases[] = {
      {"", ""},     {"/", "/"},       {"a", "a"},     {"ab/", "ab"},    {"a/b/", "a/b"}, {"a//", "a//"},
#ifdef _WIN32
      {"a\\", "a"}, {"C:\\", "C:\\"}, {"C:/", "C:/"}, {"\\\\", "\\\\"}, {"C:", "C:"},    {"a/\\", "a/\\"},
#else
      {"a\\", "a\\"}, {"x:/", "x:"},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(WithoutEndSeparator(Case.Name), Case.Result) << Case.Name;
}

TEST(PathNamesTest, EveryEndSeparatorGoesButTheFirstCharacter)
{
  const TCase Cases[] = {
      {"", ""},         {"/", "/"},    {"//", "/"},    {"a", "a"}, {"a//", "a"}, {"a/b/", "a/b"}, {"x:/", "x:"},
#ifdef _WIN32
      {"C:\\\\", "C:"}, {"a\\/", "a"}, {"\\\\", "\\"},
#else
      {"a\\", "a\\"},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(WithoutEndSeparators(Case.Name), Case.Result) << Case.Name;
}

// As above, but a drive's root keeps its separator (on every system).
TEST(PathNamesTest, EveryEndSeparatorGoesButARootsOwn)
{
  const TCase Cases[] = {
      {"", ""},           {"/", "/"},       {"//", "/"},     {"a", "a"},       {"a//", "a"},
      {"a:/b/", "a:/b"},  {"x:/", "x:/"},   {"x://", "x:/"}, {"/x:/", "/x:/"},
#ifdef _WIN32
      {"C:\\\\", "C:\\"}, {"C:/\\", "C:/"}, {"a\\/", "a"},
#else
      {"a\\", "a\\"},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(WithoutEndSeparatorsButRoot(Case.Name), Case.Result) << Case.Name;
}

TEST(PathNamesTest, NamesAreJoinedByOneSlashOnEverySystem)
{
  struct TJoin {
    const char *Folder;
    const char *Name;
    const char *Joined;
  };
  const TJoin Cases[] = {
      {"", "a", "/a"},
      {"/", "a", "/a"},
      {"b", "a", "b/a"},
      {"b/", "a", "b/a"},
      {"C:/x", "a.INI", "C:/x/a.INI"},
      {"C:\\", "a", "C:\\/a"},
      {"b//", "a", "b//a"},
  };
  for (const TJoin &Case : Cases)
    EXPECT_EQ(JoinedWithSlash(Case.Folder, Case.Name), Case.Joined) << Case.Folder << " " << Case.Name;
}

} // namespace
