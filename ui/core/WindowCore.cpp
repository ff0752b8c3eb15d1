#include "WindowCore.h"

#include "Errors.h"
#include "FileIO.h"
#include "FolderList.h"
#include "Settings.h"
#include "Stores.h"
#include "Walk.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#ifdef _WIN32
#include "WideNames.h"
#endif

namespace {

#ifdef _WIN32
constexpr char Separator = '\\';
bool IsSeparator(char Char)
{
  return Char == '\\' || Char == '/' || Char == ':';
}
#else
constexpr char Separator = '/';
bool IsSeparator(char Char)
{
  return Char == '/';
}
#endif

// Folder without the separator it ends in, but for a root ("/", "C:\\").
std::string WithoutEndSeparator(const std::string &Folder)
{
  if (Folder.size() < 2 || !IsSeparator(Folder.back()) || Folder.back() == ':' || IsSeparator(Folder[Folder.size() - 2]))
    return Folder;
  return Folder.substr(0, Folder.size() - 1);
}

// Name's full name, against the current folder when it is relative, without
// "." and ".." parts.
std::string FullName(const std::string &Name)
{
#ifdef _WIN32
  return FullPathName(Name);
#else
  if (Name.front() == '/')
    return std::filesystem::path(Name).lexically_normal().string();
  return (std::filesystem::current_path() / Name).lexically_normal().string();
#endif
}

// True when Error is a file's refusal as not text.
bool IsNotText(const std::exception_ptr &Error)
{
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
    return {};
  }
}

std::string Percent(std::uint64_t Done, std::uint64_t Length)
{
  return std::to_string(std::min<std::uint64_t>(100, Done * 100 / Length)) + " %";
}

} // namespace

std::string DisplayName(const std::string &Name)
{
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
    char32_t Point = 0;
    char32_t Least = 0;
    if (Lead >= 0xC2 && Lead <= 0xDF) {
      Length = 2, Point = Lead & 0x1F, Least = 0x80;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
      Length = 3, Point = Lead & 0x0F, Least = 0x800;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
      Length = 4, Point = Lead & 0x07, Least = 0x10000;
    }
    std::size_t Taken = 1;
    while (Length != 0 && Taken < Length && Index + Taken < Size && (Bytes[Index + Taken] & 0xC0) == 0x80) {
      Point = (Point << 6) | (Bytes[Index + Taken] & 0x3F);
      ++Taken;
    }
    const bool Valid = Length != 0 && Taken == Length && Point >= Least && Point <= 0x10FFFF &&
                       (Point < 0xD800 || Point > 0xDFFF);
    if (!Valid || Point == 0x2028 || Point == 0x2029)
      Line += Replacement;
    else
      Line.append(Name, Index, Length);
    // An invalid sequence is replaced up to where it went wrong.
    Index += Valid ? Length : std::max<std::size_t>(1, Taken);
  }
  return Line;
}

std::string FolderOf(const std::string &Name)
{
  for (std::size_t Index = Name.size(); Index > 0; --Index)
    if (IsSeparator(Name[Index - 1]))
      return Name.substr(0, Index);
  return {};
}

TWindowCore::TWindowCore(TWindowView &View, std::string SettingsFileName)
    : FView(View), FSettingsFileName(std::move(SettingsFileName)), FAlive(std::make_shared<TWindowCore *>(this))
{
}

TWindowCore::~TWindowCore()
{
  // The file in work is finished whole (or left untouched); what the worker
  // then posts finds the core gone.
  FStop = true;
  if (FWorker.joinable())
    FWorker.join();
}

void TWindowCore::FormCreate()
{
  FTabSize = 0;
  SetTabSize(8);
  FFileList.clear();
  FRunEntries.clear();
  LoadSettings();
  FView.ShowPage(FFirstTime ? TPage::Explan : TPage::Work);
}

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
  if (FTabSize > 1)
    SetTabSize(FTabSize - 1);
}

void TWindowCore::SelectInputFiles()
{
  if (FRunning)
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

void TWindowCore::OpenFiles(const std::vector<std::string> &FileNames)
{
  if (FRunning)
    return;
  std::vector<std::string> FullNames;
  std::vector<TRunEntry> Entries;
  // The folder named first, when the first name is one: the next dialog
  // opens in it.
  std::optional<std::string> FirstFolder;
  for (const std::string &Name : FileNames) {
    if (Name.empty())
      continue;
    const std::string Full = FullName(Name);
    if (!IsFolderName(Full)) {
      FullNames.push_back(Full);
      Entries.emplace_back();
      continue;
    }
    const bool EndsInSeparator = IsSeparator(Full.back());
    if (FullNames.empty() && !FirstFolder)
      FirstFolder = EndsInSeparator ? Full : Full + Separator;
    std::optional<TFolderWalk> Walk;
    try {
      Walk.emplace(Full, TWalkRules{});
    } catch (const Exception &) {
      // A folder that cannot be read, or a version-control store.
      FullNames.push_back(WithoutEndSeparator(Full));
      Entries.push_back(TRunEntry{false, std::current_exception()});
      continue;
    }
    TFound Found;
    while (Walk->Next(Found)) {
      if (Found.Kind == TFound::TKind::File) {
        FullNames.push_back(Found.Name);
        Entries.push_back(TRunEntry{true, nullptr});
      } else if (Found.Kind == TFound::TKind::Failed) {
        FullNames.push_back(Found.Name);
        Entries.push_back(TRunEntry{false, Found.Error});
      }
    }
  }
  ReplaceRunList(FullNames, std::move(Entries));
  if (FirstFolder) {
    FInitDir = *FirstFolder;
    FDialogFileName.clear();
  }
  FView.ShowPage(TPage::Work);
}

void TWindowCore::ReplaceRunList(const std::vector<std::string> &FileNames, std::vector<TRunEntry> Entries)
{
  if (!FileNames.empty()) {
    FInitDir = FolderOf(FileNames.front());
    FDialogFileName = FileNames.front();
  }
  FFileList = FileNames;
  FRunEntries = std::move(Entries);
  FRunEntries.resize(FFileList.size());
  std::vector<std::string> Lines;
  Lines.reserve(FFileList.size());
  for (std::size_t Index = 0; Index < FFileList.size(); ++Index) {
    const std::string State = RestingState(Index);
    Lines.push_back(State.empty() ? DisplayName(FFileList[Index])
                                  : DisplayName(FFileList[Index]) + " \u2014 " + State);
  }
  FView.ShowFileList(Lines);
}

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

std::string TWindowCore::InWorkState() const
{
  if (FFileList.size() < 2)
    return "in work";
  return "in work (" + std::to_string(FInWork + 1) + " of " + std::to_string(FFileList.size()) + ")";
}

std::string TWindowCore::FileLine(std::size_t Index, const std::string &State) const
{
  return State.empty() ? DisplayName(FFileList[Index]) : DisplayName(FFileList[Index]) + " \u2014 " + State;
}

void TWindowCore::ShowFileState(std::size_t Index, const std::string &State, bool Scroll)
{
  if (Index >= FFileList.size())
    return;
  // While files follow each other, their lines wait for the next tick:
  // thousands of small files would otherwise spend more time in the list
  // than in their conversion.
  if (FHoldLines && !Scroll) {
    FHeldLines.insert_or_assign(Index, FileLine(Index, State));
    return;
  }
  FHeldLines.erase(Index);
  FView.ShowFileLine(Index, FileLine(Index, State), Scroll);
}

void TWindowCore::ShowHeldLines()
{
  std::map<std::size_t, std::string> Lines;
  Lines.swap(FHeldLines);
  for (const auto &[Index, Line] : Lines)
    FView.ShowFileLine(Index, Line, false);
}

void TWindowCore::BeginRun()
{
  FRunning = true;
  FHoldLines = true;
  try {
    FView.ShowRunning(true);
  } catch (...) {
    // The view cannot run the timer: no run takes place.
    FRunning = false;
    FHoldLines = false;
    FView.ShowCaption(Caption);
    throw;
  }
}

void TWindowCore::ProcessFiles()
{
  if (FRunning || FFileList.empty())
    return;
  FStop = false;
  std::vector<std::string> Lines;
  Lines.reserve(FFileList.size());
  for (std::size_t Index = 0; Index < FFileList.size(); ++Index)
    Lines.push_back(FileLine(Index, RestingState(Index)));
  FView.ShowFileList(Lines);
  BeginRun();
  ProcessFile(0);
}

void TWindowCore::ProcessFile(std::size_t Index, bool Restore)
{
  FInWork = Index;
  FRestoring = Restore;
  FPhase = TProgressPhase::Converting;
  FDone = 0;
  FLength = 0;
  const std::string FileName = FFileList[Index];
  FView.ShowCaption(DisplayName(FileName));
  // The file in work is in view at once when it takes a while (a restore,
  // or the next tick).
  if (Restore)
    ShowFileState(Index, "putting the original bytes back", true);
  else
    ShowFileState(Index, InWorkState());
  const TConversionOptions Options{FUnWeb, FUnTab, FUnBlank, FTabSize};
  const std::exception_ptr Unreadable = FRunEntries[Index].Unreadable;
  const std::weak_ptr<TWindowCore *> Alive = FAlive;
  // Termination requests are held by the conversion itself in the worker.
  const auto Work = [this, Alive, FileName, Options, Index, Restore, Unreadable] {
    TFileOutcome Outcome = TFileOutcome::Unchanged;
    std::exception_ptr Error;
    try {
      if (Unreadable) {
        std::rethrow_exception(Unreadable);
      } else if (Restore) {
        RestoreFile(FileName);
      } else {
        TFilePolicy Policy;
        Policy.Progress = [this](TProgressPhase Phase, std::uint64_t Done, std::uint64_t Length) {
          FPhase = Phase;
          FLength = Length;
          FDone = Done;
        };
        Policy.Stop = &FStop;
        FForm = TTextForm::Bytes;
        Outcome = ConvertFile(FileName, Options, Policy, &FForm);
      }
    } catch (...) {
      Error = std::current_exception();
    }
    try {
      FView.Post([Alive, Index, Outcome, Error, Restore] {
        if (const std::shared_ptr<TWindowCore *> Core = Alive.lock())
          (*Core)->FileDone(Index, Outcome, Error, Restore);
      });
    } catch (...) {
      // Not even the news could be posted (no memory): the run stays
      // "in work" until the window goes; its file is whole.
    }
  };
  try {
    FWorker = std::thread(Work);
  } catch (...) {
    FileDone(Index, TFileOutcome::Unchanged, std::current_exception(), Restore);
  }
}

void TWindowCore::Timer1Timer()
{
  if (!FRunning || FRestoring)
    return;
  std::string State = InWorkState();
  const std::uint64_t Length = FLength;
  if (Length > 0 && FPhase == TProgressPhase::Securing)
    State += ", securing the original bytes, " + Percent(FDone, Length);
  else if (Length > 0)
    State += ", " + Percent(FDone, Length) + " done";
  else
    State += ", reading";
  if (FStop)
    State += ", stopping once it is whole";
  ShowHeldLines();
  ShowFileState(FInWork, State, true);
}

void TWindowCore::StopRun()
{
  if (!FRunning)
    return;
  FStop = true;
  // The list says so at once, not at the next tick.
  Timer1Timer();
}

void TWindowCore::FileDone(std::size_t Index, TFileOutcome Outcome, const std::exception_ptr &Error, bool Restored)
{
  if (FWorker.joinable())
    FWorker.join();
  const auto NotReachedFrom = [this](std::size_t First) {
    for (std::size_t Later = First; Later < FFileList.size(); ++Later)
      ShowFileState(Later, "not reached");
  };
  const bool Skipped = Error && !Restored && FRunEntries[Index].Walked && IsNotText(Error);
  if (!Error || Skipped) {
    if (Skipped)
      ShowFileState(Index, "not text, skipped");
    else if (Restored)
      ShowFileState(Index, "its original bytes are back, journal removed");
    else if (Outcome == TFileOutcome::Converted && FForm != TTextForm::Bytes)
      ShowFileState(Index, std::string("converted (") + TextFormName(FForm) + ")");
    else if (Outcome == TFileOutcome::Converted)
      ShowFileState(Index, "converted");
    else if (Outcome == TFileOutcome::ConvertedNameGone)
      ShowFileState(Index, "converted, but another program meanwhile renamed a file over its name or deleted it: "
                           "what is under the name now is as that program left it");
    else if (Outcome == TFileOutcome::Stopped)
      ShowFileState(Index, "stopped, untouched");
    else
      ShowFileState(Index, "already converted, unchanged");
    if (!Restored && !FStop && Index + 1 < FFileList.size()) {
      ProcessFile(Index + 1);
      return;
    }
    NotReachedFrom(Index + 1);
    EndRun();
    CloseIfAsked();
    return;
  }

  // A failure stops the run; the caption is back to "KETRA" when it is
  // shown: the box names the file instead.
  const std::string FileName = FFileList[Index];
  bool JournalFound = false;
  std::string Question;
  try {
    std::rethrow_exception(Error);
  } catch (const EJournalFound &Found) {
    JournalFound = !Restored;
    // The box itself offers what the failure's message tells a terminal's
    // user to do.
    Question = "Found the journal \"" + DisplayName(Found.JournalName()) +
               "\" of an interrupted run beside the file; the file is left as it is.\n\n"
               "Put the file's original bytes back from the journal (which is then removed), or leave both "
               "files as they are?";
    ShowFileState(Index, "failed: " + DisplayName(Found.what()));
  } catch (const ENotText &) {
    ShowFileState(Index, "not text, untouched");
  } catch (const std::exception &Failure) {
    ShowFileState(Index, "failed: " + DisplayName(Failure.what()));
  } catch (...) {
    ShowFileState(Index, "failed");
  }
  NotReachedFrom(Index + 1);
  EndRun();
  if (JournalFound) {
    if (FView.AskToRestoreJournal(Question, FileName)) {
      BeginRun();
      ProcessFile(Index, true);
      return;
    }
    ShowFileState(Index, "journal found, both files left as they are");
  } else {
    FView.ShowFailure(Error, FileName);
  }
  CloseIfAsked();
}

void TWindowCore::EndRun()
{
  FHoldLines = false;
  // The list ends in view of the last file the run reached.
  const auto Last = FHeldLines.find(FInWork);
  std::string LastLine = Last != FHeldLines.end() ? Last->second : std::string();
  ShowHeldLines();
  if (!LastLine.empty())
    FView.ShowFileLine(FInWork, LastLine, true);
  FView.ShowCaption(Caption);
  FRunning = false;
  FView.ShowRunning(false);
  if (FRunEnded)
    FRunEnded();
}

void TWindowCore::CloseIfAsked()
{
  if (!FCloseAfterRun)
    return;
  FCloseAfterRun = false;
  FView.CloseWindow();
}

bool TWindowCore::CloseQuery()
{
  if (!FRunning)
    return true;
  FCloseAfterRun = true;
  StopRun();
  return false;
}

void TWindowCore::FormClose()
{
  SaveSettings();
  FFileList.clear();
  FRunEntries.clear();
}

void TWindowCore::LoadSettings()
{
  const TSettings Read =
      ReadSettings(FSettingsFileName, TSettings{FTabSize, FUnTab, FUnWeb, FUnBlank, FInitDir, FFilterIndex, true});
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
  WriteSettings(FSettingsFileName, TSettings{FTabSize, FUnTab, FUnWeb, FUnBlank, FInitDir, FFilterIndex, false});
}
