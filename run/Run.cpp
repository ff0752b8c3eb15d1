#include "Run.h"

#include "Errors.h"
#include "FolderList.h"
#include "JournalRecord.h"
#include "PathNames.h"
#include "Stores.h"

#ifdef _WIN32
#include "WideNames.h"
#else
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace {

// The descriptors of the standard streams a FILE of "-" stands for.
constexpr int StandardInput = 0;
constexpr int StandardOutput = 1;

// The folder that Name lies in ("." for a bare name) and its last name.
std::pair<std::string, std::string> FolderAndLastName(const std::string &Name)
{
  const std::string Trimmed = WithoutEndSeparators(Name);
  return {FolderNameOf(Trimmed), std::string(LastNameOf(Trimmed))};
}

// True when the globs of Rules leave out the name Name of a list (a folder
// when Folder), judged as a walk from the current folder judges what it
// finds: each folder on the way, then the name itself. Their paths have "/"
// between names, without "." steps, empty names or a leading separator.
bool ListedLeftOut(const TWalkRules &Rules, const std::string &Name, bool Folder)
{
  if (Rules.Include.empty() && Rules.Exclude.empty())
    return false;
  std::string Relative;
  bool AfterUp = false; // the last name so far is "..", no folder a walk finds
  for (std::size_t At = 0; At <= Name.size();) {
    const std::size_t End = std::min(Name.find_first_of(PathSeparators, At), Name.size());
    const std::string_view Part = std::string_view(Name).substr(At, End - At);
    At = End + 1;
    if (Part.empty() || Part == ".")
      continue;
    if (!Relative.empty()) {
      if (!AfterUp && GlobsLeaveOut(Rules, Relative, true))
        return true;
      Relative += '/';
    }
    Relative += Part;
    AfterUp = Part == "..";
  }
  return !Relative.empty() && !AfterUp && GlobsLeaveOut(Rules, Relative, Folder);
}

} // namespace

std::int32_t ProcessorsToRunOn()
{
#ifndef _WIN32
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (::sched_getaffinity(0, sizeof Set, &Set) == 0)
    return std::max(1, CPU_COUNT(&Set));
#endif
  return static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

std::int32_t DefaultJobs()
{
  return std::min(ProcessorsToRunOn(), 8);
}

TRun::TRun(TRunInput Input, TRunSettings Settings, TRunReport &Report)
    : FInput(std::move(Input)), FSettings(std::move(Settings)), FReport(Report),
      FWindow(static_cast<std::size_t>(8 * std::max(1, FSettings.Jobs) + 32)),
      FInWork(static_cast<std::size_t>(std::max(1, FSettings.Jobs)))
{
  FSettings.Jobs = std::max(1, FSettings.Jobs);
  FSettings.Policy.Stop = &FHalt;
}

TRun::~TRun() = default;

void TRun::Halt()
{
  FHaltAsked = true;
  // In order, the items before the one in its turn are done.
  std::uint64_t From = 0;
  if (FSettings.InOrder) {
    const std::lock_guard Turn(FTurnMutex);
    From = FDoneBelow;
  }
  HaltFrom(From);
}

void TRun::HaltFrom(std::uint64_t Number)
{
  std::uint64_t From = FStopFrom;
  while (Number < From && !FStopFrom.compare_exchange_weak(From, Number)) {
  }
  // A worker sets its number before it looks at FStopFrom: either it sees
  // the new limit, or its number is seen here.
  for (TInWork &InWork : FInWork)
    if (const std::uint64_t InWorkNumber = InWork.Number; InWorkNumber != 0 && InWorkNumber - 1 >= FStopFrom)
      InWork.Stop = true;
  FHalt = true;
  // The items put off for their turn that it took away are not reached.
  std::vector<TSlot *> Dropped;
  {
    const std::lock_guard Turn(FTurnMutex);
    for (auto Deferred = FDeferred.lower_bound(FStopFrom); Deferred != FDeferred.end();) {
      Dropped.push_back(Deferred->second);
      Deferred = FDeferred.erase(Deferred);
    }
  }
  const std::lock_guard Lock(FMutex);
  for (TSlot *Slot : Dropped)
    Slot->State = TSlot::TState::Done;
  FRoom.notify_all();
  FWork.notify_all();
  FDone.notify_all();
}

bool TRun::LeftTheWalk()
{
  const std::lock_guard Lock(FMutex);
  return FLeftTheWalk;
}

TRunCounts TRun::Counts()
{
  TRunCounts Counts;
  std::copy(std::begin(FCounts), std::end(FCounts), std::begin(Counts.Of));
  const std::lock_guard Lock(FMutex);
  Counts.Walked = FWalked;
  Counts.Halted = FHalt;
  Counts.AllProduced = FProduced && FAllProduced;
  Counts.FilesFound = FFilesFound;
  Counts.FilesDone = FFilesDone;
  return Counts;
}

TRunProgress TRun::Progress()
{
  TRunProgress Progress;
  Progress.Bytes = FBytesDone;
  for (const TInWork &InWork : FInWork) {
    if (!InWork.Active)
      continue;
    Progress.Bytes += InWork.Converted;
    if (const std::uint64_t Whole = InWork.Securing; Whole != 0) {
      Progress.Secured += std::min<std::uint64_t>(InWork.Secured, Whole);
      Progress.Securing += Whole;
    }
  }
  const std::lock_guard Lock(FMutex);
  Progress.FilesFound = FFilesFound;
  Progress.FilesDone = FFilesDone;
  Progress.Produced = FProduced;
  return Progress;
}

std::vector<TRunInWork> TRun::InWork()
{
  std::vector<TRunInWork> All;
  All.reserve(FInWork.size());
  for (const TInWork &InWork : FInWork) {
    TRunInWork One;
    if (const std::uint64_t Number = InWork.Number; Number != 0)
      One.Number = Number - 1;
    One.Done = !InWork.Active;
    One.Phase = InWork.Phase;
    One.Size = InWork.Size;
    One.Bytes = One.Phase == TProgressPhase::Securing ? InWork.Secured.load() : InWork.Converted.load();
    All.push_back(One);
  }
  return All;
}

bool TRun::Producing() const
{
  return !FHalt || (FSettings.InOrder && FNextNumber == 0);
}

void TRun::Push(TRunItem Item)
{
  if (!Producing())
    return;
  TSlot Slot(std::move(Item));
  Slot.Outcome.Number = FNextNumber++;
  if (FSettings.Jobs == 1) {
    // One job: the producer's thread does each item and reports it at once;
    // no other thread is woken for it.
    if (Slot.Outcome.Item.Kind == TRunItem::TKind::File) {
      const std::lock_guard Lock(FMutex);
      ++FFilesFound;
    }
    Take(Slot, 0);
    Report(Slot);
    return;
  }
  FFound.push_back(std::move(Slot));
  if (FFound.size() >= HandOverMost || FIdle != 0)
    HandOver();
}

void TRun::HandOver()
{
  std::unique_lock Lock(FMutex);
  std::size_t Taken = 0;
  while (Taken < FFound.size()) {
    FRoom.wait(Lock, [&] { return FSlots.size() < FWindow || FHalt; });
    if (FHalt && !(FSettings.InOrder && FFound[Taken].Outcome.Number == 0))
      break;
    for (; Taken < FFound.size() && FSlots.size() < FWindow; ++Taken) {
      if (FFound[Taken].Outcome.Item.Kind == TRunItem::TKind::File)
        ++FFilesFound;
      FSlots.push_back(std::move(FFound[Taken]));
    }
    if (FIdle > 1)
      FWork.notify_all();
    else
      FWork.notify_one();
  }
  FFound.clear();
}

void TRun::Produce()
{
  for (TRunItem Item : FInput.Items) {
    if (!Producing())
      break;
    Push(std::move(Item));
  }
  ProduceNames();
  if (FInput.FilesFrom && !FHalt)
    ProduceList();
  HandOver();
  const std::lock_guard Lock(FMutex);
  FAllProduced = !FHalt;
  FProduced = true;
  FWork.notify_all();
  FDone.notify_all();
}

void TRun::ProduceNames()
{
  for (std::size_t Index = 0; Index < FInput.FileNames.size(); ++Index) {
    const std::string &FileName = FInput.FileNames[Index];
    if (!Producing())
      break;
    if (std::binary_search(FInput.Unmatched.begin(), FInput.Unmatched.end(), Index)) {
      Push({TRunItem::TKind::Failed, FileName, false,
            std::make_exception_ptr(Exception("No file matches this pattern"))});
      continue;
    }
    if (FileName == "-") {
      Push({TRunItem::TKind::Stream, FileName});
      continue;
    }
    if (FInput.Restore || !IsFolderName(FileName)) {
      // Converted as named; its outcome may say when git's attributes would
      // keep it as LF.
      TGitTextRule GitText = TGitTextRule::None;
      if (!FInput.Restore && FInput.NamedTextRule) {
        const auto [Folder, LastName] = FolderAndLastName(FileName);
        try {
          // None asked inside a store, which the item's turn refuses.
          RefuseStore(FileName);
          GitText = ListedTextRule(Folder, LastName);
        } catch (const Exception &) {
          // Only a note: attributes that cannot be read safely give none.
        }
      }
      Push({TRunItem::TKind::File, FileName, false, nullptr, GitText});
      continue;
    }
    if (!FInput.Recursive) {
      Push({TRunItem::TKind::Failed, FileName, false,
            std::make_exception_ptr(Exception("This is a folder; -r (--recursive) converts the files in it"))});
      continue;
    }
    ProduceWalk(FileName);
  }
}

void TRun::ProduceWalk(const std::string &FolderName)
{
  {
    const std::lock_guard Lock(FMutex);
    FWalked = true;
  }
  // Each step of the walk under FWalking; false when the run was halted
  // before it. FWalking is set before FHalt is looked at, so that a halt
  // either is seen here or sees the walk.
  const auto Walking = [this](const auto &Step) {
    struct TMark {
      std::atomic<bool> &Walking;
      ~TMark() { Walking = false; }
    } Mark{FWalking};
    FWalking = true;
    return !FHalt && Step();
  };
  std::optional<TFolderWalk> Walk;
  try {
    if (!Walking([&] { return Walk.emplace(FolderName, FInput.Rules), true; }))
      return;
    TFound Found;
    while (Walking([&] { return Walk->Next(Found); })) {
      switch (Found.Kind) {
      case TFound::TKind::File: {
        TRunItem Item(TRunItem::TKind::File, Found.Name, true, nullptr, Found.GitText);
        Item.GitRules = std::move(Found.GitRules);
        Item.GitPath = std::move(Found.GitPath);
        Item.Listed = std::move(Found.Listed);
        Push(std::move(Item));
        break;
      }
      case TFound::TKind::Link:
        Push({TRunItem::TKind::Link, Found.Name, true});
        break;
      case TFound::TKind::Special:
        Push({TRunItem::TKind::Special, Found.Name, true});
        break;
      case TFound::TKind::Failed:
        Push({TRunItem::TKind::Failed, Found.Name, true, Found.Error});
        break;
      }
    }
  } catch (...) {
    Push({TRunItem::TKind::Failed, FolderName, true, std::current_exception()});
  }
  // The walk's end is its own work too: a walk left halfway waits for the
  // folders its threads list ahead, which a halted run does not wait for.
  FWalking = true;
  if (FHalt) {
    // Halted before: the reporter is told that the walk is in work now.
    const std::lock_guard Lock(FMutex);
    FDone.notify_all();
  }
  Walk.reset();
  FWalking = false;
}

void TRun::ProduceList()
{
  {
    const std::lock_guard Lock(FMutex);
    FWalked = true;
  }
  const std::string &ListName = *FInput.FilesFrom;
  std::FILE *const List = ListName == "-" ? stdin
#ifdef _WIN32
                                          : ::_wfopen(WideText(ListName).c_str(), L"rb");
#else
                                          : std::fopen(ListName.c_str(), "rb");
#endif
  if (List == nullptr) {
    const int Error = errno;
    Push({TRunItem::TKind::Failed, ListName, false,
          std::make_exception_ptr(Error == ENOENT                     ? EInOutError(ioFileNotFound)
                                  : Error == ENOTDIR                  ? EInOutError(ioPathNotFound)
                                  : Error == EACCES || Error == EPERM ? EInOutError(ioAccessDenied)
                                                                      : EInOutError::Unnamed(Error))});
    return;
  }
  const char End = FInput.Null ? '\0' : '\n';
  std::string Name;
  char Buffer[64 * 1024];
  while (!FHalt) {
    const std::size_t Count = std::fread(Buffer, 1, sizeof Buffer, List);
    for (std::size_t At = 0; At < Count && !FHalt; ++At) {
      if (Buffer[At] != End) {
        Name.push_back(Buffer[At]);
        continue;
      }
      TakeListed(Name);
      Name.clear();
    }
    if (Count < sizeof Buffer) {
      if (std::ferror(List))
        Push({TRunItem::TKind::Failed, ListName, false, std::make_exception_ptr(EInOutError::Unnamed(errno))});
      break;
    }
  }
  if (!FHalt)
    TakeListed(Name);
  if (List != stdin)
    std::fclose(List);
}

// A name of a list, taken as a walk takes what it finds: its last name
// looked at in its folder, never through a link.
void TRun::TakeListed(const std::string &Listed)
{
  std::string Name = Listed;
#ifdef _WIN32
  // A list written with CR LF line ends; no Windows name ends in a CR.
  if (!FInput.Null && !Name.empty() && Name.back() == '\r')
    Name.pop_back();
#endif
  if (Name.empty())
    return;
  if (FInput.Restore) {
    Push({TRunItem::TKind::File, Name});
    return;
  }
  const auto [Folder, LastName] = FolderAndLastName(Name);
  std::optional<TEntryKind> Kind;
  // A file is converted as it was found here: in this folder, held.
  std::optional<TFolderList> List;
  std::optional<TEntryIdentity> Identity;
  if (LastName == "." || LastName == ".." || LastName.empty() || LastName.ends_with(':')) {
    if (IsFolderName(Name))
      Kind = TEntryKind::Folder;
  } else {
    try {
      List.emplace(Folder);
      Identity = List->IdentityOfEntry(LastName);
      if (Identity)
        Kind = Identity->Kind;
    } catch (const EInOutError &) {
    }
  }
  if (ListedLeftOut(FInput.Rules, Name, Kind == TEntryKind::Folder))
    return;
  if (!Kind) {
    Push({TRunItem::TKind::Gone, Name, true});
    return;
  }
  switch (*Kind) {
  case TEntryKind::Link:
    Push({TRunItem::TKind::Link, Name, true});
    return;
  case TEntryKind::Other:
    Push({TRunItem::TKind::Special, Name, true});
    return;
  case TEntryKind::Folder:
    if (FInput.Recursive)
      ProduceWalk(Name);
    else
      Push({TRunItem::TKind::Folder, Name, true});
    return;
  case TEntryKind::File:
    break;
  }
  // A journal is the file layer's own, as in a walk.
  if (IsJournalLastName(LastName))
    return;
  TGitTextRule GitText = TGitTextRule::None;
  TListedFile Found;
  try {
    RefuseStore(Name);
    GitText = ListedTextRule(Folder, LastName);
    const std::string FolderName = Name.substr(0, Name.size() - LastName.size());
    Found = {List->Held(FolderName.empty() ? "./" : FolderName), LastName, Identity->Device, Identity->Inode};
  } catch (...) {
    Push({TRunItem::TKind::Failed, Name, true, std::current_exception()});
    return;
  }
  TRunItem Item(TRunItem::TKind::File, Name, true, nullptr, GitText);
  Item.Listed = std::move(Found);
  Push(std::move(Item));
}

TGitTextRule TRun::ListedTextRule(const std::string &Folder, const std::string &LastName)
{
  if (!FInput.Rules.GitAttributes)
    return TGitTextRule::None;
  auto Known = FListedRules.find(Folder);
  if (Known == FListedRules.end()) {
    std::string PathInTree;
    std::string RealName;
    std::shared_ptr<const TGitRules> Rules = TGitRules::Enclosing(Folder, PathInTree, RealName);
    if (Rules && !Rules->AttributesMayApply(PathInTree))
      Rules = nullptr;
    Known = FListedRules.emplace(Folder, std::make_pair(std::move(Rules), std::move(PathInTree))).first;
  }
  const auto &[Rules, PathInTree] = Known->second;
  if (!Rules)
    return TGitTextRule::None;
  // As they are now: a FIFO put there would hold the look-up for good.
  Rules->CheckAttributesFiles(PathInTree);
  return Rules->TextRule(PathInTree + LastName);
}

void TRun::Work(std::size_t Worker)
{
  // A worker takes a run of waiting slots at once, its share of those
  // waiting (at most RunMost), so that the one mutex is taken twice a run,
  // not twice a file: with small files the hand-off, not the files, was the
  // cost.
  constexpr std::size_t RunMost = 8;
  const std::size_t Jobs = static_cast<std::size_t>(FSettings.Jobs);
  TSlot *Run[RunMost];
  std::unique_lock Lock(FMutex);
  for (;;) {
    ++FIdle;
    FWork.wait(Lock, [&] { return FNextToTake < FFirst + FSlots.size() || FProduced || FLeftTheWalk; });
    --FIdle;
    const std::size_t Waiting = static_cast<std::size_t>(FFirst + FSlots.size() - FNextToTake);
    if (Waiting == 0)
      return;
    const std::size_t Count = std::clamp<std::size_t>(Waiting / Jobs, 1, RunMost);
    for (std::size_t At = 0; At < Count; ++At) {
      Run[At] = &FSlots[static_cast<std::size_t>(FNextToTake++ - FFirst)];
      Run[At]->State = TSlot::TState::InWork;
    }
    Lock.unlock();
    // A slot put off for its turn is another thread's from then on.
    bool Kept[RunMost];
    for (std::size_t At = 0; At < Count; ++At)
      Kept[At] = Take(*Run[At], Worker);
    Lock.lock();
    bool First = false;
    for (std::size_t At = 0; At < Count; ++At) {
      if (!Kept[At])
        continue;
      Run[At]->State = TSlot::TState::Done;
      First = First || Run[At] == &FSlots.front();
    }
    if (FHalt)
      FRoom.notify_all();
    // The reporter waits for the first slot only.
    if (First || FHalt)
      FDone.notify_all();
  }
}

TRun::TSlot *TRun::Finished(std::uint64_t Number)
{
  if (!FSettings.InOrder)
    return nullptr;
  const std::lock_guard Turn(FTurnMutex);
  if (Number != FDoneBelow) {
    FDoneAbove.insert(Number);
    return nullptr;
  }
  ++FDoneBelow;
  while (!FDoneAbove.empty() && *FDoneAbove.begin() == FDoneBelow) {
    FDoneAbove.erase(FDoneAbove.begin());
    ++FDoneBelow;
  }
  const auto Deferred = FDeferred.find(FDoneBelow);
  if (Deferred == FDeferred.end())
    return nullptr;
  TSlot *Next = Deferred->second;
  FDeferred.erase(Deferred);
  return Next;
}

bool TRun::Take(TSlot &Slot, std::size_t Worker)
{
  if (!Process(Slot, Worker))
    return false;
  // The items put off for their turn, now in it, one after the other on
  // this thread: no other is woken for them.
  for (TSlot *Next = Finished(Slot.Outcome.Number); Next != nullptr; Next = Finished(Next->Outcome.Number)) {
    ProcessInTurn(*Next, Worker);
    const std::lock_guard Lock(FMutex);
    Next->State = TSlot::TState::Done;
    if (Next == &FSlots.front() || FHalt)
      FDone.notify_all();
  }
  return true;
}

// Does one item into its slot, or puts it off for its turn (InOrder; false);
// never throws.
bool TRun::Process(TSlot &Slot, std::size_t Worker)
{
  TRunOutcome &Outcome = Slot.Outcome;
  const std::uint64_t Number = Outcome.Number;
  if (Outcome.Item.Kind == TRunItem::TKind::File && FSettings.InOrder && !FSettings.Policy.CheckOnly &&
      !FInput.Restore && Number < FStopFrom) {
    bool InTurn = false;
    {
      const std::lock_guard Turn(FTurnMutex);
      InTurn = FDoneBelow == Number;
    }
    if (InTurn) {
      ProcessInTurn(Slot, Worker);
      return true;
    }
    // Read and compared ahead of its turn: done now when it would not be
    // written.
    TRunOutcome Look(Outcome.Item);
    ConvertItem(Look, &FLookOnly, nullptr);
    if (Look.Result == TRunResult::Unchanged || Look.Result == TRunResult::NotText ||
        Look.Result == TRunResult::NotTextByAttributes || Look.Result == TRunResult::KeptLf) {
      Outcome.Result = Look.Result;
      Outcome.Form = Look.Form;
      Slot.Looked = true;
      return true;
    }
    // Put off until the items before it are done (Take), unless they are now.
    const std::lock_guard Turn(FTurnMutex);
    if (FDoneBelow != Number && Number < FStopFrom) {
      FDeferred.emplace(Number, &Slot);
      return false;
    }
  }
  ProcessInTurn(Slot, Worker);
  return true;
}

// Does one item in its turn. It is not begun once the run halts before it:
// after a halt, or a failure before it, even one not reported yet.
void TRun::ProcessInTurn(TSlot &Slot, std::size_t Worker)
{
  TRunOutcome &Outcome = Slot.Outcome;
  const TRunItem &Item = Outcome.Item;
  const std::uint64_t Number = Outcome.Number;
  const bool File = Item.Kind == TRunItem::TKind::File;
  if (File && FSettings.BeforeItem)
    FSettings.BeforeItem(Outcome);
  // In order, the run's first item is begun whatever, as a run of one file
  // after the other begins with it: halted already, it stops as it opens.
  if (Number >= FStopFrom && !(FSettings.InOrder && Number == 0))
    return;
  if (!File) {
    ConvertItem(Outcome, &FHalt, nullptr);
  } else {
    TInWork &InWork = FInWork[Worker];
    InWork.Begin(Number);
    // A halt from here on is seen by the file's own stop (HaltFrom).
    if (Number >= FStopFrom)
      InWork.Stop = true;
    if (FSettings.ItemBegun)
      FSettings.ItemBegun(Outcome);
    ConvertItem(Outcome, &InWork.Stop, FSettings.TrackProgress ? &InWork : nullptr);
    if (FSettings.TrackProgress)
      FBytesDone += InWork.Size;
    InWork.Securing = 0;
    InWork.Active = false;
  }
  if (Outcome.Result == TRunResult::Stopped && !FHaltAsked)
    // Stopped by a failure before it: not reached.
    Outcome.Result = TRunResult::NotReached;
  if (IsRunFailure(Outcome.Result) && !FSettings.KeepGoing)
    HaltFrom(Number + 1);
}

void TRun::ConvertItem(TRunOutcome &Outcome, const std::atomic<bool> *Stop, TInWork *InWork)
{
  const TRunItem &Item = Outcome.Item;
  const auto Fail = [&](std::exception_ptr Error) {
    Outcome.Result = TRunResult::Failed;
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception &Failure) {
      Outcome.Message = MessageWithPeriod(Failure.what());
    } catch (...) {
      Error = std::make_exception_ptr(Exception("Unknown failure"));
      Outcome.Message = MessageWithPeriod(Exception("Unknown failure").what());
    }
    Outcome.Error = std::move(Error);
  };
  TFilePolicy Policy = FSettings.Policy;
  Policy.Stop = Stop;
  try {
    switch (Item.Kind) {
    case TRunItem::TKind::Link:
      Outcome.Result = TRunResult::Link;
      return;
    case TRunItem::TKind::Special:
      Outcome.Result = TRunResult::Special;
      return;
    case TRunItem::TKind::Gone:
      Outcome.Result = TRunResult::Gone;
      return;
    case TRunItem::TKind::Folder:
      Outcome.Result = TRunResult::Folder;
      return;
    case TRunItem::TKind::Failed:
      std::rethrow_exception(Item.Error);
    case TRunItem::TKind::Stream:
      Outcome.Result =
          ConvertStream(StandardInput, StandardOutput, FSettings.Options, Policy) == TFileOutcome::Unchanged
              ? TRunResult::Unchanged
          : Policy.CheckOnly ? TRunResult::WouldChange
                             : TRunResult::Converted;
      return;
    case TRunItem::TKind::File:
      break;
    }
    const TGitTextRule GitText = Item.GitRules ? Item.GitRules->TextRule(Item.GitPath) : Item.GitText;
    if (Item.Walked && GitText == TGitTextRule::NotText) {
      Outcome.Result = TRunResult::NotTextByAttributes;
      return;
    }
    if (Item.Walked && GitText == TGitTextRule::KeptLf) {
      Outcome.Result = TRunResult::KeptLf;
      return;
    }
    if (FInput.Restore) {
      RestoreFile(Item.Name);
      Outcome.Result = TRunResult::Restored;
      return;
    }
    // A file named (not found) inside a version control's store is refused.
    if (!Item.Walked && !Item.Listed.Folder)
      RefuseStore(Item.Name);
    if (InWork != nullptr) {
      // The bytes converted never go back while the journal is copied: the
      // copy is kept apart.
      Policy.Progress = [InWork](TProgressPhase Phase, std::uint64_t Done, std::uint64_t Whole) {
        InWork->Size = Whole;
        InWork->Phase = Phase;
        if (Phase == TProgressPhase::Securing) {
          InWork->Secured = Done;
          InWork->Securing = Whole;
          return;
        }
        InWork->Securing = 0;
        InWork->Converted = Done;
      };
    }
    TFileOutcome Done;
    try {
      Done = Item.Listed.Folder ? ConvertFile(Item.Listed, Item.Name, FSettings.Options, Policy, &Outcome.Form)
                                : ConvertFile(Item.Name, FSettings.Options, Policy, &Outcome.Form);
    } catch (const ENotText &) {
      if (!Item.Walked)
        throw;
      Outcome.Result = TRunResult::NotText;
      return;
    }
    switch (Done) {
    case TFileOutcome::Unchanged:
      Outcome.Result = TRunResult::Unchanged;
      break;
    case TFileOutcome::Converted:
      Outcome.Result = TRunResult::Converted;
      break;
    case TFileOutcome::WouldChange:
      Outcome.Result = TRunResult::WouldChange;
      break;
    case TFileOutcome::WouldBeRefused:
      Outcome.Result = TRunResult::WouldBeRefused;
      break;
    case TFileOutcome::Stopped:
      Outcome.Result = TRunResult::Stopped;
      break;
    case TFileOutcome::ConvertedNameGone:
      // What is under the name now is another program's: this file was not
      // converted.
      throw Exception("Converted a file that no longer has this name (another program renamed a file over it or "
                      "deleted it meanwhile); what is under the name now is left as that program left it");
    }
  } catch (...) {
    Fail(std::current_exception());
  }
}

void TRun::Report(TSlot &Slot)
{
  TRunOutcome &Outcome = Slot.Outcome;
  if (Outcome.Result == TRunResult::NotReached)
    return;
  // Looked at ahead of a turn that a halt or a failure before it took away.
  if (Slot.Looked && Outcome.Number >= FStopFrom)
    return;
  FReport.Outcome(Outcome);
  ++FCounts[static_cast<std::size_t>(Outcome.Result)];
  if (Outcome.Item.Kind == TRunItem::TKind::File && Outcome.Result != TRunResult::Stopped) {
    const std::lock_guard Lock(FMutex);
    ++FFilesDone;
  }
  if (IsRunFailure(Outcome.Result) && !FSettings.KeepGoing)
    HaltFrom(Outcome.Number + 1);
}

void TRun::Execute()
{
  const auto Tick = [this](std::unique_lock<std::mutex> &Lock, const auto &Ready) {
    if (FSettings.TickInterval.count() == 0) {
      FDone.wait(Lock, Ready);
      return true;
    }
    if (FDone.wait_for(Lock, FSettings.TickInterval, Ready))
      return true;
    Lock.unlock();
    FReport.Tick();
    Lock.lock();
    return false;
  };
  std::thread Producer([this] { Produce(); });
  std::vector<std::thread> Workers;
  if (FSettings.Jobs == 1) {
    // Items are done and reported on the producer's thread (Push); this one
    // only ticks.
    std::unique_lock Lock(FMutex);
    while (!Tick(Lock, [&] { return FProduced || (FHalt && FWalking); })) {
    }
  } else {
    for (std::size_t Worker = 0; Worker < static_cast<std::size_t>(FSettings.Jobs); ++Worker)
      Workers.emplace_back([this, Worker] { Work(Worker); });
    std::vector<TSlot> Reported;
    std::unique_lock Lock(FMutex);
    for (;;) {
      // With every slot reported no file is in work: a halted run that waits
      // only for its walk ends.
      const auto Ready = [&] {
        return (!FSlots.empty() && FSlots.front().State == TSlot::TState::Done) ||
               (FSlots.empty() && (FProduced || (FHalt && FWalking)));
      };
      if (!Tick(Lock, Ready))
        continue;
      if (FSlots.empty())
        break;
      // Every slot done at the front, taken at once and reported in order.
      Reported.clear();
      const bool Full = FSlots.size() > FWindow / 2;
      while (!FSlots.empty() && FSlots.front().State == TSlot::TState::Done) {
        Reported.push_back(std::move(FSlots.front()));
        FSlots.pop_front();
        ++FFirst;
      }
      // The producer is woken once the window is half empty, not at every
      // slot.
      if (Full && FSlots.size() <= FWindow / 2)
        FRoom.notify_one();
      Lock.unlock();
      for (TSlot &Slot : Reported)
        Report(Slot);
      Lock.lock();
    }
  }
  std::unique_lock Lock(FMutex);
  FLeftTheWalk = !FProduced;
  FWork.notify_all();
  Lock.unlock();
  if (FLeftTheWalk)
    Producer.detach();
  else
    Producer.join();
  for (std::thread &Worker : Workers)
    Worker.join();
}
