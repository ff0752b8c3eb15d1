// Every call of the file layer's seam, failed in turn: each TFileCall is met
// by some scenario (conversions of a small file, of a large one with --sync,
// of a walked file, of one rolled back, of one whose journal cannot be named,
// of a stream; a check; the line buffer's load and save; a restore; the
// settings' first and later saves), and a fault at its first, middle and last
// call in each scenario leaves the old bytes, the new bytes, or a journal
// (with its mark) from which a restore gives the old ones back; a check
// never changes the file. A call added to the seam fails the table until a
// scenario meets it (or NotMet says why none can). Runs on every platform
// (under wine too).
#include "Conversion.h"
#include "Errors.h"
#include "FaultCases.h"
#include "FileIO.h"
#include "IniFile.h"
#include "LineConversion.h"
#include "Sandbox.h"
#include "SeamFaults.h"
#include "Settings.h"
#include "SystemFile.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int CallCount = static_cast<int>(TFileCall::None);

enum class TScenario {
  SmallConversion,     // read whole, its journal written with its record
  LargeSyncConversion, // a journal copied from the file, marked, flushed
  ListedConversion,    // as a walk hands it on: its entry in a held folder
  RolledBack,          // a conversion whose first write of the file fails: the old bytes go back
  JournalNotNamed,     // a conversion whose journal cannot get its name: it is taken back
  LinesLoadAndSave,    // the line buffer's read and its rewrite by name
  CheckOnly,           // a check, which reads only
  StreamConversion,    // from a pipe to a file
  Restore,             // the journal a changed file kept, put back
  FirstSettingsSave,   // into a folder that is not there yet
  SettingsSave,        // over a settings file that is there
};

struct TScenarioName {
  TScenario Scenario;
  const char *Name;
};

constexpr TScenarioName Scenarios[] = {
    {TScenario::SmallConversion, "a small file's conversion"},
    {TScenario::LargeSyncConversion, "a large file's conversion with --sync"},
    {TScenario::ListedConversion, "a walked file's conversion"},
    {TScenario::RolledBack, "a conversion rolled back"},
    {TScenario::JournalNotNamed, "a conversion whose journal cannot be named"},
    {TScenario::LinesLoadAndSave, "the line buffer's load and save"},
    {TScenario::CheckOnly, "a check"},
    {TScenario::StreamConversion, "a stream's conversion"},
    {TScenario::Restore, "a restore"},
    {TScenario::FirstSettingsSave, "the settings' first save"},
    {TScenario::SettingsSave, "a save over the settings"},
};

// The calls that no scenario here meets, and why. Everything else must be
// met by one.
struct TNotMet {
  TFileCall Call;
  const char *Why;
};

const TNotMet NotMet[] = {
    {TFileCall::WaitInRun, "met only by two threads of one run on one file; its answer is not looked at "
                           "(JournalIdentityTest drives it)"},
#ifndef _WIN32
    {TFileCall::Unpublish, "only a journal under a temporary name is taken back (Windows, a file system "
                           "without nameless files)"},
#endif
};

const TConversionOptions Options{.UnTab = true, .UnBlank = true};

std::string SmallText()
{
  return "\tone  \n\ttwo\t\nthree\n";
}

// Large enough not to be held in memory (more than 1 MiB).
std::string UnheldText()
{
  std::string Text;
  for (int Line = 0; Text.size() < (std::size_t{3} << 19); ++Line)
    Text += "\tline " + std::to_string(Line) + "\tof text  \n";
  return Text;
}

TSettings NewSettings()
{
  TSettings Values;
  Values.TabSize = 4;
  Values.UnTab = true;
  Values.InitDir = "/new/";
  return Values;
}

const std::string OldSettings = "; kept\n[Settings]\nTabSize=9\nUnTab=0\nInitDir=/old/\n";

class TSeamTable : public TSandbox {
protected:
  void TearDown() override
  {
    ResetSeamFaults();
    FFolder.reset();
    TSandbox::TearDown();
  }

  // Makes the files of Scenario, without faults.
  void Prepare(TScenario Scenario)
  {
    ResetSeamFaults();
    FFolder.reset();
    for (const auto &Entry : std::filesystem::directory_iterator(PathOf(FolderName())))
      std::filesystem::remove_all(Entry.path());
    switch (Scenario) {
    case TScenario::SmallConversion:
    case TScenario::ListedConversion:
    case TScenario::RolledBack:
    case TScenario::JournalNotNamed:
    case TScenario::LinesLoadAndSave:
    case TScenario::CheckOnly:
      FInput = SmallText();
      break;
    case TScenario::LargeSyncConversion:
    case TScenario::Restore:
      FInput = UnheldText();
      break;
    case TScenario::StreamConversion:
      FInput = SmallText();
      MakeFile("out.txt", "");
      return;
    case TScenario::FirstSettingsSave:
      FSettingsName = Path("config/ketra/ketra.ini");
      return;
    case TScenario::SettingsSave:
      FSettingsName = MakeFile("ketra.ini", OldSettings);
      return;
    }
    FFileName = MakeFile("f.txt", FInput);
    FExpected = ConvertText(FInput, Options);
    if (Scenario == TScenario::ListedConversion) {
      Sys::TFolderHandle Handle = Sys::NoFolder;
      ASSERT_EQ(Sys::OpenFolder(FolderName(), Handle), 0);
      FFolder = std::make_shared<const THeldFolder>(Handle, FolderName());
      Sys::TStatus Status;
      ASSERT_EQ(Sys::StatusIn(Handle, "f.txt", Status), 0);
      FListed = TListedFile{FFolder, "f.txt", Status.Device, Status.Inode};
    }
    if (Scenario == TScenario::Restore) {
      // Another program appends a line once the new bytes are whole: the
      // journal is kept, with the old bytes.
      const std::string FileName = FFileName;
      RunAtSeamCall(TFileCall::LastLook, 1, [FileName] {
        std::ofstream(FilePathOf(FileName), std::ios::binary | std::ios::app) << "appended\n";
      });
      EXPECT_THROW(ConvertFile(FFileName, Options), EChangedMeanwhile);
      ResetSeamFaults();
      ASSERT_TRUE(Exists(JournalNameOf(FFileName)));
    }
  }

  // The act of Scenario, under the seam; its failure in words, or "".
  std::string Run(TScenario Scenario)
  {
    return MessageOf([&] {
      switch (Scenario) {
      case TScenario::SmallConversion:
        ConvertFile(FFileName, Options);
        break;
      case TScenario::LargeSyncConversion:
        ConvertFile(FFileName, Options, TFilePolicy{.Sync = true});
        break;
      case TScenario::ListedConversion:
        ConvertFile(FListed, FFileName, Options);
        break;
      case TScenario::RolledBack:
      case TScenario::JournalNotNamed:
        ConvertFile(FFileName, Options);
        break;
      case TScenario::CheckOnly:
        ConvertFile(FFileName, Options, TFilePolicy{.CheckOnly = true});
        break;
      case TScenario::LinesLoadAndSave: {
        TLines Lines;
        const std::string Old = LoadLines(FFileName, Lines);
        SaveLines(FFileName, Lines, Old);
        break;
      }
      case TScenario::StreamConversion:
        ConvertStreamOfInput();
        break;
      case TScenario::Restore:
        RestoreFile(FFileName);
        break;
      case TScenario::FirstSettingsSave:
      case TScenario::SettingsSave:
        WriteSettings(FSettingsName, NewSettings());
        break;
      }
    });
  }

  // What the seam saw of a run: the calls made, and whether the fault fired.
  struct TSeen {
    std::mutex Lock;
    std::array<int, CallCount> Calls{};
    bool Fired = false;
  };

  // Runs Scenario with the Count-th call of Call failing (None: no fault),
  // on top of what the scenario itself does at the seam; its failure in
  // words, or "".
  std::string RunFaulted(TScenario Scenario, TFileCall Call, int Count, TSeen &Seen)
  {
    const TSeamFile Of(FFileName);
    const auto OwnFaultMade = std::make_shared<std::atomic<bool>>(false);
    AnswerSeamCalls([&Seen, Of, OwnFaultMade, Scenario, Call, Count](TFileCall Made, int Handle, std::uint64_t,
                                                                     std::size_t &Moved) {
      {
        const std::lock_guard Guard(Seen.Lock);
        const int Number = ++Seen.Calls[static_cast<std::size_t>(Made)];
        if (Made == Call && Number == Count) {
          Seen.Fired = true;
          Moved = 0;
          return IoFault;
        }
      }
      // The scenario's own fault, once.
      const bool Own = (Scenario == TScenario::RolledBack && Made == TFileCall::WriteAt && Of.Is(Handle)) ||
                       (Scenario == TScenario::JournalNotNamed && Made == TFileCall::Publish);
      if (Own && !OwnFaultMade->exchange(true)) {
        Moved = 0;
        return IoFault;
      }
      return 0;
    });
    const std::string Message = Run(Scenario);
    ResetSeamFaults();
    return Message;
  }

  // The calls Scenario makes, counted in a run without faults.
  std::array<int, CallCount> CallsOf(TScenario Scenario)
  {
    Prepare(Scenario);
    TSeen Seen;
    const std::string Message = RunFaulted(Scenario, TFileCall::None, 0, Seen);
    if (Scenario == TScenario::RolledBack) {
      EXPECT_EQ(Message, "Stream write error");
    } else if (Scenario != TScenario::JournalNotNamed) {
      EXPECT_EQ(Message, "");
    }
    Check(Scenario, Message);
    return Seen.Calls;
  }

  // What Scenario left after a run that ended with Message: old or new bytes,
  // or a journal that keeps its mark and gives the old bytes back.
  void Check(TScenario Scenario, const std::string &Message)
  {
    switch (Scenario) {
    case TScenario::SmallConversion:
    case TScenario::LargeSyncConversion:
    case TScenario::ListedConversion:
    case TScenario::RolledBack:
    case TScenario::JournalNotNamed:
      CheckConverted(Scenario == TScenario::LargeSyncConversion, Message);
      return;
    case TScenario::LinesLoadAndSave:
      CheckSaved(Message);
      return;
    case TScenario::CheckOnly:
      EXPECT_TRUE(Contents(FFileName) == FInput) << "a check changed the file: " << Message;
      EXPECT_TRUE(NoJournalIn(PathOf(FolderName())));
      return;
    case TScenario::StreamConversion:
      if (Message.empty()) {
        EXPECT_TRUE(Contents(Path("out.txt")) == ConvertText(FInput, Options)) << "a success with other bytes";
      }
      return;
    case TScenario::Restore:
      CheckRestored(Message);
      return;
    case TScenario::FirstSettingsSave:
    case TScenario::SettingsSave:
      CheckSettings(Scenario == TScenario::FirstSettingsSave, Message);
      return;
    }
  }

private:
  static bool Exists(const std::string &FileName) { return std::filesystem::exists(FilePathOf(FileName)); }

  // The mark of FileName: "" for none; "?" where the file system keeps none.
  static std::string MarkOf(const std::string &FileName)
  {
    int Handle = Sys::NoHandle;
    if (Sys::Open(FileName, Sys::TOpenMode::Check, Handle) != 0)
      return "?";
    std::string Mark;
    const int Error = Sys::ReadMark(Handle, Mark);
    Sys::Close(Handle);
    return Error == 0 ? Mark : "?";
  }

  void ConvertStreamOfInput()
  {
    int Pipe[2];
#ifdef _WIN32
    ASSERT_EQ(::_pipe(Pipe, 65536, _O_BINARY), 0);
    ASSERT_EQ(::_write(Pipe[1], FInput.data(), static_cast<unsigned>(FInput.size())), static_cast<int>(FInput.size()));
    ::_close(Pipe[1]);
    const int Output = ::_wopen(WideOf(Path("out.txt")).c_str(), _O_WRONLY | _O_BINARY | _O_TRUNC);
#else
    ASSERT_EQ(::pipe(Pipe), 0);
    ASSERT_EQ(::write(Pipe[1], FInput.data(), FInput.size()), static_cast<ssize_t>(FInput.size()));
    ::close(Pipe[1]);
    const int Output = ::open(Path("out.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
#endif
    struct TClose {
      int Input, Output;
      ~TClose()
      {
#ifdef _WIN32
        ::_close(Input);
        ::_close(Output);
#else
        ::close(Input);
        ::close(Output);
#endif
      }
    } Close{Pipe[0], Output};
    ConvertStream(Pipe[0], Output, Options);
  }

  void CheckConverted(bool Marked, const std::string &Message)
  {
    const std::string Journal = JournalNameOf(FFileName);
    if (!Exists(Journal)) {
      const std::string Left = Contents(FFileName);
      EXPECT_TRUE(Left == FInput || Left == FExpected) << "neither old nor new bytes: " << Message;
      if (Message.empty()) {
        EXPECT_TRUE(Left == FExpected) << "a success with the old bytes";
      }
      EXPECT_TRUE(NoJournalIn(PathOf(FolderName())));
      return;
    }
    EXPECT_NE(Message, "") << "a success that left its journal";
    if (Marked) {
      const std::string Mark = MarkOf(FFileName);
      EXPECT_TRUE(Mark == Journal || Mark == "?") << "a journal left without its mark: " << Message;
    }
    EXPECT_EQ(MessageOf([&] { RestoreFile(FFileName); }), "");
    EXPECT_TRUE(Contents(FFileName) == FInput) << "the journal does not give the old bytes back: " << Message;
    EXPECT_FALSE(Exists(Journal));
  }

  // The line buffer saves what it loaded, with CR LF: the file holds its
  // old bytes or those.
  void CheckSaved(const std::string &Message)
  {
    EXPECT_FALSE(Exists(JournalNameOf(FFileName)));
    TLines Lines;
    SplitLines(FInput, Lines);
    const std::string Left = Contents(FFileName);
    EXPECT_TRUE(Left == FInput || Left == JoinLines(Lines)) << "neither old nor new bytes: " << Message;
    if (Message.empty()) {
      EXPECT_TRUE(Left == JoinLines(Lines)) << "a success with the old bytes";
    }
  }

  void CheckRestored(const std::string &Message)
  {
    const std::string Journal = JournalNameOf(FFileName);
    if (Exists(Journal)) {
      // While it is there its bytes are the truth, whatever the file holds.
      EXPECT_NE(Message, "") << "a success that left its journal";
      const std::string Mark = MarkOf(FFileName);
      EXPECT_TRUE(Mark == Journal || Mark == "?") << "a journal left without its mark: " << Message;
      EXPECT_EQ(MessageOf([&] { RestoreFile(FFileName); }), "");
    } else {
      EXPECT_EQ(Message, "") << "the journal is gone, and the restore failed";
    }
    EXPECT_TRUE(Contents(FFileName) == FInput) << "the old bytes are lost: " << Message;
  }

  void CheckSettings(bool First, const std::string &Message)
  {
    const bool There = Exists(FSettingsName);
    const std::string Left = There ? Contents(FSettingsName) : std::string();
    // What a save of NewSettings() over OldSettings (or nothing) writes.
    const std::string New = NewBytes(First);
    if (Message.empty()) {
      EXPECT_TRUE(Left == New) << "a success that did not save";
      return;
    }
    EXPECT_EQ(Message, "Unable to write to " + ShownName(FSettingsName));
    if (First) {
      EXPECT_TRUE(Left.empty() || Left == New) << "a first save left a part";
    } else {
      EXPECT_TRUE(Left == OldSettings || Left == New) << "the settings are half-written";
    }
  }

  // The bytes a save of NewSettings() leaves, made once without faults.
  std::string NewBytes(bool First)
  {
    std::string &Saved = First ? FNewFirst : FNewOver;
    if (Saved.empty()) {
      const std::string Name = First ? Path("model/first/ketra.ini") : MakeFile("model.ini", OldSettings);
      WriteSettings(Name, NewSettings());
      Saved = Contents(Name);
    }
    return Saved;
  }

protected:
  std::string FInput, FExpected, FFileName, FSettingsName;
  std::shared_ptr<const THeldFolder> FFolder;
  TListedFile FListed;
  std::string FNewFirst, FNewOver;
};

TEST_F(TSeamTable, EveryCallOfTheSeamIsMetAndEachFaultLeavesOldNewOrAJournal)
{
  std::array<bool, CallCount> Met{};
  int Faults = 0;
  for (const TScenarioName &Named : Scenarios) {
    SCOPED_TRACE(Named.Name);
    const std::array<int, CallCount> Calls = CallsOf(Named.Scenario);
    for (int Value = 0; Value < CallCount; ++Value) {
      const int Made = Calls[static_cast<std::size_t>(Value)];
      if (Made == 0)
        continue;
      Met[static_cast<std::size_t>(Value)] = true;
      const auto Call = static_cast<TFileCall>(Value);
      for (const int Count : std::set<int>{1, (Made + 1) / 2, Made}) {
        SCOPED_TRACE(std::string(SeamCallName(Call)) + " #" + std::to_string(Count) + " of " + std::to_string(Made));
        Prepare(Named.Scenario);
        TSeen Seen;
        const std::string Message = RunFaulted(Named.Scenario, Call, Count, Seen);
        ++Faults;
        // A later call of a run may depend on an earlier one's answer; one
        // that is not reached again changes nothing.
        if (!Seen.Fired)
          continue;
        Check(Named.Scenario, Message);
      }
    }
  }
  for (const TNotMet &Exempt : NotMet)
    Met[static_cast<std::size_t>(Exempt.Call)] = true;
  for (int Value = 0; Value < CallCount; ++Value) {
    EXPECT_TRUE(Met[static_cast<std::size_t>(Value)])
        << SeamCallName(static_cast<TFileCall>(Value)) << " is met by no scenario: add one that makes it";
  }
  EXPECT_GT(Faults, 0);
}

} // namespace
