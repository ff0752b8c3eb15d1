// Other programs at work on a file while a run converts it: one that writes
// the file (appends, cuts it short), one that keeps it growing, one that
// swaps a folder link on the way, one that renames a file onto the journal's
// name; forged marks; a second run through another name; the reservation
// ahead refused; --sync where no journal can be made; the advised restore
// command in the shell; a damaged journal.
#include "Conversion.h"
#include "Errors.h"
#include "FaultCases.h"
#include "Reliability.h"
#include "RunProgram.h"
#include "SeamFaults.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

class TOtherWriter : public TReliability {
protected:
  void TearDown() override
  {
    ResetSeamFaults();
    TReliability::TearDown();
  }

  // MakeFile, always as a new file (no mark of an earlier case on it).
  std::string MakeNewFile(std::string_view Name, std::string_view Bytes) const
  {
    std::filesystem::remove(Path(Name));
    return MakeFile(Name, Bytes);
  }
};

const std::string MarkName = "user.ketra.journal";

// How an action ended: the file layer's exception type it raised and its
// message, or "no error".
struct TEnd {
  std::string Kind;
  std::string Message;
};

TEnd EndOf(const std::function<void()> &Action)
{
  try {
    Action();
  } catch (const EChangedMeanwhile &Error) {
    return {"EChangedMeanwhile", Error.what()};
  } catch (const EKeptChanging &Error) {
    return {"EKeptChanging", Error.what()};
  } catch (const EBadMark &Error) {
    return {"EBadMark", Error.what()};
  } catch (const ENoJournalForSync &Error) {
    return {"ENoJournalForSync", Error.what()};
  } catch (const EJournalFound &Error) {
    return {"EJournalFound", Error.what()};
  } catch (const EForeignJournal &Error) {
    return {"EForeignJournal", Error.what()};
  } catch (const EFileBusy &Error) {
    return {"EFileBusy", Error.what()};
  } catch (const ERestoreFailed &Error) {
    return {"ERestoreFailed", Error.what()};
  } catch (const EInOutError &Error) {
    return {"EInOutError", Error.what()};
  } catch (const EWriteError &Error) {
    return {"EWriteError", Error.what()};
  } catch (const Exception &Error) {
    return {"Exception", Error.what()};
  } catch (const std::exception &Error) {
    return {"std::exception", Error.what()};
  }
  return {"no error", ""};
}

std::ostream &operator<<(std::ostream &Stream, const TEnd &End)
{
  return Stream << End.Kind << ": " << End.Message;
}

// A TEnd through a pipe from a child process, and back.
std::string Encoded(const TEnd &End)
{
  return End.Kind + '\x1f' + End.Message;
}

TEnd Decoded(const std::string &Text)
{
  const std::size_t Separator = Text.find('\x1f');
  if (Separator == std::string::npos)
    return {"child", Text};
  return {Text.substr(0, Separator), Text.substr(Separator + 1)};
}

// What another program does to a file: appends, cuts it. Never fails a test
// from inside the file layer's hook; what it did shows in the file.
void Append(const std::string &FileName, const std::string &Bytes)
{
  const int Handle = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (Handle < 0)
    return;
  if (::write(Handle, Bytes.data(), Bytes.size()) != static_cast<ssize_t>(Bytes.size()))
    ADD_FAILURE() << "the other program could not append";
  ::close(Handle);
}

void CutTo(const std::string &FileName, std::uint64_t Length)
{
  if (::truncate(FileName.c_str(), static_cast<off_t>(Length)) != 0)
    ADD_FAILURE() << "the other program could not cut the file";
}

// The journal the file names (its mark), or "" for none.
std::string MarkOf(const std::string &FileName)
{
  char Value[4096];
  const ssize_t Length = ::getxattr(FileName.c_str(), MarkName.c_str(), Value, sizeof Value);
  return Length < 0 ? std::string() : std::string(Value, static_cast<std::size_t>(Length));
}

bool SetMark(const std::string &FileName, const std::string &Marked)
{
  return ::setxattr(FileName.c_str(), MarkName.c_str(), Marked.data(), Marked.size(), 0) == 0;
}

// True when the file system of Folder keeps user extended attributes.
bool KeepsUserAttributes(const std::string &Folder)
{
  const std::string Probe = Folder + "/.attribute-probe";
  std::ofstream(Probe) << "probe";
  const bool Kept = ::setxattr(Probe.c_str(), "user.probe", "1", 1, 0) == 0;
  ::unlink(Probe.c_str());
  return Kept;
}

// True when the file system of Folder reports the holes of a sparse file
// (SEEK_HOLE), as the rewriter's look for another program's cut needs.
bool ReportsHoles(const std::string &Folder)
{
  const std::string Probe = Folder + "/.hole-probe";
  const int Handle = ::open(Probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Handle < 0)
    return false;
  const bool Reported = ::ftruncate(Handle, off_t{1} << 20) == 0 && ::lseek(Handle, 0, SEEK_HOLE) == 0;
  ::close(Handle);
  ::unlink(Probe.c_str());
  return Reported;
}

// The names in Folder.
std::set<std::string> EntriesOf(const std::string &Folder)
{
  std::set<std::string> Names;
  for (const auto &Entry : std::filesystem::directory_iterator(Folder))
    Names.insert(Entry.path().filename().string());
  return Names;
}

// Converts FileName in a child process killed at the first write of the
// file, once its journal is whole; returns how the child ended.
std::string ConvertKilledAtTheFirstWrite(const std::string &FileName)
{
  return InChild([&] {
    ArmSeamFault({.Call = TFileCall::WriteAt, .Kill = true, .File = FileName.c_str()});
    ConvertFile(FileName, AllOptions);
    return std::string("finished");
  });
}

const std::string KilledBySigkill = "child killed by signal " + std::to_string(SIGKILL);

// A file small enough to be read whole into memory, and one large enough
// that its journal is copied from the file.
struct TSize {
  const char *Name;
  std::string Input;
};

const std::vector<TSize> &Sizes()
{
  static const std::vector<TSize> Both{{"small", SampleText(std::size_t{200} << 10)},
                                       {"large", SampleText(std::size_t{6} << 20)}};
  return Both;
}

// Lines with tabs that grow into spaces, Size bytes or a little more: the
// output is longer than the file, and its room is reserved on the way.
std::string GrowingText(std::size_t Size)
{
  std::string Text;
  for (int Line = 0; Text.size() < Size; ++Line)
    Text += "\tline " + std::to_string(Line) + "\tof text\n";
  return Text;
}

// Another program writes the file while a run rewrites it. From the first
// write on, whatever it does to the file's length, the run never ends in
// success with a byte of it lost: it reports EChangedMeanwhile, leaves the
// file as that program left it (never rolled back over its bytes), its
// journal stays, and the restore gives back exactly the original bytes.
// Before the first write (while the file is read) a line appended is
// converted with the rest. A file that grows is looked at before each
// reservation of more room. A cut right at the run's own cut, after its
// last look at the length, is found by the hole it leaves once the run's
// cut has extended the file again; an append there is not seen
// (microseconds, no case here), nor a write in the middle of the file that
// changes no length.
TEST_F(TOtherWriter, ChangeDuringTheRewriteIsReportedAndTheJournalKept)
{
  enum class TAct { AppendLine, CutToZero, CutToHalf };
  struct TActCase {
    const char *Name;
    TAct Act;
  };
  const TActCase Acts[] = {
      {"a line appended", TAct::AppendLine},
      {"cut to 0", TAct::CutToZero},
      {"cut to half", TAct::CutToHalf},
  };
  struct TMoment {
    const char *Name;
    TFileCall Call;
    bool Middle;        // at the write that reaches the middle of the output
    bool BeforeWriting; // before a byte of the file changes
    bool AtTheCut;      // after the last look at the length: only the hole check can see a cut
  };
  const TMoment Moments[] = {
      {"while it is read", TFileCall::ReadAt, false, true, false},
      {"at the first write", TFileCall::WriteAt, false, false, false},
      {"in the middle of the rewrite", TFileCall::WriteAt, true, false, false},
      {"just before the cut", TFileCall::BeforeCut, false, false, false},
      {"at the cut itself", TFileCall::SetLength, false, false, true},
      {"once the new bytes are whole", TFileCall::LastLook, false, false, false},
  };
  const bool Holes = ReportsHoles(FolderName());
  if (!Holes)
    std::cerr << "skipped: the cut at the run's own cut (the file system reports no holes)\n";
  const std::string Line = "\tappended by another program =41\n";
  std::vector<TSize> AllSizes = Sizes();
  AllSizes.push_back({"large, growing", GrowingText(std::size_t{6} << 20)});
  for (const TSize &Size : AllSizes) {
    const std::string &Input = Size.Input;
    const std::string Expected = ConvertText(Input, AllOptions);
    for (const TMoment &Moment : Moments) {
      for (const TActCase &Act : Acts) {
        // Cut short while it is read: "Read beyond end of file" (HostileFileTest).
        if (Moment.BeforeWriting && Act.Act != TAct::AppendLine)
          continue;
        if (Moment.AtTheCut && (Act.Act == TAct::AppendLine || !Holes))
          continue;
        SCOPED_TRACE(std::string(Size.Name) + ", " + Act.Name + " " + Moment.Name);
        const std::string FileName = MakeNewFile("f.txt", Input);
        const std::string JournalName = JournalNameOf(FileName);
        const auto Acted = std::make_shared<std::atomic<bool>>(false);
        const std::uint64_t Middle = Expected.size() / 2;
        const auto Do = [FileName, Line, Act, OldSize = Input.size()] {
          switch (Act.Act) {
          case TAct::AppendLine:
            Append(FileName, Line);
            break;
          case TAct::CutToZero:
            CutTo(FileName, 0);
            break;
          case TAct::CutToHalf:
            CutTo(FileName, OldSize / 2);
            break;
          }
        };
        // The file's own calls, not its journal's.
        const TSeamFile Of(FileName);
        AnswerSeamCalls([=](TFileCall Call, int Handle, std::uint64_t Offset, std::size_t &Count) {
          if (Call != Moment.Call || !Of.Is(Handle) || Acted->load())
            return 0;
          // The write across the middle is cut short there, as a slow
          // device may, so that one write starts at it.
          if (Moment.Middle && Offset < Middle) {
            Count = static_cast<std::size_t>(std::min<std::uint64_t>(Count, Middle - Offset));
            return 0;
          }
          if (!Acted->exchange(true))
            Do();
          return 0;
        });
        const TEnd End = EndOf([&] { ConvertFile(FileName, AllOptions); });
        ResetSeamFaults();
        if (!Acted->load()) {
          ADD_FAILURE() << "the moment was never reached";
          continue;
        }
        if (Moment.BeforeWriting) {
          EXPECT_EQ(End.Kind, "no error") << End;
          EXPECT_TRUE(Contents(FileName) == ConvertText(Input + Line, AllOptions)) << "not converted whole";
          EXPECT_FALSE(Exists(JournalName));
          continue;
        }
        if (End.Kind == "no error" && Act.Act == TAct::AppendLine) {
          EXPECT_NE(Contents(FileName).find(ConvertText(Line, AllOptions)), std::string::npos)
              << "a success that lost the appended line";
        }
        if (End.Kind == "no error" && Act.Act != TAct::AppendLine) {
          EXPECT_EQ(Contents(FileName).find('\0'), std::string::npos) << "a success that left NUL bytes in the file";
        }
        EXPECT_EQ(End.Kind, "EChangedMeanwhile") << End;
        EXPECT_EQ(End.Message, "Another program changed \"" + FileName +
                                   "\" during the conversion; its original bytes are kept in the journal \"" +
                                   JournalName + "\". To put them back: ketra-cli --restore '" + FileName + "'");
        // As the other program left it, never rolled back over its bytes.
        const std::string Left = Contents(FileName);
        EXPECT_FALSE(Left == Input) << "rolled back over the other program's change";
        if (Act.Act == TAct::AppendLine) {
          EXPECT_NE(Left.find(Line), std::string::npos) << "the appended line is gone";
        }
        if (!Exists(JournalName)) {
          ADD_FAILURE() << "no journal kept";
          continue;
        }
        const TEnd Restore = EndOf([&] { RestoreFile(FileName); });
        EXPECT_EQ(Restore.Kind, "no error") << Restore;
        EXPECT_TRUE(Contents(FileName) == Input) << "the restore did not give the original bytes back";
        EXPECT_FALSE(Exists(JournalName));
        EXPECT_EQ(MarkOf(FileName), "");
        std::filesystem::remove(JournalName);
      }
    }
  }
}

// A file that another program appends to each time it is read from its
// start: the run gives up after a few tries, with the file as that program
// left it, and returns (the other program stops after many appends, so that
// a run that never gives up still lets the test end).
TEST_F(TOtherWriter, FileThatKeepsChangingWhileItIsReadIsLeftAsItIs)
{
  const std::string Line = "\tone more line =41\n";
  constexpr int MostAppends = 300;
  for (const TSize &Size : Sizes()) {
    SCOPED_TRACE(Size.Name);
    const std::string FileName = MakeNewFile("f.txt", Size.Input);
    const auto Appended = std::make_shared<std::atomic<int>>(0);
    const TSeamFile Of(FileName);
    AnswerSeamCalls([=](TFileCall Call, int Handle, std::uint64_t Offset, std::size_t &) {
      if (Call == TFileCall::ReadAt && Of.Is(Handle) && Offset == 0 && Appended->load() < MostAppends) {
        Append(FileName, Line);
        ++*Appended;
      }
      return 0;
    });
    const TEnd End = EndOf([&] { ConvertFile(FileName, AllOptions); });
    ResetSeamFaults();
    EXPECT_LT(Appended->load(), MostAppends) << "the run only ended because the other program stopped";
    EXPECT_EQ(End.Kind, "EKeptChanging") << End;
    EXPECT_EQ(End.Message, "\"" + FileName +
                               "\" kept changing while it was read (another program is writing it); it is left as it "
                               "is. Try again once that program has finished");
    std::string Left = Size.Input;
    for (int Count = 0; Count < Appended->load(); ++Count)
      Left += Line;
    EXPECT_TRUE(Contents(FileName) == Left) << "not as the other program left it";
    EXPECT_TRUE(NoJournalIn(FFolder));
    EXPECT_EQ(MarkOf(FileName), "");
  }
}

// No journal can be made beside the file, and another program cuts it short
// just after the run read its last bytes into memory: the run gives up there
// with "Read beyond end of file", asks for no byte past the bytes it holds,
// and leaves the file as that program left it.
TEST_F(TOtherWriter, FileCutJustAfterItWasReadIntoMemoryIsLeftAsItIs)
{
  for (const TSize &Size : Sizes()) {
    SCOPED_TRACE(Size.Name);
    const std::string FileName = MakeNewFile("f.txt", Size.Input);
    const std::uint64_t Cut = Size.Input.size() / 2;
    const auto IsCut = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t Held = Size.Input.size();
    const auto ReadsPastTheBytesHeld = std::make_shared<std::atomic<int>>(0);
    FailFileCreation(EACCES);
    // A read past the old end would be one into memory beyond the bytes held
    // (the workers that convert read only before it).
    const TSeamFile Of(FileName);
    AnswerSeamCalls([=](TFileCall Call, int Handle, std::uint64_t Offset, std::size_t &) {
      if (Call == TFileCall::ReadEnd && !IsCut->exchange(true)) {
        std::filesystem::resize_file(FileName, Cut);
      } else if (Call == TFileCall::ReadAt && Of.Is(Handle) && Offset >= Held) {
        ++*ReadsPastTheBytesHeld;
        return EIO;
      }
      return 0;
    });
    const TEnd End = EndOf([&] { ConvertFile(FileName, AllOptions); });
    ResetSeamFaults();
    ResetFaults();
    ASSERT_TRUE(IsCut->load()) << "the point was never reached";
    EXPECT_EQ(ReadsPastTheBytesHeld->load(), 0);
    EXPECT_EQ(End.Kind, "EInOutError") << End;
    EXPECT_EQ(End.Message, "Read beyond end of file");
    EXPECT_TRUE(Contents(FileName) == Size.Input.substr(0, Cut));
    EXPECT_TRUE(NoJournalIn(FFolder));
  }
}

// The file is reached through a symbolic link to its folder, which another
// program points at another folder during the run: the journal is made,
// named and removed in the folder that holds the file. The other folder
// (where a file of the same name lies) gets nothing; the file ends old, new,
// or restorable from the journal beside it.
TEST_F(TOtherWriter, FolderLinkSwappedDuringARunNeverLeadsTheJournalAway)
{
  struct TPoint {
    const char *Name;
    TFileCall Call;
  };
  const TPoint Points[] = {
      {"while the file is read", TFileCall::ReadAt},   {"while the journal is made", TFileCall::JournalCopy},
      {"as the journal is named", TFileCall::Publish}, {"at the first write", TFileCall::WriteAt},
      {"just before the cut", TFileCall::BeforeCut},   {"as the journal is removed", TFileCall::RemoveOpen},
  };
  const std::string Input = "\tone\n\ntwo =41 \n";
  const std::string Expected = ConvertText(Input, AllOptions);
  const std::string Others = "another file of the same name\n";
  for (const TPoint &Point : Points) {
    SCOPED_TRACE(Point.Name);
    for (const char *Name : {"real", "other", "link", "link.new"})
      std::filesystem::remove_all(Path(Name));
    std::filesystem::create_directory(Path("real"));
    std::filesystem::create_directory(Path("other"));
    const std::string Real = MakeFile("real/f.txt", Input);
    MakeFile("other/f.txt", Others);
    ASSERT_EQ(::symlink("real", Path("link").c_str()), 0);
    const std::string FileName = Path("link/f.txt");
    const auto Swapped = std::make_shared<std::atomic<bool>>(false);
    const auto Strayed = std::make_shared<std::atomic<bool>>(false);
    const std::string Link = Path("link"), NewLink = Path("link.new"), Other = Path("other");
    // Once the link is swapped, the other folder is looked at again at each
    // later step: the journal must never be there, not even for a while.
    // The file's own reads and writes, not its journal's.
    const bool OfFile = Point.Call == TFileCall::ReadAt || Point.Call == TFileCall::WriteAt;
    const TSeamFile Of(Real);
    AnswerSeamCalls([=](TFileCall Call, int Handle, std::uint64_t, std::size_t &) {
      if (Swapped->load() && EntriesOf(Other) != std::set<std::string>{"f.txt"})
        *Strayed = true;
      if (Call == Point.Call && (!OfFile || Of.Is(Handle)) && !Swapped->load() &&
          ::symlink("other", NewLink.c_str()) == 0 && ::rename(NewLink.c_str(), Link.c_str()) == 0)
        *Swapped = true;
      return 0;
    });
    const TEnd End = EndOf([&] { ConvertFile(FileName, AllOptions); });
    ResetSeamFaults();
    if (!Swapped->load()) {
      ADD_FAILURE() << "the point was never reached";
      continue;
    }
    EXPECT_FALSE(Strayed->load()) << "the other folder got something during the run";
    EXPECT_EQ(EntriesOf(Other), std::set<std::string>{"f.txt"}) << "the other folder got something";
    EXPECT_EQ(Contents(Path("other/f.txt")), Others);
    EXPECT_EQ(EntriesOf(FolderName()), (std::set<std::string>{"link", "other", "real"}));
    const std::string JournalName = JournalNameOf(Real);
    if (End.Kind == "no error") {
      EXPECT_EQ(Contents(Real), Expected);
      EXPECT_FALSE(Exists(JournalName)) << "a journal left beside a file converted";
      EXPECT_EQ(MarkOf(Real), "");
    } else if (Exists(JournalName)) {
      EXPECT_EQ(EndOf([&] { RestoreFile(Real); }).Kind, "no error");
      EXPECT_EQ(Contents(Real), Input);
    } else {
      const std::string Left = Contents(Real);
      EXPECT_TRUE(Left == Input || Left == Expected) << End;
    }
  }
}

// Runs Action in a child process in which /etc/passwd is a copy (a mount
// namespace of its own with a bind mount), so that a faulty run as root can
// never touch the real one; a user other than root cannot touch it anyway.
// Returns what Action returns, or "cannot shield /etc/passwd".
std::string WithPasswdShielded(const std::string &Copy, const std::function<std::string()> &Action)
{
  return InChild([&] {
    if (::geteuid() == 0) {
      std::filesystem::copy_file("/etc/passwd", Copy, std::filesystem::copy_options::overwrite_existing);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(Copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot shield /etc/passwd");
    }
    return Action();
  });
}

// A mark that names what is no journal of this file: a system file, a FIFO,
// another file of the user's, another file's whole journal, a folder. A run
// and a restore refuse it, say that it is the mark that is wrong (never
// advising to move what it names), and touch neither the file, nor its
// mark, nor what the mark names.
TEST_F(TOtherWriter, ForgedMarksAreRefusedAndKept)
{
  if (!KeepsUserAttributes(FolderName()))
    GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
  const std::string Input = "mine\n\tx =41\n";
  const std::string OtherInput = "\ttheir bytes\n";
  struct TCase {
    const char *Name;
    // Makes what the mark will name and returns its name.
    std::function<std::string()> Make;
    // What the marked thing holds afterwards, "" for no file.
    std::string Bytes;
    bool System;
  };
  const TCase Cases[] = {
      {"a system file", [] { return std::string("/etc/passwd"); }, "", true},
      {"a FIFO",
       [&] {
         ::mkfifo(Path("fifo").c_str(), 0600);
         return Path("fifo");
       },
       "", false},
      {"another file of the user's", [&] { return MakeFile("diary.txt", "dear diary\n"); }, "dear diary\n", false},
      {"the whole journal of another file", [&] { return LeaveJournal(MakeFile("other.txt", OtherInput), "torn"); }, "",
       false},
      {"a folder",
       [&] {
         std::filesystem::create_directory(Path("folder"));
         return Path("folder");
       },
       "", false},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeNewFile("victim.txt", Input);
    const std::string Marked = Case.Make();
    ASSERT_TRUE(SetMark(FileName, Marked));
    const auto Run = [&] {
      return Encoded(EndOf([&] { ConvertFile(FileName, AllOptions); })) + '\x1e' +
             Encoded(EndOf([&] { RestoreFile(FileName); }));
    };
    const std::string Both = Case.System ? WithPasswdShielded(Path("passwd"), Run) : Run();
    if (Both == "cannot shield /etc/passwd") {
      std::cerr << "skipped: " << Case.Name << " (no mount namespace to keep /etc/passwd out of reach)\n";
      continue;
    }
    const std::size_t Separator = Both.find('\x1e');
    if (Separator == std::string::npos) {
      ADD_FAILURE() << Both;
      continue;
    }
    for (const TEnd &End : {Decoded(Both.substr(0, Separator)), Decoded(Both.substr(Separator + 1))}) {
      EXPECT_EQ(End.Kind, "EBadMark") << End;
      EXPECT_TRUE(End.Message.starts_with("The attribute user.ketra.journal of \"" + FileName + "\" names \"" + Marked +
                                          "\" as its journal, but that is "))
          << End.Message;
      EXPECT_TRUE(End.Message.ends_with(
          "; neither is touched. If no run of Ketra is converting the file, remove the attribute: setfattr -x "
          "user.ketra.journal '" +
          FileName + "'"))
          << End.Message;
      EXPECT_EQ(End.Message.find("Move it away"), std::string::npos);
    }
    EXPECT_EQ(Contents(FileName), Input);
    EXPECT_EQ(MarkOf(FileName), Marked);
    if (!Case.Bytes.empty()) {
      EXPECT_EQ(Contents(Marked), Case.Bytes);
    }
    if (!Case.System) {
      EXPECT_TRUE(Exists(Marked));
    }
    if (Marked.ends_with(".ketra-journal")) {
      EXPECT_EQ(JournalBytes(Marked), OtherInput);
      EXPECT_EQ(EndOf([&] { RestoreFile(Path("other.txt")); }).Kind, "no error");
      EXPECT_EQ(Contents(Path("other.txt")), OtherInput);
    }
  }
}

// The journal that a killed run left was moved away: the mark still names
// it. Every run (a check too) refuses the file, which may be torn, leaves it
// as it is and keeps the mark; once the journal is back under its name, the
// restore puts the original bytes back. Through the file's own name and
// through a hard link in another folder.
TEST_F(TOtherWriter, MarkOfAJournalThatIsGoneStopsEveryRun)
{
  if (!KeepsUserAttributes(FolderName()))
    GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
  const std::string Input = "\tone\n\ntwo =41\n";
  std::filesystem::create_directory(Path("d1"));
  std::filesystem::create_directory(Path("d2"));
  for (const bool ThroughLink : {false, true}) {
    SCOPED_TRACE(ThroughLink ? "through a hard link in another folder" : "through its own name");
    const std::string FileName = MakeNewFile("d1/f", Input);
    const std::string Other = Path("d2/g");
    std::filesystem::remove(Other);
    ASSERT_EQ(::link(FileName.c_str(), Other.c_str()), 0);
    const std::string JournalName = LeaveJournal(FileName, "\ttorn");
    ASSERT_EQ(MarkOf(FileName), JournalName);
    const std::string Torn = Contents(FileName);
    ASSERT_EQ(::rename(JournalName.c_str(), Path("moved away").c_str()), 0);
    const std::string Name = ThroughLink ? Other : FileName;
    for (const TFilePolicy &Policy :
         {TFilePolicy{}, TFilePolicy{}, TFilePolicy{.CheckOnly = true}, TFilePolicy{.Force = true}}) {
      const TEnd End = EndOf([&] { ConvertFile(Name, AllOptions, Policy); });
      EXPECT_EQ(End.Kind, "EBadMark") << End;
      EXPECT_TRUE(
          End.Message.starts_with("The journal this file names is gone: it may hold a killed run's half-written bytes"))
          << End.Message;
      EXPECT_NE(End.Message.find("\"" + JournalName + "\""), std::string::npos) << End.Message;
      EXPECT_EQ(Contents(FileName), Torn);
      EXPECT_EQ(MarkOf(FileName), JournalName);
    }
    ASSERT_EQ(::rename(Path("moved away").c_str(), JournalName.c_str()), 0);
    const TEnd Restore = EndOf([&] { RestoreFile(Name); });
    EXPECT_EQ(Restore.Kind, "no error") << Restore;
    EXPECT_EQ(Contents(FileName), Input);
    EXPECT_FALSE(Exists(JournalName));
    EXPECT_EQ(MarkOf(FileName), "");
  }
}

// A run killed through one name of the file leaves its journal; through a
// hard link in another folder, where only the mark leads to it, a check and
// a run both report the journal (a check never says "would change"), and a
// restore through that name puts the original bytes back.
TEST_F(TOtherWriter, KilledRunsJournalIsFoundThroughAHardLinkInAnotherFolder)
{
  if (!KeepsUserAttributes(FolderName()))
    GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
  const std::string Input = "\tone\n\n\ttwo x=41\n";
  std::filesystem::create_directory(Path("d1"));
  std::filesystem::create_directory(Path("d2"));
  const std::string First = MakeFile("d1/f", Input);
  const std::string Second = Path("d2/g");
  ASSERT_EQ(::link(First.c_str(), Second.c_str()), 0);
  ASSERT_EQ(ConvertKilledAtTheFirstWrite(First), KilledBySigkill);
  const std::string JournalName = JournalNameOf(First);
  ASSERT_TRUE(Exists(JournalName));
  const std::string Left = Contents(Second);
  const std::string Found = "Found the journal \"" + JournalName +
                            "\" of an interrupted run; the file is left as it is. To put its original bytes back: "
                            "ketra-cli --restore '" +
                            Second + "'";
  for (const TFilePolicy &Policy : {TFilePolicy{.CheckOnly = true}, TFilePolicy{}}) {
    SCOPED_TRACE(Policy.CheckOnly ? "check" : "run");
    const TEnd End = EndOf([&] { ConvertFile(Second, AllOptions, Policy); });
    EXPECT_EQ(End.Kind, "EJournalFound") << End;
    EXPECT_EQ(End.Message, Found);
    EXPECT_TRUE(Contents(Second) == Left);
  }
  const TProgramRun Check = RunProgram(KETRA_CLI, {"--check", Second});
  EXPECT_EQ(Check.Status, 3) << Check.Err;
  EXPECT_NE(Check.Err.find(Found), std::string::npos) << Check.Err;
  EXPECT_EQ(Check.Out, "");
  const TEnd Restore = EndOf([&] { RestoreFile(Second); });
  EXPECT_EQ(Restore.Kind, "no error") << Restore;
  EXPECT_EQ(Contents(First), Input);
  EXPECT_FALSE(Exists(JournalName));
  EXPECT_EQ(MarkOf(First), "");
}

// The room for a growing file is reserved ahead of the output; a file
// system that refuses anything beyond the output's exact length (a disk
// almost full) still lets the file convert: the exact length is asked for
// again.
TEST_F(TOtherWriter, ReservationBeyondTheExactLengthRefusedStillConverts)
{
  const TSize GrowingSizes[] = {{"small", GrowingText(std::size_t{200} << 10)},
                                {"large", GrowingText(std::size_t{6} << 20)}};
  for (const TSize &Size : GrowingSizes) {
    SCOPED_TRACE(Size.Name);
    const std::string Expected = ConvertText(Size.Input, AllOptions);
    ASSERT_GT(Expected.size(), Size.Input.size()) << "the file must grow";
    const std::string FileName = MakeNewFile("f.txt", Size.Input);
    const auto Asked = std::make_shared<std::atomic<int>>(0);
    const std::uint64_t Exact = Expected.size();
    AnswerSeamCalls([=](TFileCall Call, int, std::uint64_t Length, std::size_t &) {
      if (Call != TFileCall::Allocate)
        return 0;
      ++*Asked;
      return Length > Exact ? ENOSPC : 0;
    });
    const TEnd End = EndOf([&] { ConvertFile(FileName, AllOptions); });
    ResetSeamFaults();
    EXPECT_GT(Asked->load(), 0) << "no reservation was asked for";
    EXPECT_EQ(End.Kind, "no error") << End;
    EXPECT_TRUE(Contents(FileName) == Expected);
    EXPECT_TRUE(NoJournalIn(FFolder));
  }
}

// With --sync a file is converted only with a journal. Where none can be
// made (the folder refuses a new file, the disk is full), the file is left
// exactly as it is and the message says why; without --sync the same file
// converts, its old bytes held in memory. A file that needs no change needs
// no journal, with --sync too.
TEST_F(TOtherWriter, SyncWithoutAJournalLeavesTheFileAsItIs)
{
  struct TCause {
    const char *Name;
    std::function<void()> Arm;
  };
  const TCause Causes[] = {
      {"the folder refuses a new file", [] { FailFileCreation(EACCES); }},
      {"the journal meets a full disk",
       [] { ArmSeamFault({.Call = TFileCall::JournalCopy, .Sticky = true, .Error = ENOSPC}); }},
  };
  const auto Disarm = [] {
    ResetFaults();
    ResetSeamFaults();
  };
  for (const TSize &Size : Sizes()) {
    const std::string Expected = ConvertText(Size.Input, AllOptions);
    for (const TCause &Cause : Causes) {
      SCOPED_TRACE(std::string(Size.Name) + ", " + Cause.Name);
      const std::string FileName = MakeNewFile("f.txt", Size.Input);
      ASSERT_TRUE(MakeOld(FileName));
      const std::uint64_t Before = Inode(FileName);
      Cause.Arm();
      const TEnd End = EndOf([&] { ConvertFile(FileName, AllOptions, TFilePolicy{.Sync = true}); });
      Disarm();
      EXPECT_EQ(End.Kind, "ENoJournalForSync") << End;
      EXPECT_TRUE(End.Message.starts_with("No journal can be made beside \"" + FileName + "\" (")) << End.Message;
      EXPECT_TRUE(
          End.Message.ends_with("), and with --sync a file is converted only with one; the file is left as it is"))
          << End.Message;
      EXPECT_TRUE(Contents(FileName) == Size.Input);
      EXPECT_EQ(ModificationTime(FileName), PastTime);
      EXPECT_EQ(Inode(FileName), Before);
      EXPECT_TRUE(NoJournalIn(FFolder));

      Cause.Arm();
      const TEnd Plain = EndOf([&] { ConvertFile(FileName, AllOptions); });
      Disarm();
      EXPECT_EQ(Plain.Kind, "no error") << Plain;
      EXPECT_TRUE(Contents(FileName) == Expected);
      EXPECT_TRUE(NoJournalIn(FFolder));
    }
  }
  const std::string FileName = MakeFile("done.txt", "one\r\ntwo\r\n");
  FailFileCreation(EACCES);
  TFileOutcome Outcome = TFileOutcome::Converted;
  const TEnd End = EndOf([&] { Outcome = ConvertFile(FileName, AllOptions, TFilePolicy{.Sync = true}); });
  ResetFaults();
  EXPECT_EQ(End.Kind, "no error") << End;
  EXPECT_EQ(Outcome, TFileOutcome::Unchanged);
}

// The restore command that a message advises is one word of the shell for
// the file's name, whatever the name holds: run through sh, it passes
// exactly the file's absolute name (nothing in the name runs), and with the
// real ketra-cli it puts the original bytes back.
TEST_F(TOtherWriter, AdvisedRestoreCommandIsSafeInTheShell)
{
  const std::string Input = "\tone\n\ntwo =41\n";
  const std::string CliFolder = std::filesystem::path(KETRA_CLI).parent_path().string();
  ASSERT_EQ(std::filesystem::path(KETRA_CLI).filename(), "ketra-cli");
  const std::string Folder = FolderName();
  ASSERT_EQ(Folder.find('\''), std::string::npos);
  const std::string Names[] = {
      "$(touch PWNED)", "`touch PWNED`", "it's mine",         "say \"hi\"",
      "two  spaces ",   "new\nline",     "'; touch PWNED; '", "back\\slash $HOME",
  };
  // A ketra-cli that shows its arguments, one a line between brackets.
  const std::string ShowFolder = Path("show");
  std::filesystem::create_directory(ShowFolder);
  const std::string Show = MakeFile("show/ketra-cli", "#!/bin/sh\nprintf '%s\\n' \"$#\"\nprintf '[%s]\\n' \"$@\"\n");
  ASSERT_EQ(::chmod(Show.c_str(), 0755), 0);
  const std::string Advice = "To put its original bytes back: ";
  for (const std::string &Name : Names) {
    SCOPED_TRACE(testing::PrintToString(Name));
    const std::string FileName = MakeNewFile(Name, Input);
    const std::string JournalName = LeaveJournal(FileName, "torn");
    ASSERT_TRUE(Exists(JournalName));
    const TEnd End = EndOf([&] { ConvertFile(FileName, AllOptions); });
    EXPECT_EQ(End.Kind, "EJournalFound") << End;
    const std::size_t At = End.Message.find(Advice);
    if (At == std::string::npos) {
      ADD_FAILURE() << "no command advised: " << End;
      continue;
    }
    const std::string Command = End.Message.substr(At + Advice.size());
    EXPECT_TRUE(Command.starts_with("ketra-cli --restore ")) << Command;

    const std::string Start = "cd '" + Folder + "' || exit 9\n";
    const TProgramRun Shown = RunProgram("/bin/sh", {"-c", Start + "PATH='" + ShowFolder + "':\"$PATH\"\n" + Command});
    EXPECT_EQ(Shown.Status, 0) << Shown.Err;
    EXPECT_EQ(Shown.Out, "2\n[--restore]\n[" + FileName + "]\n");
    EXPECT_FALSE(Exists(Path("PWNED"))) << "the name ran in the shell";

    const TProgramRun Restored =
        RunProgram("/bin/sh", {"-c", Start + "PATH='" + CliFolder + "':\"$PATH\"\n" + Command});
    EXPECT_EQ(Restored.Status, 0) << Restored.Err;
    EXPECT_EQ(Contents(FileName), Input);
    EXPECT_FALSE(Exists(JournalName));
    EXPECT_FALSE(Exists(Path("PWNED"))) << "the name ran in the shell";
    std::filesystem::remove(Path("PWNED"));
    std::filesystem::remove(FileName);
  }
}

// A killed run's journal with one byte changed: the restore refuses it as
// damaged and keeps both files as they are; a run refuses it the same way,
// never as the journal of an interrupted run that the restore would take.
TEST_F(TOtherWriter, DamagedJournalIsRefusedByTheRestoreAndTheRun)
{
  for (const TSize &Size : Sizes()) {
    SCOPED_TRACE(Size.Name);
    const std::string FileName = MakeNewFile("f.txt", Size.Input);
    ASSERT_EQ(ConvertKilledAtTheFirstWrite(FileName), KilledBySigkill);
    const std::string JournalName = JournalNameOf(FileName);
    ASSERT_EQ(JournalBytes(JournalName), Size.Input);
    {
      std::fstream Journal(JournalName, std::ios::binary | std::ios::in | std::ios::out);
      const auto Middle = static_cast<std::streamoff>(Size.Input.size() / 2);
      Journal.seekg(Middle);
      const char Byte = static_cast<char>(Journal.get());
      Journal.seekp(Middle);
      Journal.put(static_cast<char>(Byte ^ 0x20));
      ASSERT_TRUE(Journal.good());
    }
    const std::string Damaged = Contents(JournalName);
    const std::string Left = Contents(FileName);
    const TEnd Restore = EndOf([&] { RestoreFile(FileName); });
    EXPECT_EQ(Restore.Kind, "EForeignJournal") << Restore;
    EXPECT_NE(Restore.Message.find("damaged"), std::string::npos) << Restore.Message;
    const TEnd Run = EndOf([&] { ConvertFile(FileName, AllOptions); });
    EXPECT_EQ(Run.Kind, "EForeignJournal") << Run;
    EXPECT_NE(Run.Message.find("damaged"), std::string::npos) << Run.Message;
    EXPECT_TRUE(Contents(FileName) == Left);
    EXPECT_TRUE(Contents(JournalName) == Damaged);
    std::filesystem::remove(JournalName);
  }
}

// Another program renames a file of the user's onto the journal's name while
// the journal exists: removing the journal leaves that file where it is,
// with its bytes.
TEST_F(TOtherWriter, FileRenamedOntoTheJournalsNameSurvives)
{
  struct TPoint {
    const char *Name;
    TFileCall Call;
  };
  const std::string Input = "\tone\n\ntwo =41\n";
  const std::string Expected = ConvertText(Input, AllOptions);
  const std::string Kept = "the user's own bytes\n";
  for (const TPoint &Point :
       {TPoint{"at the first write", TFileCall::WriteAt}, TPoint{"as the journal is removed", TFileCall::RemoveOpen}}) {
    SCOPED_TRACE(Point.Name);
    const std::string FileName = MakeNewFile("f.txt", Input);
    const std::string JournalName = JournalNameOf(FileName);
    const std::string Keep = MakeFile("keep.txt", Kept);
    const auto Renamed = std::make_shared<std::atomic<bool>>(false);
    RunAtSeamCall(
        Point.Call, 1, [=] { *Renamed = ::rename(Keep.c_str(), JournalName.c_str()) == 0; },
        Point.Call == TFileCall::WriteAt ? FileName : std::string());
    const TEnd End = EndOf([&] { ConvertFile(FileName, AllOptions); });
    ResetSeamFaults();
    if (!Renamed->load()) {
      ADD_FAILURE() << "the point was never reached";
      continue;
    }
    EXPECT_TRUE(Exists(JournalName)) << "the other program's file is gone";
    EXPECT_EQ(Contents(JournalName), Kept);
    const std::string Left = Contents(FileName);
    EXPECT_TRUE(Left == Input || Left == Expected) << End;
    std::filesystem::remove(JournalName);
  }
}

// While a run holds the file, a second run and a restore through another
// hard link of it, in the same folder or in another, meet the run's lock:
// before its journal exists and once it does. The first run then ends with
// the new bytes and nothing left.
TEST_F(TOtherWriter, SecondRunThroughAnotherHardLinkMeetsTheLock)
{
  struct TMoment {
    const char *Name;
    TFileCall Call;
  };
  const std::string Input = "\tone\n\ntwo =41\n";
  const std::string Expected = ConvertText(Input, AllOptions);
  std::filesystem::create_directory(Path("d1"));
  std::filesystem::create_directory(Path("d2"));
  for (const char *LinkName : {"d1/g", "d2/g"}) {
    for (const TMoment &Moment :
         {TMoment{"before its journal", TFileCall::ReadAt}, TMoment{"with its journal", TFileCall::WriteAt}}) {
      SCOPED_TRACE(std::string(LinkName) + ", " + Moment.Name);
      const std::string FileName = MakeNewFile("d1/f", Input);
      const std::string Link = Path(LinkName);
      std::filesystem::remove(Link);
      ASSERT_EQ(::link(FileName.c_str(), Link.c_str()), 0);
      TEnd Second{"not run", ""}, Restore{"not run", ""};
      RunAtSeamCall(
          Moment.Call, 1,
          [&] {
            Second = EndOf([&] { ConvertFile(Link, AllOptions); });
            Restore = EndOf([&] { RestoreFile(Link); });
          },
          FileName);
      const TEnd First = EndOf([&] { ConvertFile(FileName, AllOptions); });
      ResetSeamFaults();
      const std::string Busy =
          "Another run is converting \"" + Link + "\" now; the file is left to it. Try again once that run has ended";
      EXPECT_EQ(Second.Kind, "EFileBusy") << Second;
      EXPECT_EQ(Second.Message, Busy);
      EXPECT_EQ(Restore.Kind, "EFileBusy") << Restore;
      EXPECT_EQ(Restore.Message, Busy);
      EXPECT_EQ(First.Kind, "no error") << First;
      EXPECT_EQ(Contents(FileName), Expected);
      EXPECT_FALSE(Exists(JournalNameOf(FileName)));
      EXPECT_EQ(MarkOf(FileName), "");
    }
  }
}

} // namespace
