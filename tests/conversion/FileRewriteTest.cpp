// The owner of a file's rewrite (TFileRewrite) on its own: the transitions
// each state allows, a wrong one refused without a change, and what an
// owner that goes out of scope in each state leaves: the old bytes or the
// new ones, and the journal only where the invariants keep it. Runs on every
// platform (the fault seam stands for a journal that cannot be made).
#include "Errors.h"
#include "FaultCases.h"
#include "FileIO.h"
#include "Sandbox.h"
#include "SeamFaults.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using TState = TRewriteState;

std::string Repeated(const std::string &Line, int Count)
{
  std::string Bytes;
  for (int Index = 0; Index < Count; ++Index)
    Bytes += Line;
  return Bytes;
}

const std::string OldBytes = Repeated("an old line\n", 400);
const std::string NewBytes = Repeated("an old line\r\n", 400);
// What is written before a rewrite is left in Writing.
const std::size_t Half = NewBytes.size() / 2;
const std::string Torn = NewBytes.substr(0, Half) + OldBytes.substr(Half);

// Where the old bytes are secured.
struct TWhere {
  const char *Name;
  bool Held;    // handed in, already read
  bool Journal; // false: no journal can be made, they go to memory
};
const TWhere Wheres[] = {
    {"journal, the bytes held", true, true},
    {"journal, the bytes read from the file", false, true},
    {"memory", true, false},
};

enum class TMove { Secure, Write, Finish, RollBack, LeaveJournal };

struct TMoveName {
  TMove Move;
  const char *Name;
};
const TMoveName Moves[] = {
    {TMove::Secure, "Secure"},
    {TMove::Write, "Write"},
    {TMove::Finish, "Finish"},
    {TMove::RollBack, "RollBack"},
    {TMove::LeaveJournal, "LeaveJournal"},
};

class TRewriteOwner : public TSandbox {
protected:
  void TearDown() override
  {
    ResetSeamFaults();
    TSandbox::TearDown();
  }

  // A fresh file of OldBytes, opened and owned for a rewrite (Where), in
  // FFile and FRewrite.
  void Begin(const TWhere &Where)
  {
    FRewrite.reset();
    FFile.reset();
    // A new file each time: no journal or mark of an earlier case on it.
    FFileName = MakeFile("file-" + std::to_string(++FFiles) + ".txt", OldBytes);
    FFile.emplace(FFileName);
    FRewrite.emplace(*FFile, FFileName, Where.Held ? std::string_view(OldBytes) : std::string_view(), false);
    FJournal = Where.Journal;
  }

  // Makes the next Secure find no journal possible: the first step of the
  // journal's copy fails.
  void NoJournalNext()
  {
    if (!FJournal)
      ArmSeamFault({.Call = TFileCall::JournalCopy, .Error = WriteFault});
  }

  void Secure()
  {
    NoJournalNext();
    ASSERT_EQ(FRewrite->Secure(), TFileRewrite::TSecured::Secured);
    ResetSeamFaults();
  }

  // Brings the owner from Untouched to State by the transitions that lead
  // there.
  void Reach(TState State)
  {
    if (State == TState::Untouched)
      return;
    Secure();
    switch (State) {
    case TState::Writing:
      FRewrite->Write(std::string_view(NewBytes).substr(0, Half), 0);
      break;
    case TState::Finished:
      FRewrite->Write(NewBytes, 0);
      FRewrite->Finish(NewBytes.size());
      break;
    case TState::RolledBack:
      FRewrite->Write(std::string_view(NewBytes).substr(0, Half), 0);
      FRewrite->RollBack();
      break;
    case TState::JournalLeft:
      FRewrite->Write(std::string_view(NewBytes).substr(0, Half), 0);
      FRewrite->LeaveJournal();
      break;
    case TState::ChangedMeanwhile:
      // Another program appends once the new bytes are written.
      FRewrite->Write(NewBytes, 0);
      std::ofstream(FilePathOf(FFileName), std::ios::binary | std::ios::app) << "x";
      FOtherLeft = Contents(FFileName);
      EXPECT_THROW(FRewrite->Finish(NewBytes.size()), EChangedMeanwhile);
      break;
    default:
      break;
    }
    ASSERT_EQ(FRewrite->State(), State);
  }

  void Make(TMove Move)
  {
    switch (Move) {
    case TMove::Secure:
      Secure();
      break;
    case TMove::Write:
      FRewrite->Write(std::string_view(NewBytes).substr(Half), Half);
      break;
    case TMove::Finish:
      FRewrite->Finish(Half);
      break;
    case TMove::RollBack:
      FRewrite->RollBack();
      break;
    case TMove::LeaveJournal:
      FRewrite->LeaveJournal();
      break;
    }
  }

  // Ends the owner and the open file; true when a run that opens the file
  // now meets its journal (EJournalFound), false when it meets none.
  bool EndAndLookForJournal()
  {
    FRewrite.reset();
    FFile.reset();
    const TConvertibleFile Again(FFileName);
    try {
      CheckNoJournal(Again, FFileName);
    } catch (const EJournalFound &) {
      return true;
    }
    return false;
  }

  // True when no journal of the file, and no temporary one, is beside it
  // (those of the cases before stay).
  bool NoJournalOfFile() const
  {
    const std::string Journal = NameOf(PathOf(JournalNameOf(FFileName)).filename());
    for (const auto &Entry : std::filesystem::directory_iterator(FFolder)) {
      if (NameOf(Entry.path().filename()).starts_with(Journal))
        return false;
    }
    return true;
  }

  // The old bytes as the journal holds them (its record follows them).
  std::string JournalBytes() const { return Contents(JournalNameOf(FFileName)).substr(0, OldBytes.size()); }

  std::string FFileName;
  std::optional<TConvertibleFile> FFile;
  std::optional<TFileRewrite> FRewrite;
  bool FJournal = true;
  int FFiles = 0;
  // The file as the other program left it (ChangedMeanwhile).
  std::string FOtherLeft;
};

// Bytes compared without printing a few KiB of them.
testing::AssertionResult Same(const std::string &Bytes, const std::string &Expected)
{
  if (Bytes == Expected)
    return testing::AssertionSuccess();
  std::size_t At = 0;
  while (At < Bytes.size() && At < Expected.size() && Bytes[At] == Expected[At])
    ++At;
  return testing::AssertionFailure() << Bytes.size() << " bytes where " << Expected.size()
                                     << " were expected, the first difference at " << At;
}

// The moves each state allows, and where they lead; every other move is a
// programming error, refused before anything changes.
TEST_F(TRewriteOwner, EachStateAllowsItsTransitionsOnly)
{
  struct TAllowed {
    TState From;
    TMove Move;
    TState To;
  };
  const TAllowed Allowed[] = {
      {TState::Untouched, TMove::Secure, TState::Secured},
      {TState::Untouched, TMove::RollBack, TState::Untouched},
      {TState::Secured, TMove::Write, TState::Writing},
      {TState::Secured, TMove::Finish, TState::Finished},
      {TState::Secured, TMove::RollBack, TState::Untouched},
      {TState::Secured, TMove::LeaveJournal, TState::JournalLeft},
      {TState::Writing, TMove::Write, TState::Writing},
      {TState::Writing, TMove::Finish, TState::Finished},
      {TState::Writing, TMove::RollBack, TState::RolledBack},
      {TState::Writing, TMove::LeaveJournal, TState::JournalLeft},
  };
  const TState States[] = {TState::Untouched,  TState::Secured,          TState::Writing,    TState::Finished,
                           TState::RolledBack, TState::ChangedMeanwhile, TState::JournalLeft};
  for (const TWhere &Where : Wheres) {
    for (const TState From : States) {
      if (From == TState::JournalLeft && !Where.Journal)
        continue; // no journal to leave
      for (const TMoveName &Move : Moves) {
        SCOPED_TRACE(std::string(Where.Name) + ": " + RewriteStateName(From) + ", " + Move.Name);
        Begin(Where);
        Reach(From);
        std::optional<TState> To;
        for (const TAllowed &Row : Allowed) {
          if (Row.From == From && Row.Move == Move.Move)
            To = Row.To;
        }
        // Leaving a journal needs one.
        if (Move.Move == TMove::LeaveJournal && !Where.Journal)
          To.reset();
        if (To) {
          EXPECT_NO_THROW(Make(Move.Move));
          EXPECT_EQ(RewriteStateName(FRewrite->State()), std::string(RewriteStateName(*To)));
          continue;
        }
        const std::string Before = Contents(FFileName);
        EXPECT_THROW(Make(Move.Move), std::logic_error);
        EXPECT_EQ(RewriteStateName(FRewrite->State()), std::string(RewriteStateName(From)));
        EXPECT_TRUE(Same(Contents(FFileName), Before));
      }
    }
  }
}

// An owner that goes out of scope in each state: a rewrite that began and
// did not finish is rolled back, and the journal stays only where its bytes
// are the only copy of the old ones (left, or kept after another program's
// change).
TEST_F(TRewriteOwner, GoingOutOfScopeLeavesOldOrNewBytesAndTheJournalAsTheStateSays)
{
  struct TCase {
    TState State;
    std::string File;  // the file's bytes once the owner is gone
    bool JournalStays; // with a journal: a later run meets it
  };
  const TCase Cases[] = {
      {TState::Untouched, OldBytes, false}, {TState::Secured, OldBytes, false},    {TState::Writing, OldBytes, false},
      {TState::Finished, NewBytes, false},  {TState::RolledBack, OldBytes, false}, {TState::JournalLeft, Torn, true},
      {TState::ChangedMeanwhile, "", true}, // as the other program left it
  };
  for (const TWhere &Where : Wheres) {
    for (const TCase &Case : Cases) {
      SCOPED_TRACE(std::string(Where.Name) + ": " + RewriteStateName(Case.State));
      if (Case.State == TState::JournalLeft && !Where.Journal)
        continue; // no journal to leave
      Begin(Where);
      Reach(Case.State);
      // Without a journal another program's change is undone: the old
      // bytes, in memory only, go back.
      const bool Journal = Case.JournalStays && Where.Journal;
      std::string Expected = Case.File;
      if (Case.State == TState::ChangedMeanwhile)
        Expected = Journal ? FOtherLeft : OldBytes;
      EXPECT_EQ(EndAndLookForJournal(), Journal);
      EXPECT_TRUE(Same(Contents(FFileName), Expected));
      if (Journal) {
        EXPECT_TRUE(Same(JournalBytes(), OldBytes));
      } else {
        EXPECT_TRUE(NoJournalOfFile());
      }
    }
  }
}

// A transition that fails has settled the rewrite before it throws: the
// state says where, and the file and the journal are as that state says.
TEST_F(TRewriteOwner, AFailedTransitionSettlesTheRewrite)
{
  struct TCase {
    const char *Name;
    bool NeedsJournal;
    std::function<void(TFileRewrite &)> Fail; // from Writing
    TState State;
    std::string File; // the file's bytes once the owner is gone
    bool JournalStays;
  };
  // File: only the calls on the file's own handles (not its journal's).
  const auto FailWith = [](TFileCall Call, bool Sticky, const char *File = nullptr) {
    ArmSeamFault({.Call = Call, .Sticky = Sticky, .Error = WriteFault, .File = File});
  };
  const TCase Cases[] = {
      {"a write fails", false,
       [&](TFileRewrite &Rewrite) {
         FailWith(TFileCall::WriteAt, false, FFileName.c_str());
         EXPECT_THROW(Rewrite.Write(std::string_view(NewBytes).substr(Half), Half), EWriteError);
       },
       TState::RolledBack, OldBytes, false},
      {"the cut fails", false,
       [&](TFileRewrite &Rewrite) {
         FailWith(TFileCall::SetLength, false, FFileName.c_str());
         EXPECT_THROW(Rewrite.Finish(Half), EWriteError);
       },
       TState::RolledBack, OldBytes, false},
      {"a write fails, and so does the copy back from the journal", true,
       [](TFileRewrite &Rewrite) {
         AnswerSeamCalls([](TFileCall Call, int, std::uint64_t, std::size_t &Count) {
           if (Call != TFileCall::WriteAt && Call != TFileCall::JournalCopy)
             return 0;
           Count = 0; // not a byte goes through
           return WriteFault;
         });
         EXPECT_THROW(Rewrite.Write(std::string_view(NewBytes).substr(Half), Half), ERestoreFailed);
       },
       TState::JournalLeft, Torn, true},
      {"rolled back, the journal cannot be removed", true,
       [&](TFileRewrite &Rewrite) {
         FailWith(TFileCall::RemoveOpen, true);
         EXPECT_NO_THROW(Rewrite.RollBack());
       },
       TState::JournalLeft, OldBytes, true},
      {"finished, the journal cannot be removed", true,
       [&](TFileRewrite &Rewrite) {
         Rewrite.Write(std::string_view(NewBytes).substr(Half), Half);
         FailWith(TFileCall::RemoveOpen, true);
         EXPECT_THROW(Rewrite.Finish(NewBytes.size()), Exception);
       },
       TState::JournalLeft, NewBytes, true},
  };
  for (const TWhere &Where : Wheres) {
    for (const TCase &Case : Cases) {
      SCOPED_TRACE(std::string(Where.Name) + ": " + Case.Name);
      if (Case.NeedsJournal && !Where.Journal)
        continue;
      Begin(Where);
      Reach(TState::Writing);
      Case.Fail(*FRewrite);
      EXPECT_EQ(RewriteStateName(FRewrite->State()), std::string(RewriteStateName(Case.State)));
      ResetSeamFaults();
      EXPECT_EQ(EndAndLookForJournal(), Case.JournalStays);
      EXPECT_TRUE(Same(Contents(FFileName), Case.File));
      if (Case.JournalStays) {
        EXPECT_TRUE(Same(JournalBytes(), OldBytes));
      }
    }
  }
}

} // namespace
