/*
 * Holds the window's logic apart from the toolkit: it keeps the run list with one state per entry,
 * turns both into lines of text and tells the view what to show. Folder walks, conversions and
 * restores go to a worker thread, and their news comes back as tasks posted through the view. A
 * run passes from ProcessFiles through StartFiles, FileBegun, FileDone and WorkEnded to EndRun,
 * and a failed file may send it back to StartFiles for the rest of the list. FStop is the shared
 * request to stop, which the walk reads between two finds.
 */
#include "WindowCore.h"

#include "Errors.h"
#include "FileIO.h"
#include "FolderList.h"
#include "GroupedNumber.h"
#include "PathNames.h"
#include "Settings.h"
#include "Stores.h"
#include "Walk.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <utility>

#ifdef _WIN32
#include "WideNames.h"
#endif

namespace {

// Name's full name, against the current folder when it is relative, without
// "." and ".." parts.
std::string FullName(const std::string &Name)
{
#ifdef _WIN32
  return FullPathName(Name);
#else
  // The name must not be empty here, since its first character is read; OpenFiles skips empty
  // names before it calls.
  if (Name.front() == '/')
    return std::filesystem::path(Name).lexically_normal().string();
  // The parts are resolved as text, without a look at the disk: "/a/b/../c" becomes "/a/c" even
  // where b is a link or does not exist.
  return (std::filesystem::current_path() / Name).lexically_normal().string();
#endif
}

// True when Error is a file's refusal as not text.
bool IsNotText(const std::exception_ptr &Error)
{
  // The type behind an exception_ptr shows only when it is thrown again. Error must hold an
  // exception, as rethrowing a null one is undefined.
  try {
    std::rethrow_exception(Error);
  } catch (const ENotText &) {
    return true;
  } catch (...) {
    return false;
  }
}

// The message of Error.
std::string MessageOf(const std::exception_ptr &Error)
{
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception &Failure) {
    return Failure.what();
  } catch (...) {
    // Something other than a std::exception has no message; StateText and RestingState then show
    // their words without a colon.
    return {};
  }
}

// Length must not be 0; InWorkState asks only when it is above 0. The division rounds down, so 150
// of 400 gives "37 %", and a Done beyond Length stays at 100.
std::string Percent(std::uint64_t Done, std::uint64_t Length)
{
  return std::to_string(std::min<std::uint64_t>(100, Done * 100 / Length)) + " %";
}

} // namespace

// Makes Name fit for one line of a list: it is read one UTF-8 sequence at a time, valid ones are
// copied, and line breaks and broken bytes become replacement characters. The result is for the
// eye and cannot serve to open the file, since different names may give the same text.
std::string DisplayName(const std::string &Name)
{
  // U+FFFD, the replacement character, in UTF-8.
  static constexpr char Replacement[] = "\xEF\xBF\xBD";
  std::string Line;
  Line.reserve(Name.size());
  const auto *Bytes = reinterpret_cast<const unsigned char *>(Name.data());
  const std::size_t Size = Name.size();
  std::size_t Index = 0;
  while (Index < Size) {
    const unsigned char Lead = Bytes[Index];
    if (Lead < 0x80) {
      if (Lead == '\n' || Lead == '\r')
        Line += Replacement;
      else
        Line += static_cast<char>(Lead);
      ++Index;
      continue;
    }
    // The length of the sequence Lead begins, and the least code point it
    // may stand for (a longer form is no UTF-8).
    std::size_t Length = 0;
    // A lead byte that matches none of the ranges below (0x80 to 0xC1, 0xF5 to 0xFF) leaves Length
    // at 0, which makes it invalid on its own.
    char32_t Point = 0;
    char32_t Least = 0;
    if (Lead >= 0xC2 && Lead <= 0xDF) {
      Length = 2, Point = Lead & 0x1F, Least = 0x80;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
      Length = 3, Point = Lead & 0x0F, Least = 0x800;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
      Length = 4, Point = Lead & 0x07, Least = 0x10000;
    }
    // Taken counts the lead byte too and stops at the first byte that does not continue the
    // sequence, so that byte is read afresh. In E2 82 41 it stops at 2: those two bytes become one
    // replacement character and the 41 stays an "A".
    std::size_t Taken = 1;
    while (Length != 0 && Taken < Length && Index + Taken < Size && (Bytes[Index + Taken] & 0xC0) == 0x80) {
      Point = (Point << 6) | (Bytes[Index + Taken] & 0x3F);
      ++Taken;
    }
    // A sequence with all its bytes can still be invalid: E0 80 80 gives 0, below the least 0x800;
    // ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, above the last code point.
    const bool Valid =
        Length != 0 && Taken == Length && Point >= Least && Point <= 0x10FFFF && (Point < 0xD800 || Point > 0xDFFF);
    // U+2028 and U+2029 are valid but separate lines and paragraphs, so they are replaced like LF
    // and CR, and the index still moves on by their whole length.
    if (!Valid || Point == 0x2028 || Point == 0x2029)
      Line += Replacement;
    else
      Line.append(Name, Index, Length);
    // An invalid sequence is replaced up to where it went wrong.
    Index += Valid ? Length : std::max<std::size_t>(1, Taken);
  }
  return Line;
}

// The thread must be joined before FThread is destroyed; destroying a joinable std::thread ends
// the program.
TWorkerThread::~TWorkerThread()
{
  Quit();
}

// Queues Task for the one worker thread, which the first call starts; tasks run one after the
// other in the order given. After Quit a task is dropped without a word. When the thread cannot be
// started, the exception reaches the caller and the queue is as it was.
void TWorkerThread::Run(std::function<void()> Task)
{
  const std::lock_guard Guard(FLock);
  if (FQuit)
    return;
  FTasks.push_back(std::move(Task));
  if (!FThread.joinable()) {
    try {
      FThread = std::thread([this] { Loop(); });
    } catch (...) {
      // The lock is still held, so the last task is the one just added. Left in the queue, it
      // would run after a later successful start although its caller was told it failed.
      FTasks.pop_back();
      throw;
    }
  }
  FWake.notify_one();
}

// Drops the waiting tasks, lets the one at work finish and waits for the thread to end. It must
// not be called from a task, as a thread cannot join itself. A second call finds nothing left to
// join.
void TWorkerThread::Quit() noexcept
{
  {
    // The lock is given back before the join: Loop needs it to see FQuit, and holding it would
    // leave both threads waiting for each other.
    const std::lock_guard Guard(FLock);
    FQuit = true;
    FTasks.clear();
  }
  FWake.notify_one();
  if (FThread.joinable())
    FThread.join();
}

// An exception that leaves a task would leave the thread's function and end the program, so a task
// has to catch what it wants reported.
void TWorkerThread::Loop()
{
  for (;;) {
    // Declared inside the loop, so that a finished task and everything it captured are destroyed
    // before the next wait.
    std::function<void()> Task;
    {
      std::unique_lock Guard(FLock);
      FWake.wait(Guard, [this] { return FQuit || !FTasks.empty(); });
      if (FQuit)
        return;
      Task = std::move(FTasks.front());
      FTasks.pop_front();
    }
    // Runs without the lock, so that Run and Quit can be called meanwhile.
    Task();
  }
}

// FAlive points back to this core; posted tasks keep weak references to it and find it expired
// once the core is destroyed.
TWindowCore::TWindowCore(TWindowView &View, std::string SettingsFileName)
    : FView(View), FSettingsFileName(std::move(SettingsFileName)), FAlive(std::make_shared<TWindowCore *>(this))
{
}

// The engine's run, the outcomes it reports posted to the core.
struct TWindowCore::TFileRun final : TRunReport {
  // First is the list index of the engine's item 0: with First 3, item 2 is entry 5 of the run
  // list.
  TFileRun(TWindowCore &Core, std::size_t First, TRunInput Input, TRunSettings Settings)
      : Core(Core), First(First), Run(std::move(Input), std::move(Settings), *this)
  {
  }
  // The values are copied into News, because the posted task runs later, when Outcome may have
  // changed or gone.
  void Outcome(TRunOutcome &Outcome) override
  {
    TFileNews News;
    News.Index = First + static_cast<std::size_t>(Outcome.Number);
    News.Result = Outcome.Result;
    News.Form = Outcome.Form;
    News.Error = Outcome.Error;
    Core.PostToCore([News](TWindowCore &Core) { Core.FileDone(News); });
  }
  // Core and First are declared before Run so that they are set when Run is built with a reference
  // to this report.
  TWindowCore &Core;
  const std::size_t First;
  TRun Run;
};

// The requests to stop come before Quit, so that its join waits for the work at hand and not for
// the rest of a walk or a run. After the join no worker task can use the members that are
// destroyed next.
TWindowCore::~TWindowCore()
{
  // The files in work are finished whole (or left untouched); what the
  // worker then posts finds the core gone.
  FStop = true;
  if (FFileRun)
    FFileRun->Run.Halt();
  FWorker.Quit();
}

void TWindowCore::FormCreate()
{
  // No tab size in use is 0, so the SetTabSize below counts as a change and reaches the view. The
  // 8 is also the default that LoadSettings passes on when it reads the settings.
  FTabSize = 0;
  SetTabSize(8);
  FFileList.clear();
  FRunEntries.clear();
  FStates.clear();
  LoadSettings();
  FView.ShowPage(FFirstTime ? TPage::Explan : TPage::Work);
}

// The field is set before the view is told: when the view answers by calling the setter with the
// same value, that call returns at once. The setters of the three switches work alike.
void TWindowCore::SetTabSize(std::int32_t Value)
{
  if (Value == FTabSize)
    return;
  FTabSize = Value;
  FView.ShowTabSize(Value);
}

void TWindowCore::SetUnTab(bool Value)
{
  if (Value == FUnTab)
    return;
  FUnTab = Value;
  FView.ShowUnTab(Value);
}

void TWindowCore::SetUnWeb(bool Value)
{
  if (Value == FUnWeb)
    return;
  FUnWeb = Value;
  FView.ShowUnWeb(Value);
}

void TWindowCore::SetUnBlank(bool Value)
{
  if (Value == FUnBlank)
    return;
  FUnBlank = Value;
  FView.ShowUnBlank(Value);
}

void TWindowCore::SpinButtonTabSizeUpClick()
{
  if (FTabSize < 32)
    SetTabSize(FTabSize + 1);
}

void TWindowCore::SpinButtonTabSizeDownClick()
{
  // 1 is the least size, as ConvertText refuses UnTab with a smaller one.
  if (FTabSize > 1)
    SetTabSize(FTabSize - 1);
}

// A cancelled dialog leaves the run list and the remembered filter as they were.
void TWindowCore::SelectInputFiles()
{
  if (FRunning || FWalking)
    return;
  // 0 (never a selection yet) and any number outside the list show the
  // first entry.
  const std::int32_t Filter = FFilterIndex >= 1 && FFilterIndex <= 3 ? FFilterIndex : 1;
  const std::optional<TOpenDialogResult> Result = FView.RunOpenDialog({FInitDir, Filter, FDialogFileName});
  if (!Result)
    return;
  FFilterIndex = Result->FilterIndex;
  ReplaceRunList(Result->FileNames, std::vector<TRunEntry>(Result->FileNames.size()));
}

// Without a folder among the names the run list is replaced at once. With one, the worker gathers
// the files and WalkDone replaces the list later; until then the old list is kept, so that a
// stopped or failed walk can show it again.
void TWindowCore::OpenFiles(const std::vector<std::string> &FileNames)
{
  if (FRunning || FWalking)
    return;
  // Full names here, against this thread's idea of the current folder; a
  // name that is a folder is walked on the worker.
  std::vector<std::pair<std::string, bool>> Named;
  bool AnyFolder = false;
  for (const std::string &Name : FileNames) {
    if (Name.empty())
      continue;
    const std::string Full = FullName(Name);
    const bool Folder = IsFolderName(Full);
    AnyFolder = AnyFolder || Folder;
    Named.emplace_back(Full, Folder);
  }
  if (!AnyFolder) {
    std::vector<std::string> Names;
    for (auto &[Full, Folder] : Named)
      Names.push_back(std::move(Full));
    // No usable name at all also comes this way and leaves an empty run list.
    ReplaceRunList(Names, std::vector<TRunEntry>(Names.size()));
    FView.ShowPage(TPage::Work);
    return;
  }

  FStop = false;
  FWalkFound = 0;
  // Set before StatusLine is asked, which chooses the walk's words by it.
  FWalking = true;
  FView.ShowPage(TPage::Work);
  FView.ShowFileList({StatusLine()});
  try {
    FView.ShowRunning(true);
  } catch (...) {
    // The view did not get going, so the walk is called off; otherwise OpenFiles, SelectInputFiles
    // and ProcessFiles would refuse every later call.
    FWalking = false;
    FView.ShowFileList(AllLines());
    throw;
  }
  try {
    // The task owns its names and fills a Result of its own. It does not touch the run list, which
    // WalkDone replaces once the result has been posted.
    RunOnWorker([this, Named = std::move(Named)] {
      TWalkResult Result;
      const auto Walk = [&] {
        for (const auto &[Full, Folder] : Named) {
          if (FStop)
            break;
          if (!Folder) {
            // Names and Entries grow in step, one entry for each name, because StartFiles pairs
            // them by index.
            Result.Names.push_back(Full);
            Result.Entries.emplace_back();
            ++FWalkFound;
            continue;
          }
          if (Result.Names.empty() && !Result.FirstFolder)
            Result.FirstFolder = WithEndSeparator(Full);
          // The walk is built inside the try block but used after it, so it needs a place that can
          // stay empty until then.
          std::optional<TFolderWalk> FolderWalk;
          try {
            FolderWalk.emplace(Full, TWalkRules{});
          } catch (const Exception &) {
            // A folder that cannot be read, or a version-control store.
            Result.Names.push_back(WithoutEndSeparator(Full));
            // The failure becomes an entry of the list, and the walk goes on with the next name.
            // RestingState shows it before a run, and StartFiles hands it to the engine as a
            // failed item.
            Result.Entries.push_back(TRunEntry{false, std::current_exception(), {}});
            continue;
          }
          TFound Found;
          while (!FStop && FolderWalk->Next(Found)) {
            // Finds of other kinds are passed over without an entry.
            if (Found.Kind == TFound::TKind::File) {
              Result.Names.push_back(std::move(Found.Name));
              Result.Entries.push_back(TRunEntry{true, nullptr, std::move(Found.Listed), Found.GitText});
              ++FWalkFound;
            } else if (Found.Kind == TFound::TKind::Failed) {
              Result.Names.push_back(std::move(Found.Name));
              Result.Entries.push_back(TRunEntry{false, Found.Error, {}});
            }
          }
        }
      };
      try {
        if (FWalkHook)
          FWalkHook(Walk);
        else
          Walk();
      } catch (...) {
        // Carried to WalkDone in the result, since an exception that left the worker's task would
        // end the program.
        Result.Error = std::current_exception();
      }
      Result.Stopped = FStop;
      PostToCore([Result = std::move(Result)](TWindowCore &Core) mutable { Core.WalkDone(std::move(Result)); });
    });
  } catch (...) {
    // The task was not queued, so no WalkDone will come to end the walk; its state is undone here.
    FWalking = false;
    FView.ShowRunning(false);
    FView.ShowFileList(AllLines());
    throw;
  }
}

// Takes over the result of a walk. A stop outweighs an error: the files found are dropped and no
// failure is shown.
void TWindowCore::WalkDone(TWalkResult Result)
{
  FWalking = false;
  // Escape before the files found were shown ends the walk as well.
  Result.Stopped = Result.Stopped || FStop;
  FView.ShowRunning(false);
  if (Result.Error || Result.Stopped) {
    // The run list as it was.
    FView.ShowFileList(AllLines());
    if (Result.Error && !Result.Stopped)
      FView.ShowFailure(Result.Error, {});
  } else {
    ReplaceRunList(Result.Names, std::move(Result.Entries));
    // This has to follow ReplaceRunList, which sets both fields from the first file. When a folder
    // was named first, the next dialog opens in that folder and not in the subfolder where its
    // first file happened to lie.
    if (Result.FirstFolder) {
      FInitDir = *Result.FirstFolder;
      FDialogFileName.clear();
    }
  }
  CloseIfAsked();
}

// The names, entries and states share one index, so all three are brought to the same size here.
// An empty list keeps the dialog's last folder and name.
void TWindowCore::ReplaceRunList(const std::vector<std::string> &FileNames, std::vector<TRunEntry> Entries)
{
  if (!FileNames.empty()) {
    FInitDir = FolderPartOf(FileNames.front());
    FDialogFileName = FileNames.front();
  }
  FFileList = FileNames;
  FRunEntries = std::move(Entries);
  FRunEntries.resize(FFileList.size());
  FStates.assign(FFileList.size(), TFileState::Waiting);
  FMessages.clear();
  FLastLine = false;
  FFailureShown.reset();
  FView.ShowFileList(AllLines());
}

// What a waiting entry shows: nothing for a file, so that its name stands alone, and the reason
// for a folder the walk could not enter.
std::string TWindowCore::RestingState(std::size_t Index) const
{
  if (Index >= FRunEntries.size() || !FRunEntries[Index].Unreadable)
    return {};
  const std::string Message = MessageOf(FRunEntries[Index].Unreadable);
  try {
    std::rethrow_exception(FRunEntries[Index].Unreadable);
  } catch (const EVersionControlStore &) {
    return "left out: " + Message;
  } catch (...) {
  }
  return Message.empty() ? "folder, cannot be read" : "folder, cannot be read: " + DisplayName(Message);
}

// With FInWork 2 in a list of 12, FDone 150 and FLength 400 while converting, the text begins "in
// work (3 of 12), 37 % done".
std::string TWindowCore::InWorkState() const
{
  std::string State = "in work";
  if (FFileList.size() >= 2)
    State += " (" + GroupedNumber(FInWork + 1) + " of " + GroupedNumber(FFileList.size()) + ")";
  if (FRestoring)
    return "putting the original bytes back";
  // FileBegun sets the length to 0, which reads as "reading" until a tick brings the size; it also
  // keeps Percent from dividing by 0.
  const std::uint64_t Length = FLength;
  if (Length > 0 && FPhase == TProgressPhase::Securing)
    State += ", securing the original bytes, " + Percent(FDone, Length);
  else if (Length > 0)
    State += ", " + Percent(FDone, Length) + " done";
  else
    State += ", reading";
  // The line of the file in work is the one in view: it tells how to stop.
  if (!FStop)
    State += " \u2014 Esc stops once it is whole";
  else if (FCloseAfterRun)
    State += ", stopping once it is whole, then closing";
  else
    State += ", stopping once it is whole";
  return State;
}

std::string TWindowCore::StateText(std::size_t Index) const
{
  const auto Message = [this, Index](const char *Words) {
    const auto Found = FMessages.find(Index);
    return Found == FMessages.end() || Found->second.empty() ? std::string(Words)
                                                             : std::string(Words) + ": " + Found->second;
  };
  switch (Index < FStates.size() ? FStates[Index] : TFileState::Waiting) {
  case TFileState::Waiting:
    return RestingState(Index);
  case TFileState::InWork:
    return InWorkState();
  case TFileState::Converted:
    return "converted";
  case TFileState::ConvertedInForm:
    // The entry must exist, as at() throws without it; FileDone stores the form's name before it
    // sets this state.
    return "converted (" + FMessages.at(Index) + ")";
  case TFileState::Unchanged:
    return "already converted, unchanged";
  case TFileState::NotTextSkipped:
    return "not text, skipped";
  case TFileState::NotTextByAttributes:
    return "not text, skipped (.gitattributes)";
  case TFileState::KeptLf:
    return "kept as LF by .gitattributes";
  case TFileState::NotText:
    return "not text, untouched";
  case TFileState::Stopped:
    return "stopped, untouched";
  case TFileState::Failed:
    return Message("failed");
  case TFileState::FailedSkipped:
    return Message("failed, skipped");
  case TFileState::NotReached:
    return "not reached";
  case TFileState::Restored:
    return "its original bytes are back, journal removed";
  case TFileState::JournalLeft:
    return "journal found, both files left as they are";
  }
  return {};
}

std::string TWindowCore::FileLine(std::size_t Index) const
{
  const std::string State = StateText(Index);
  return State.empty() ? DisplayName(FFileList[Index]) : DisplayName(FFileList[Index]) + " \u2014 " + State;
}

std::string TWindowCore::StatusLine() const
{
  if (FWalking)
    return "Reading the folder: " + GroupedNumber(FWalkFound) + (FWalkFound == 1 ? " file" : " files") +
           " found \u2014 " + (FStop ? "ending the walk" : "Esc ends the walk");
  // Without a count: the line of the file in work has it, and this one
  // changes only when the user stops the run (a line more to rewrite at
  // every tick costs a large list dearly).
  if (!FStop)
    return "The run goes on \u2014 Esc stops it once the file in work is whole";
  return FCloseAfterRun ? "Stopping once the file in work is whole, then closing"
                        : "Stopping once the file in work is whole";
}

// One file converted, one converted as UTF-16, one unchanged and one failed give "4 files: 2
// converted, 1 already converted, 1 failed", followed by the hint for F8.
std::string TWindowCore::SummaryLine() const
{
  std::map<TFileState, std::size_t> Counts;
  for (const TFileState State : FStates)
    ++Counts[State];
  const auto Count = [&Counts](std::initializer_list<TFileState> States) {
    std::size_t Sum = 0;
    for (const TFileState State : States)
      Sum += Counts[State];
    return Sum;
  };
  // A run the user stopped says so, where the stop left files as they were.
  const bool StoppedByUser = FStop && (Counts[TFileState::NotReached] != 0 || Counts[TFileState::Stopped] != 0);
  std::string Line = GroupedNumber(FStates.size()) + (FStates.size() == 1 ? " file" : " files") +
                     (StoppedByUser ? ", stopped: " : ": ") +
                     GroupedNumber(Count({TFileState::Converted, TFileState::ConvertedInForm})) + " converted, " +
                     GroupedNumber(Count({TFileState::Unchanged})) + " already converted";
  // Beyond those two, what happened to some file only.
  const std::pair<TFileState, const char *> Others[] = {
      {TFileState::NotTextSkipped, "not text, skipped"},
      {TFileState::NotTextByAttributes, "not text, skipped (.gitattributes)"},
      {TFileState::KeptLf, "kept as LF by .gitattributes"},
      {TFileState::Restored, "put back from their journals"},
      {TFileState::JournalLeft, "left with their journals"},
      {TFileState::NotText, "not text, untouched"},
      {TFileState::Stopped, "stopped, untouched"},
  };
  for (const auto &[State, Words] : Others)
    if (Counts[State] != 0)
      Line += ", " + GroupedNumber(Counts[State]) + " " + Words;
  // "0 failed" stands only where no file failed at all.
  if (Counts[TFileState::Failed] != 0 || Counts[TFileState::FailedSkipped] == 0)
    Line += ", " + GroupedNumber(Counts[TFileState::Failed]) + " failed";
  if (Counts[TFileState::FailedSkipped] != 0)
    Line += ", " + GroupedNumber(Counts[TFileState::FailedSkipped]) + " failed, skipped";
  if (Counts[TFileState::NotReached] != 0)
    Line += ", " + GroupedNumber(Counts[TFileState::NotReached]) + " not reached";
  // Counted by IsFailure and not from the words above, so that the hint matches the entries
  // GoToFailure stops at, untouched non-text files and journals left included.
  std::size_t Failures = 0;
  for (std::size_t Index = 0; Index < FStates.size(); ++Index)
    Failures += IsFailure(Index) ? 1 : 0;
  if (Failures > 1)
    Line += " \u2014 F8: next failure, Shift+F8: previous";
  else if (Failures == 1)
    Line += " \u2014 F8: the failure";
  return Line;
}

// The line after the files, at index FFileList.size(), is the status during a run and the summary
// after one. ShowChangedLines and EndRun address it by that index.
std::vector<std::string> TWindowCore::AllLines() const
{
  std::vector<std::string> Lines;
  Lines.reserve(FFileList.size() + 1);
  for (std::size_t Index = 0; Index < FFileList.size(); ++Index)
    Lines.push_back(FileLine(Index));
  if (FRunning)
    Lines.push_back(StatusLine());
  else if (FLastLine)
    Lines.push_back(SummaryLine());
  return Lines;
}

// These are the entries F8 visits. A file skipped as not text is an expected outcome and does not
// count.
bool TWindowCore::IsFailure(std::size_t Index) const
{
  const TFileState State = FStates[Index];
  return State == TFileState::Failed || State == TFileState::FailedSkipped || State == TFileState::NotText ||
         State == TFileState::JournalLeft;
}

void TWindowCore::SetState(std::size_t Index, TFileState State)
{
  FStates[Index] = State;
  // The lines wait for the next tick: thousands of small files would
  // otherwise spend more time in the list than in their conversion.
  if (!FDirty) {
    FDirty = true;
    // One range covers all changes: after entries 9 and 3 it runs from 3 to 9, and the unchanged
    // lines between are written again with them.
    FDirtyFirst = FDirtyLast = Index;
  } else {
    FDirtyFirst = std::min(FDirtyFirst, Index);
    FDirtyLast = std::max(FDirtyLast, Index);
  }
}

void TWindowCore::ShowChangedLines()
{
  if (FDirty) {
    FDirty = false;
    std::vector<std::string> Lines;
    Lines.reserve(FDirtyLast - FDirtyFirst + 1);
    for (std::size_t Index = FDirtyFirst; Index <= FDirtyLast; ++Index)
      Lines.push_back(FileLine(Index));
    FView.ShowFileLines(FDirtyFirst, Lines);
  }
  if (std::string Status = StatusLine(); Status != FStatusShown) {
    FView.ShowFileLines(FFileList.size(), {Status});
    FStatusShown = std::move(Status);
  }
}

template <class TTask> void TWindowCore::PostToCore(TTask Task)
{
  // The task gets the core as its argument, through a weak reference resolved when it runs. If the
  // core has been destroyed by then, the lock fails and the news is dropped.
  const std::weak_ptr<TWindowCore *> Alive = FAlive;
  try {
    FView.Post([Alive, Task = std::move(Task)]() mutable {
      if (const std::shared_ptr<TWindowCore *> Core = Alive.lock())
        Task(**Core);
    });
  } catch (...) {
    // Not even the news could be posted (no memory): the run stays
    // "in work" until the window goes; its file is whole.
  }
}

void TWindowCore::RunOnWorker(std::function<void()> Work)
{
  FWorker.Run(std::move(Work));
}

void TWindowCore::BeginRun()
{
  // Set before the view is told, because Timer1Timer ignores a tick while this is false.
  FRunning = true;
  FCaptionShownSinceTick = false;
  try {
    FView.ShowRunning(true);
  } catch (...) {
    // The view cannot run the timer: no run takes place.
    FRunning = false;
    ShowCaption(Caption);
    throw;
  }
}

void TWindowCore::ProcessFiles()
{
  if (FRunning || FWalking || FFileList.empty())
    return;
  // Cleared here and not in StartFiles: a stop asked for while a failure box is open has to
  // outlast the box, or a retry would carry on regardless.
  FStop = false;
  FStates.assign(FFileList.size(), TFileState::Waiting);
  FMessages.clear();
  FFailureShown.reset();
  FDirty = false;
  BeginRun();
  FLastLine = true;
  FView.ShowFileList(AllLines());
  FStatusShown = StatusLine();
  StartFiles(0);
}

// Gives the entries from First to the end to the engine as one run: 0 for a new run, the failed
// index for a retry, the one after it for a skip. First must lie inside the list, because the
// catch block below reports a failure for that entry.
void TWindowCore::StartFiles(std::size_t First)
{
  FRestoring = false;
  TRunInput Input;
  for (std::size_t Index = First; Index < FFileList.size(); ++Index) {
    const TRunEntry &Entry = FRunEntries[Index];
    if (Entry.Unreadable) {
      // An unreadable entry still takes its place among the items. Left out, it would shift the
      // numbers of all later items against the list.
      Input.Items.emplace_back(TRunItem::TKind::Failed, FFileList[Index], false, Entry.Unreadable);
      continue;
    }
    TRunItem &Item =
        Input.Items.emplace_back(TRunItem::TKind::File, FFileList[Index], Entry.Walked, nullptr, Entry.GitText);
    Item.Listed = Entry.Listed;
  }
  TRunSettings Settings;
  Settings.Options = TConversionOptions{FUnWeb, FUnTab, FUnBlank, FTabSize};
  Settings.Jobs = DefaultJobs();
  Settings.InOrder = true;
  Settings.TrackProgress = true;
  Settings.BeforeItem = [this, First](const TRunOutcome &Slot) {
    if (FWorkerHook)
      FWorkerHook(First + static_cast<std::size_t>(Slot.Number), false);
  };
  Settings.ItemBegun = [this, First](const TRunOutcome &Slot) {
    const std::size_t Index = First + static_cast<std::size_t>(Slot.Number);
    PostToCore([Index](TWindowCore &Core) { Core.FileBegun(Index); });
    if (FWorkerHook)
      FWorkerHook(Index, true);
  };
  try {
    auto FileRun = std::make_shared<TFileRun>(*this, First, std::move(Input), std::move(Settings));
    // A stop asked for while the view was being brought up to date found no FFileRun to halt, so
    // it is passed on here.
    if (FStop)
      FileRun->Run.Halt();
    // The task shares ownership of the run, which therefore lives until Execute has returned, even
    // if the core lets go of it earlier.
    RunOnWorker([this, FileRun, First] {
      FileRun->Run.Execute();
      // Passing First rather than the end lets EndRun look at all the entries of this run; those
      // with an outcome keep it, and the others become not reached.
      PostToCore([First](TWindowCore &Core) { Core.WorkEnded(First); });
    });
    FFileRun = std::move(FileRun);
  } catch (...) {
    // The run could not start. Its first file is reported as failed along the usual path, so the
    // user is shown the failure or asked about it as for any other file.
    TFileNews News;
    News.Index = First;
    News.Result = TRunResult::Failed;
    News.Error = std::current_exception();
    FileBegun(First);
    FileDone(News);
    WorkEnded(First + 1);
  }
}

void TWindowCore::StartRestore(std::size_t Index)
{
  // Set before FileBegun, which brings the line into view at once when it sees this flag.
  FRestoring = true;
  FileBegun(Index);
  // A copy for the worker, which must not read the list while this thread may change it.
  const std::string FileName = FFileList[Index];
  const auto Work = [this, Index, FileName] {
    TFileNews News;
    News.Index = Index;
    // Marks a failed restore as well, so that HandleFailure shows the error and does not offer the
    // same journal again.
    News.Restored = true;
    News.Result = TRunResult::Restored;
    try {
      RestoreFile(FileName);
    } catch (...) {
      News.Result = TRunResult::Failed;
      News.Error = std::current_exception();
    }
    PostToCore([News](TWindowCore &Core) { Core.FileDone(News); });
    PostToCore([Index](TWindowCore &Core) { Core.WorkEnded(Index + 1); });
  };
  try {
    RunOnWorker(Work);
  } catch (...) {
    TFileNews News;
    News.Index = Index;
    News.Restored = true;
    News.Result = TRunResult::Failed;
    News.Error = std::current_exception();
    FileDone(News);
    WorkEnded(Index + 1);
  }
}

// The progress starts from zero, so that the new file does not show its predecessor's numbers
// until the next tick.
void TWindowCore::FileBegun(std::size_t Index)
{
  FInWork = Index;
  FPhase = TProgressPhase::Converting;
  FDone = 0;
  FLength = 0;
  // The caption names the file in work; small files follow each other
  // faster than a window manager redraws a title bar, so after the first
  // since the last tick the next tick names the one then in work.
  if (!FCaptionShownSinceTick) {
    FCaptionShownSinceTick = true;
    ShowCaption(DisplayName(FFileList[Index]));
  }
  SetState(Index, TFileState::InWork);
  // A put back takes a while: in view at once.
  if (FRestoring) {
    ShowChangedLines();
    FView.ShowLineInView(Index, false);
  }
}

// Turns an outcome into the entry's state. Only the latest outcome's failure is kept in FFailure,
// for WorkEnded to act on; any later outcome clears it.
void TWindowCore::FileDone(const TFileNews &News)
{
  const std::size_t Index = News.Index;
  FFailure.reset();
  switch (News.Result) {
  case TRunResult::Converted:
    if (News.Form != TTextForm::Bytes) {
      // Its form named: a UTF-16 file.
      FMessages[Index] = TextFormName(News.Form);
      SetState(Index, TFileState::ConvertedInForm);
    } else {
      SetState(Index, TFileState::Converted);
    }
    return;
  case TRunResult::NotText:
    SetState(Index, TFileState::NotTextSkipped);
    return;
  case TRunResult::NotTextByAttributes:
    SetState(Index, TFileState::NotTextByAttributes);
    return;
  case TRunResult::KeptLf:
    SetState(Index, TFileState::KeptLf);
    return;
  case TRunResult::Restored:
    SetState(Index, TFileState::Restored);
    return;
  case TRunResult::Stopped:
    SetState(Index, TFileState::Stopped);
    return;
  case TRunResult::Failed:
    break;
  default:
    // Unchanged; the run list holds no link, special file or folder.
    SetState(Index, TFileState::Unchanged);
    return;
  }
  if (IsNotText(News.Error)) {
    SetState(Index, TFileState::NotText);
  } else {
    FMessages[Index] = DisplayName(MessageOf(News.Error));
    SetState(Index, TFileState::Failed);
  }
  FFailure = News;
}

void TWindowCore::WorkEnded(std::size_t Next)
{
  FFileRun.reset();
  if (FFailure) {
    // Copied and cleared first, because HandleFailure may start the next part of the run, which
    // sets FFailure anew.
    const TFileNews News = *FFailure;
    FFailure.reset();
    HandleFailure(News);
    return;
  }
  EndRun(Next);
  CloseIfAsked();
}

// Decides how a failed run goes on. A journal found ends the run and offers a restore; a single
// file, a failed restore or a stopped run ends with the error box; in a longer list the user
// chooses to retry, skip or stop.
void TWindowCore::HandleFailure(const TFileNews &News)
{
  const std::size_t Index = News.Index;
  const std::string FileName = FFileList[Index];
  bool JournalFound = false;
  std::string Question;
  try {
    std::rethrow_exception(News.Error);
  } catch (const EJournalFound &Found) {
    JournalFound = !News.Restored;
    // The box itself offers what the failure's message tells a terminal's
    // user to do.
    Question = "Found the journal \"" + DisplayName(Found.JournalName()) +
               "\" of an interrupted run beside the file; the file is left as it is.\n\n"
               "Put the file's original bytes back from the journal (which is then removed), or leave both "
               "files as they are?";
  } catch (...) {
  }

  if (JournalFound) {
    // The run is over before the question is asked, with the later files not reached; a restore is
    // then a run of its own for this one entry.
    EndRun(Index + 1);
    if (FView.AskToRestoreJournal(Question, FileName)) {
      BeginRun();
      StartRestore(Index);
      return;
    }
    FStates[Index] = TFileState::JournalLeft;
    // EndRun showed the list while the entry still counted as failed, so its line and the summary
    // are written again.
    FView.ShowFileList(AllLines());
    FView.ShowLineInView(Index, true);
    FFailureShown = Index;
    CloseIfAsked();
    return;
  }

  if (FFileList.size() < 2 || News.Restored || FStop) {
    // One file (or a stop asked meanwhile): the run ends, and the
    // application's error box shows the failure.
    EndRun(Index + 1);
    FView.ShowFailure(News.Error, FileName);
    CloseIfAsked();
    return;
  }

  // The box asks how the run goes on, with the failed file in view and the
  // caption back (the box names the file).
  ShowChangedLines();
  FView.ShowLineInView(Index, true);
  ShowCaption(Caption);
  // Holds off the ticks while the box is open. StopRun can still set FStop in that time, which is
  // why the answer is checked against it below.
  FAsking = true;
  const TFailureAnswer Answer = FView.AskAboutFailure(News.Error, FileName);
  FAsking = false;
  FCaptionShownSinceTick = false;
  if (Answer == TFailureAnswer::Retry && !FStop) {
    // The message of the failed attempt must not outlive it, in case the retry succeeds.
    FMessages.erase(Index);
    StartFiles(Index);
    return;
  }
  if (Answer == TFailureAnswer::Skip && !FStop) {
    SetState(Index, TFileState::FailedSkipped);
    // After a skip of the last file nothing is left to start, and the run ends below.
    if (Index + 1 < FFileList.size()) {
      StartFiles(Index + 1);
      return;
    }
  }
  EndRun(Index + 1);
  CloseIfAsked();
}

void TWindowCore::Timer1Timer()
{
  if (FWalking) {
    FView.ShowFileLines(0, {StatusLine()});
    return;
  }
  if (!FRunning || FAsking)
    return;
  // How far the file in work has got, as its worker tells (the last file a
  // worker did stays there until it begins the next).
  if (FFileRun && FInWork >= FFileRun->First) {
    // Item numbers count from First: with First 5 and FInWork 7, item 2 is the one looked for. The
    // check before keeps the subtraction from wrapping after a skip, when FInWork still names the
    // skipped file just before First.
    for (const TRunInWork &InWork : FFileRun->Run.InWork()) {
      if (InWork.Number && *InWork.Number == FInWork - FFileRun->First) {
        FPhase = InWork.Phase;
        FDone = InWork.Bytes;
        FLength = InWork.Size;
      }
    }
  }
  if (FInWork < FStates.size() && FStates[FInWork] == TFileState::InWork) {
    // The state stays the same; setting it again marks the line as changed, so that its progress
    // is written.
    SetState(FInWork, TFileState::InWork);
    ShowCaption(DisplayName(FFileList[FInWork]));
  }
  FCaptionShownSinceTick = false;
  ShowChangedLines();
  FView.ShowLineInView(FInWork, false);
}

// Only asks for the stop and returns before the work has ended. WalkDone or WorkEnded follows when
// the worker is through.
void TWindowCore::StopRun()
{
  if (!FRunning && !FWalking)
    return;
  FStop = true;
  if (FFileRun)
    FFileRun->Run.Halt();
  // The list says so at once, not at the next tick.
  Timer1Timer();
}

void TWindowCore::GoToFailure(bool Backwards)
{
  if (FRunning || FWalking || FStates.size() != FFileList.size())
    return;
  const std::size_t Count = FStates.size();
  // Without a failure shown yet, the start lies one step outside the list: of 5 entries, forwards
  // begins at 4 and looks at 0 first, backwards begins at 0 and looks at 4 first. The last of the
  // Count steps is the starting entry itself, so a lone failure is found again.
  std::size_t At = FFailureShown ? *FFailureShown : (Backwards ? 0 : Count - 1);
  for (std::size_t Step = 0; Step < Count; ++Step) {
    At = Backwards ? (At + Count - 1) % Count : (At + 1) % Count;
    if (IsFailure(At)) {
      FFailureShown = At;
      FView.ShowLineInView(At, true);
      return;
    }
  }
}

// Ends a run or restore: entries from NotReachedFrom on that have no outcome become not reached,
// earlier ones stay as they are.
void TWindowCore::EndRun(std::size_t NotReachedFrom)
{
  for (std::size_t Index = NotReachedFrom; Index < FStates.size(); ++Index)
    if (FStates[Index] == TFileState::Waiting || FStates[Index] == TFileState::InWork)
      FStates[Index] = TFileState::NotReached;
  // The whole list is written below, so no single line is left waiting for a tick.
  FDirty = false;
  FLastLine = true;
  // Must be false before AllLines is called, which would otherwise add the status in place of the
  // summary.
  FRunning = false;
  // The whole list at once, its last line the summary; in view of the
  // first failure, else of the summary.
  FView.ShowFileList(AllLines());
  ShowCaption(Caption);
  FFailureShown.reset();
  for (std::size_t Index = 0; Index < FStates.size(); ++Index)
    if (IsFailure(Index)) {
      FFailureShown = Index;
      break;
    }
  if (FFailureShown)
    FView.ShowLineInView(*FFailureShown, true);
  else
    FView.ShowLineInView(FFileList.size(), false);
  FView.ShowRunning(false);
  if (FRunEnded)
    FRunEnded();
}

// Ticks and FileBegun often give the name already shown; comparing first spares the window those
// redraws.
void TWindowCore::ShowCaption(const std::string &Text)
{
  if (Text == FCaption)
    return;
  FCaption = Text;
  FView.ShowCaption(Text);
}

// Carries out a close that CloseQuery put off. Its callers do nothing after it, since the window
// may be gone by then.
void TWindowCore::CloseIfAsked()
{
  if (!FCloseAfterRun)
    return;
  FCloseAfterRun = false;
  FView.CloseWindow();
}

bool TWindowCore::CloseQuery()
{
  if (!FRunning && !FWalking)
    return true;
  // Set before StopRun, whose tick writes the status line, so that the line already says the
  // window will close.
  FCloseAfterRun = true;
  StopRun();
  return false;
}

void TWindowCore::FormClose()
{
  SaveSettings();
  FFileList.clear();
  FRunEntries.clear();
  FStates.clear();
  FMessages.clear();
}

void TWindowCore::LoadSettings()
{
  // The values in use serve as defaults for the read. The last one, true, is FirstTime, which
  // FormCreate uses to choose the page with the explanation.
  const TSettings Read =
      ReadSettings(FSettingsFileName, TSettings{FTabSize, FUnTab, FUnWeb, FUnBlank, FInitDir, FFilterIndex, true});
  // The setters pass each changed value on to the view; the fields after them have nothing to
  // show.
  SetTabSize(Read.TabSize);
  SetUnTab(Read.UnTab);
  SetUnWeb(Read.UnWeb);
  SetUnBlank(Read.UnBlank);
  FInitDir = Read.InitDir;
  FFilterIndex = Read.FilterIndex;
  FFirstTime = Read.FirstTime;
}

void TWindowCore::SaveSettings()
{
  // The false marks the first start as past, so that the next FormCreate opens the work page.
  WriteSettings(FSettingsFileName, TSettings{FTabSize, FUnTab, FUnWeb, FUnBlank, FInitDir, FFilterIndex, false});
}
