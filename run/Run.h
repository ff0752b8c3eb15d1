#pragma once

// The run room's one public header: the run over a list of files or the
// walks of folders, for both front ends (ketra-cli and the window core).
//
// A run has three parts: the producer (one thread) turns what it is given
// (items ready made, FILEs, the names of a list) into items, walking
// folders; the workers convert the items; the reporter (the thread of
// Execute) hands each outcome to the front end's TRunReport in the order of
// the items. At most a fixed window of items is in hand at once, so memory
// stays bounded whatever the tree. With one job the producer converts and
// reports each item itself, and Execute's thread only ticks.
//
// What is decided here, once: what each item comes to (TRunResult), which
// outcome is a failure and stops the run (unless it keeps going), what a
// file found by a walk or a list is spared (not text, git's attributes), the
// counts, and the halt: no further file is begun, the files in work end
// whole (or untouched, before their first byte is written); a failure halts
// only the items after it. Run in order (TRunSettings::InOrder), the
// outcomes are those of one file after the other. Another name of
// a file in work (a hard link) waits in the file layer until that file is
// closed, so a second name in one run finds the file converted. The front
// end turns outcomes into words; the run knows no terminal and no window.

#include "Conversion.h"
#include "FileIO.h"
#include "GitRules.h"
#include "Walk.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// One thing to do, in the order of the run.
struct TRunItem {
  // Gone and Folder: a name of a list that leads to nothing, or to a folder
  // not walked; skipped. Failed: fails in its turn with Error.
  enum class TKind { File, Stream, Link, Special, Failed, Gone, Folder };
  TRunItem() = default;
  TRunItem(TKind Kind, std::string Name, bool Walked = false, std::exception_ptr Error = nullptr,
           TGitTextRule GitText = TGitTextRule::None)
      : Kind(Kind), Name(std::move(Name)), Walked(Walked), Error(std::move(Error)), GitText(GitText)
  {
  }
  TKind Kind = TKind::File;
  std::string Name;
  // Found by a walk or a list (not named): a file that is not text is
  // skipped, and git's attributes are obeyed.
  bool Walked = false;
  std::exception_ptr Error;
  // What git's attributes say of the file: not text, or kept as LF; or the
  // rules to ask, and the file's path in their work tree.
  TGitTextRule GitText = TGitTextRule::None;
  std::shared_ptr<const TGitRules> GitRules;
  std::string GitPath;
  // A file a walk found: where and what it was found (null Folder: a file
  // named, opened by its name).
  TListedFile Listed;
};

// What became of an item.
enum class TRunResult {
  Converted,
  Unchanged,
  WouldChange,
  WouldBeRefused, // would change, but a conversion would refuse it: read-only
  NotText,        // found, not text: skipped
  Link,
  Special,
  Failed,
  Restored,
  Gone,
  Folder,
  NotTextByAttributes, // counted as not text
  KeptLf,
  // The run halted while the file was in work, before its first byte was
  // written: untouched. Counted as not reached.
  Stopped,
  NotReached, // the run halted before the item's turn: not reported
};

constexpr std::size_t RunResultCount = static_cast<std::size_t>(TRunResult::NotReached);

// True for the outcomes that are failures: they stop a run that does not
// keep going, and give a failing exit.
constexpr bool IsRunFailure(TRunResult Result)
{
  return Result == TRunResult::Failed;
}

// An item's outcome, as the run hands it to the front end.
struct TRunOutcome {
  explicit TRunOutcome(TRunItem Item) : Item(std::move(Item)) {}
  TRunItem Item;
  // The item's place in the run, from 0.
  std::uint64_t Number = 0;
  TRunResult Result = TRunResult::NotReached;
  // Failed: the failure, and its message (with its period).
  std::exception_ptr Error;
  std::string Message;
  // The form of a file converted: a UTF-16 file's is named in its outcome.
  TTextForm Form = TTextForm::Bytes;
};

// What a run works on, in this order: Items, FileNames, the names of
// FilesFrom.
struct TRunInput {
  // Items as they are (a list already walked).
  std::vector<TRunItem> Items;
  // Names: "-" is the standard streams (descriptors 0 and 1); a folder is
  // walked when Recursive, else it fails; any other name is a file named.
  std::vector<std::string> FileNames;
  // The positions in FileNames, ascending, of patterns that matched
  // nothing: each fails in its turn.
  std::vector<std::size_t> Unmatched;
  // The file of names to work on ("-": standard input), read as it comes,
  // each name ending at a line end or, with Null, a NUL; taken as a walk
  // takes what it finds.
  std::optional<std::string> FilesFrom;
  bool Null = false;
  bool Recursive = false;
  // Put the original bytes back from the journals (RestoreFile).
  bool Restore = false;
  TWalkRules Rules;
  // Git's attributes are asked for a file named too, for the outcome's note
  // (TRunItem::GitText; the file is converted as named).
  bool NamedTextRule = false;
};

// How a run goes.
struct TRunSettings {
  TConversionOptions Options;
  // Its Stop and Progress are the run's own.
  TFilePolicy Policy;
  // Go on after a failure.
  bool KeepGoing = false;
  // Files converted at once, at least 1.
  std::int32_t Jobs = 1;
  // Keep the bytes of the files in work (Progress), at a small cost a file.
  bool TrackProgress = false;
  // TRunReport::Tick comes this often while the run goes on; zero: never.
  std::chrono::milliseconds TickInterval{0};
  // In order: a file is written only once every item before it is done,
  // so that a failure leaves every file after it untouched, as a run of one
  // file after the other would. The workers still read and compare ahead:
  // a file found unchanged (or not text, when walked) is done without
  // waiting, one that would change is put off, and the thread whose item
  // brings its turn converts it then: the writes go one after the other.
  // The first item is begun even when the run was halted before it (it
  // then stops untouched, TRunResult::Stopped), and a halt takes the turn
  // from the item in it on.
  bool InOrder = false;
  // Called on the thread that converts each file item as its turn comes
  // (InOrder: once every item before it is done), before the halt is
  // looked at. For tests, which halt or hold a run at a known item.
  std::function<void(const TRunOutcome &Slot)> BeforeItem;
  // Called on that thread once the item is begun, past the halt, before the
  // file is opened.
  std::function<void(const TRunOutcome &Slot)> ItemBegun;
};

// The processors this process may run on (taskset, a container's share),
// at least one: more workers than that only wait for each other.
std::int32_t ProcessorsToRunOn();

// The jobs of a run where none are asked for: one per processor, at most 8.
// Past 8 a walked tree's files meet in the kernel (the table of descriptors
// that every open and close locks; git's attributes): on 13 processors the
// check of git's tree, /usr/include and 20,000 small files took 1.2–1.5
// times as long with 13 jobs as with 8, and a conversion where every file
// changes as long.
std::int32_t DefaultJobs();

// What the run tells its front end.
class TRunReport {
public:
  virtual ~TRunReport() = default;
  // Each item's outcome (never NotReached), one call at a time, in the
  // order of the items, on the thread of Execute (with one job: the
  // producer's). The front end may turn it into a failure (a name it could
  // not print), which then counts and stops the run as one.
  virtual void Outcome(TRunOutcome &Outcome) = 0;
  // Every TickInterval while the run goes on, on Execute's thread.
  virtual void Tick() {}
};

// The counts of a run, once it has ended (TRun::Counts).
struct TRunCounts {
  std::uint64_t Of[RunResultCount] = {};
  std::uint64_t operator[](TRunResult Result) const { return Of[static_cast<std::size_t>(Result)]; }
  // A folder was walked or a list read.
  bool Walked = false;
  // Halted: by Halt or a failure.
  bool Halted = false;
  // Every input was gone through to its end.
  bool AllProduced = false;
  // The file items found, and those reported.
  std::uint64_t FilesFound = 0;
  std::uint64_t FilesDone = 0;
  bool Failed() const { return Of[static_cast<std::size_t>(TRunResult::Failed)] != 0; }
};

// How far a run has got (TrackProgress).
struct TRunProgress {
  std::uint64_t FilesFound = 0;
  std::uint64_t FilesDone = 0;
  // Every input has been gone through: FilesFound is the total.
  bool Produced = false;
  // Bytes converted, of the files done and in work.
  std::uint64_t Bytes = 0;
  // Of the journals being copied now: bytes copied, and to copy (0: none).
  std::uint64_t Secured = 0;
  std::uint64_t Securing = 0;
};

// How far one worker's file in work has got (TrackProgress), or its last
// one, done.
struct TRunInWork {
  // Its item's number; none when the worker has had none yet.
  std::optional<std::uint64_t> Number;
  bool Done = false;
  TProgressPhase Phase = TProgressPhase::Converting;
  std::uint64_t Bytes = 0;
  std::uint64_t Size = 0;
};

class TRun {
public:
  TRun(TRunInput Input, TRunSettings Settings, TRunReport &Report);
  TRun(const TRun &) = delete;
  TRun &operator=(const TRun &) = delete;
  ~TRun();

  // Runs every item and reports it; returns once every outcome has been
  // reported (or the run, halted, waits only for its walk: LeftTheWalk).
  void Execute();

  // No further file is begun; the files in work end whole, or untouched
  // before their first byte is written. Safe on any thread, at any time.
  void Halt();
  bool Halted() const { return FHalt; }

  // True when the run ended without waiting for its walk, which another
  // thread may still be in: the program must end without returning, and
  // the run must not be destroyed.
  bool LeftTheWalk();

  TRunCounts Counts();
  TRunProgress Progress();
  // The file in work of each worker, or the last it did.
  std::vector<TRunInWork> InWork();

private:
  struct TInWork {
    std::atomic<std::uint64_t> Number = 0; // item number + 1; 0: none yet
    std::atomic<bool> Active = false;
    // The file in work is to stop (TFilePolicy::Stop).
    std::atomic<bool> Stop = false;
    std::atomic<TProgressPhase> Phase = TProgressPhase::Converting;
    std::atomic<std::uint64_t> Converted = 0;
    std::atomic<std::uint64_t> Secured = 0;
    std::atomic<std::uint64_t> Securing = 0;
    std::atomic<std::uint64_t> Size = 0;

    // A new file in work.
    void Begin(std::uint64_t Item) noexcept
    {
      Securing = 0;
      Secured = 0;
      Converted = 0;
      Size = 0;
      Phase = TProgressPhase::Converting;
      Stop = false;
      Number = Item + 1;
      Active = true;
    }
  };
  struct TSlot {
    explicit TSlot(TRunItem Item) : Outcome(std::move(Item)) {}
    TRunOutcome Outcome;
    enum class TState { Waiting, InWork, Done } State = TState::Waiting;
    // Done by a look ahead of its turn (InOrder).
    bool Looked = false;
  };

  void Produce();
  void ProduceNames();
  void ProduceWalk(const std::string &FolderName);
  void ProduceList();
  void TakeListed(const std::string &Name);
  TGitTextRule ListedTextRule(const std::string &Folder, const std::string &LastName);
  // Items are still produced: not halted, or in order the first is not
  // produced yet.
  bool Producing() const;
  void Push(TRunItem Item);
  // Hands the items of FFound over to the workers.
  void HandOver();
  void Work(std::size_t Worker);
  // Does Slot and then the items put off that come into their turn by it;
  // false when Slot itself was put off.
  bool Take(TSlot &Slot, std::size_t Worker);
  bool Process(TSlot &Slot, std::size_t Worker);
  void ProcessInTurn(TSlot &Slot, std::size_t Worker);
  // The conversion (check, restore) of a file item; Stop as
  // TFilePolicy::Stop, InWork for its progress (none: not tracked).
  void ConvertItem(TRunOutcome &Outcome, const std::atomic<bool> *Stop, TInWork *InWork);
  // Number is done (InOrder); returns the item put off that is in its turn
  // now, taken out of FDeferred.
  TSlot *Finished(std::uint64_t Number);
  void Report(TSlot &Slot);
  // No item from Number on is begun, and those in work stop.
  void HaltFrom(std::uint64_t Number);

  const TRunInput FInput;
  TRunSettings FSettings;
  TRunReport &FReport;
  const std::size_t FWindow;
  // Halted: no further item is produced. The items from FStopFrom on are
  // not begun, and stop when in work; a failure that stops the run sets it
  // to the item after it, so that the items before it are done, as they
  // would be one after the other; Halt to 0 (FHaltAsked).
  std::atomic<bool> FHalt = false;
  std::atomic<std::uint64_t> FStopFrom = UINT64_MAX;
  std::atomic<bool> FHaltAsked = false;
  // The producer is in the walk's own work (listing a folder, reading git's
  // rules), with no file in hand: once halted, the run does not wait for it.
  std::atomic<bool> FWalking = false;

  // One mutex; a condition for each kind of waiter, so that a change wakes
  // only the thread it concerns: the producer waits for room in the window,
  // the workers for an item, the reporter (and a halt) for an item done.
  std::mutex FMutex;
  std::condition_variable FRoom;
  std::condition_variable FWork;
  std::condition_variable FDone;
  std::deque<TSlot> FSlots;
  // The number of the first slot held, and of the next one to take.
  std::uint64_t FFirst = 0;
  std::uint64_t FNextToTake = 0;
  // The number the next item pushed gets (the producer's alone).
  std::uint64_t FNextNumber = 0;
  // The workers waiting for an item (under FMutex; read by the producer
  // without it, to hand over what it holds at once).
  std::atomic<std::size_t> FIdle = 0;
  // The items the producer found and has not handed over yet (the
  // producer's alone): handed over a batch at a time while every worker is
  // busy.
  std::vector<TSlot> FFound;
  static constexpr std::size_t HandOverMost = 16;
  bool FProduced = false;
  bool FAllProduced = false;
  bool FLeftTheWalk = false;
  bool FWalked = false;

  std::uint64_t FFilesFound = 0;
  std::uint64_t FFilesDone = 0;
  std::atomic<std::uint64_t> FBytesDone = 0;
  // Each worker's file in work.
  std::vector<TInWork> FInWork;

  // The items done (InOrder): all before FDoneBelow, and those after it;
  // the items that would change, put off until their turn (their slots stay
  // in FSlots, in work, until done).
  std::mutex FTurnMutex;
  std::uint64_t FDoneBelow = 0;
  std::set<std::uint64_t> FDoneAbove;
  std::map<std::uint64_t, TSlot *> FDeferred;
  // A look ahead: a file that would change is left as it is.
  const std::atomic<bool> FLookOnly = true;

  // The git rules of each folder that names of a list lie in, and the
  // folder's place in their work tree (the producer's alone).
  std::map<std::string, std::pair<std::shared_ptr<const TGitRules>, std::string>> FListedRules;

  // The reporter's alone until the run has ended.
  std::uint64_t FCounts[RunResultCount] = {};
};
