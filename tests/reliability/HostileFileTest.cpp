// Files that fight back: one that grows or shrinks while it is read (the
// other party acts between the reader's requests, through the injected read),
// looping symbolic links, names with a newline or bytes that are no UTF-8,
// and a file that may be written but not read.
#include "Conversion.h"
#include "Errors.h"
#include "Reliability.h"
#include "RunProgram.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

using THostileFiles = TReliability;

void Append(const std::string &FileName, const std::string &Bytes)
{
  const int Handle = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(Handle, 0);
  ASSERT_EQ(::write(Handle, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
  ::close(Handle);
}

void Truncate(const std::string &FileName, std::size_t Length)
{
  ASSERT_EQ(::truncate(FileName.c_str(), static_cast<off_t>(Length)), 0);
}

// Another program changes the file while it is read. A file that grows is
// read to its new end and converted whole; one that ends before the size it
// had at the open fails, and the file keeps what the other program left. The
// same for a file large enough to be read in two halves side by side.
TEST_F(THostileFiles, FileThatGrowsOrShrinksWhileItIsRead)
{
  std::string Small;
  for (int Line = 0; Line < 40; ++Line)
    Small += "\tline " + std::to_string(Line) + " =41 \n\n";
  std::string Large;
  while (Large.size() < (std::size_t{3} << 20))
    Large += "x\ty =43  \n";
  const std::string Extra = "\tmore =42\t \n\nlast";

  for (const std::string &Old : {Small, Large + Large + Large}) {
    const std::size_t Half = Old.size() / 2;
    struct TCase {
      std::string Name;
      bool ActBefore; // act before the first read, or after it
      std::size_t FirstReadLimit;
      std::function<void(const std::string &)> Act;
      std::string Expected; // the bytes converted, or the message
      std::size_t Left = 0; // the length the file is left with after a failure
    };
    const TCase Cases[] = {
        {"grows before the first read", true, SIZE_MAX, [&](auto &F) { Append(F, Extra); }, Old + Extra},
        {"grows between two requests", false, Half, [&](auto &F) { Append(F, Extra); }, Old + Extra},
        {"grows after the last request", false, SIZE_MAX, [&](auto &F) { Append(F, Extra); }, Old + Extra},
        {"grows by megabytes", false, SIZE_MAX, [&](auto &F) { Append(F, Large); }, Old + Large},
        {"shrinks before the first read", true, SIZE_MAX, [&](auto &F) { Truncate(F, Half); },
         "Read beyond end of file", Half},
        {"shrinks between two requests", false, Half, [&](auto &F) { Truncate(F, Half / 2); },
         "Read beyond end of file", Half / 2},
        {"is emptied between two requests", false, Half, [&](auto &F) { Truncate(F, 0); }, "Read beyond end of file",
         0},
        {"shrinks after the last request", false, SIZE_MAX, [&](auto &F) { Truncate(F, Half); },
         "Read beyond end of file", Half},
    };
    for (const TCase &Case : Cases) {
      SCOPED_TRACE(Case.Name + ", " + std::to_string(Old.size()) + " bytes");
      const std::string FileName = MakeFile("f", Old);
      const ino_t Before = Inode(FileName);
      bool Acted = false;
      const std::function<void()> Act = [&] {
        Case.Act(FileName);
        Acted = true;
      };
      OnFirstRead(FileName, Case.ActBefore ? Act : nullptr, Case.ActBefore ? nullptr : Act, Case.FirstReadLimit);
      const std::string Message = ErrorOf([&] { ConvertFile(FileName, AllOptions); });
      ResetFaults();
      ASSERT_TRUE(Acted) << "the file was not read through pread()";
      if (Case.Expected.starts_with("Read beyond")) {
        EXPECT_EQ(Message, Case.Expected);
        EXPECT_TRUE(Contents(FileName) == Old.substr(0, Case.Left));
      } else {
        EXPECT_EQ(Message, "no error");
        EXPECT_TRUE(Contents(FileName) == ConvertText(Case.Expected, AllOptions));
      }
      EXPECT_EQ(Inode(FileName), Before);
    }
  }
}

// A link that leads back to itself, directly or through another, says so;
// the settings file behind one is never written.
TEST_F(THostileFiles, LoopingSymbolicLinks)
{
  ASSERT_EQ(::symlink("self", Path("self").c_str()), 0);
  ASSERT_EQ(::symlink("b", Path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", Path("b").c_str()), 0);
  for (const std::string &Name : {Path("self"), Path("a"), Path("a") + "/below"}) {
    SCOPED_TRACE(Name);
    const std::string Expected = "Symbolic link loop";
    EXPECT_EQ(ErrorOf([&] { ConvertFile(Name, TConversionOptions{}); }), Expected);
    const TProgramRun Run = RunProgram(KETRA_CLI, {Name});
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Err, "ketra-cli: " + Name + ": " + Expected + ".\n");

    TSettings Defaults;
    Defaults.TabSize = 6;
    EXPECT_EQ(ReadSettings(Name, Defaults).TabSize, 6);
    EXPECT_EQ(ErrorOf([&] { WriteSettings(Name, Defaults); }), "Unable to write to " + Name);
  }
  const auto Entries = std::distance(std::filesystem::directory_iterator(FFolder), {});
  EXPECT_EQ(Entries, 3) << "nothing may be created";
}

// File names are byte strings: a newline, bytes that are no UTF-8, a leading
// dash. They are converted like any other, and an error names them as given.
TEST_F(THostileFiles, NamesWithNewlinesAndBytesThatAreNoUtf8)
{
  const std::string Input = "a\tb=41  \n\nc\r";
  const std::string Expected = ConvertText(Input, AllOptions);
  for (const std::string Name : {"line\nbreak", "caf\xe9.txt", "\xff\xfe\x80\xc3", "cr\rand tab\t", "-dash", " "}) {
    SCOPED_TRACE(testing::PrintToString(Name));
    const std::string FileName = MakeFile(Name, Input);
    ConvertFile(FileName, AllOptions);
    EXPECT_EQ(Contents(FileName), Expected);

    MakeFile(Name, Input);
    TProgramRun Run = RunProgram(KETRA_CLI, {"--unweb", "--untab", "--tab-size", "4", "--unblank", "--", FileName});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Contents(FileName), Expected);

    MakeFile(Name, Input);
    ASSERT_EQ(::chmod(FileName.c_str(), 0444), 0);
    Run = RunProgram(KETRA_CLI, {"--", FileName});
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Err, "ketra-cli: " + FileName + ": File access denied.\n");
    EXPECT_EQ(Contents(FileName), Input);
    ::unlink(FileName.c_str());
  }
}

// A file with a write permission bit but no read permission. Root reads it
// anyway, so converting it is right; any other user is refused. The refusal
// is tried in a child that gives up root for "nobody".
TEST_F(THostileFiles, FileWithoutReadPermission)
{
  const std::string Input = "one\ntwo\n";
  const std::string Converted = "one\r\ntwo\r\n";
  const std::string FileName = MakeFile("secret", Input);
  ASSERT_EQ(::chmod(FileName.c_str(), 0200), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(ErrorOf([&] { ConvertFile(FileName, TConversionOptions{}); }), "File access denied");
    ::chmod(FileName.c_str(), 0600);
    EXPECT_EQ(Contents(FileName), Input);
    GTEST_SKIP() << "the case of root needs root";
  }
  ConvertFile(FileName, TConversionOptions{});
  ::chmod(FileName.c_str(), 0600);
  EXPECT_EQ(Contents(FileName), Converted);

  // The same as an ordinary user, "nobody", who owns all three files.
  constexpr uid_t Nobody = 65534;
  const std::string Secret = MakeFile("secret", Input);
  const std::string Readable = MakeFile("readable", Input);
  const std::string IniName = MakeFile("Ketra.INI", "[Settings]\nTabSize=3\n");
  ASSERT_EQ(::chmod(FFolder.c_str(), 0755), 0);
  for (const std::string &Name : {Secret, Readable, IniName})
    ASSERT_EQ(::chown(Name.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(::chmod(Secret.c_str(), 0200), 0);
  ASSERT_EQ(::chmod(IniName.c_str(), 0200), 0);
  const std::string Result = InChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
      return std::string("cannot become nobody");
    std::string Text = ErrorOf([&] { ConvertFile(Secret, TConversionOptions{}); });
    Text += "|" + ErrorOf([&] { ConvertFile(Readable, TConversionOptions{}); });
    TSettings Defaults;
    Defaults.TabSize = 7;
    Text += "|" + std::to_string(ReadSettings(IniName, Defaults).TabSize);
    Text += "|" + ErrorOf([&] { WriteSettings(IniName, Defaults); });
    return Text;
  });
  EXPECT_EQ(Result, "File access denied|no error|7|Unable to write to " + IniName);
  ::chmod(Secret.c_str(), 0600);
  ::chmod(IniName.c_str(), 0600);
  EXPECT_EQ(Contents(Secret), Input);
  EXPECT_EQ(Contents(Readable), Converted);
  EXPECT_EQ(Contents(IniName), "[Settings]\nTabSize=3\n");
}

} // namespace
