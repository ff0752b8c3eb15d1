#include "Walk.h"

#include "Glob.h"
#include "JournalRecord.h"
#include "PathNames.h"
#include "ReadAheadSeam.h"
#include "Stores.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <sched.h>
#endif

struct TFolderWalk::TLevel {
  std::unique_ptr<TFolderList> List;
  std::vector<TFolderEntry> Entries;
  std::size_t Next = 0;
  // The folder's name for the user, ending in a separator, and its path
  // relative to the folder walked, "" or ending in "/".
  std::string Name;
  std::string Relative;
  // Git's rules for the folder (null: none), its path in their work tree
  // ("" or ending in "/"), and its full name without links ("" when no
  // rules are looked for), where a nested repository's rules are found.
  std::shared_ptr<const TGitRules> Git;
  std::string GitPath;
  std::string RealName;
  // Whether what git ignores in the folder is left out, and whether
  // git's attributes may say anything of its files.
  bool GitIgnores = false;
  bool GitAttributes = false;
  // What git's attributes say of the text of each entry that is a file
  // (None for the others), asked when the level was listed: empty when
  // they say nothing there, or when the caller asks them
  // (TWalkRules::GitAttributesLater).
  std::vector<TGitTextRule> TextRules;
  // The folder held for its files, once one is found.
  std::shared_ptr<const THeldFolder> Held;
  // Where the level stands in the walk: the place of each folder on its way
  // among its folder's entries, from the top. The walk reaches levels in the
  // order of their places.
  std::vector<std::uint32_t> Place;
  // The listing of each entry that is a folder (null for the others),
  // planned when the level was listed.
  std::vector<std::shared_ptr<TListing>> Listings;
};

// The listing of one folder: planned, then listed once, by a read-ahead
// thread or by the walk when it reaches the folder first.
struct TFolderWalk::TListing {
  // The level it is a folder of: in the walk (or ahead of it) until every
  // listing of its folders is done.
  const TLevel *Parent = nullptr;
  TFolderEntry Entry;
  std::string Name;
  std::string Relative;
  std::vector<std::uint32_t> Place;
  enum class TState { Planned, Listing, Listed } State = TState::Planned;
  // Taken by a read-ahead thread, and counted in what it holds.
  bool Ahead = false;
  // What the listing gave: the level (null for a store), or its failure.
  std::shared_ptr<TLevel> Level;
  std::exception_ptr Error;
};

// The threads that list folders ahead of the walk: they take the planned
// listing that the walk reaches first, while fewer than ListedAheadMost
// listings they made wait for the walk; each listing plans those of its
// folders.
class TFolderWalk::TReadAhead {
public:
  TReadAhead(const TFolderWalk &Walk, int Threads) : FWalk(Walk)
  {
    for (int Thread = 0; Thread < Threads; ++Thread)
      FThreads.emplace_back([this] { Run(); });
  }
  TReadAhead(const TReadAhead &) = delete;
  TReadAhead &operator=(const TReadAhead &) = delete;
  // A listing in work is ended; the planned ones are dropped.
  ~TReadAhead()
  {
    {
      const std::lock_guard Lock(FMutex);
      FEnding = true;
    }
    FWake.notify_all();
    for (std::thread &Thread : FThreads)
      Thread.join();
  }

  // Gives the listings of Level's folders to the threads.
  void Plan(const TLevel &Level)
  {
    bool Any = false;
    {
      const std::lock_guard Lock(FMutex);
      for (const std::shared_ptr<TListing> &Listing : Level.Listings) {
        if (Listing) {
          FPlanned.insert(Listing);
          Any = true;
        }
      }
    }
    if (Any)
      FWake.notify_all();
  }

  // Makes Listing listed: waits while a thread lists it, lists it here when
  // none has taken it yet.
  void Take(TListing &Listing)
  {
    std::unique_lock Lock(FMutex);
    if (Listing.State == TListing::TState::Planned) {
      FPlanned.erase(FPlanned.find(Listing));
      Listing.State = TListing::TState::Listing;
      Lock.unlock();
      ReadAheadAt(TReadAheadPoint::Itself, Listing.Relative);
      FWalk.ListNow(Listing);
      Lock.lock();
      Listing.State = TListing::TState::Listed;
    } else if (Listing.State == TListing::TState::Listing) {
      Lock.unlock();
      ReadAheadAt(TReadAheadPoint::Waiting, Listing.Relative);
      Lock.lock();
      FListed.wait(Lock, [&] { return Listing.State == TListing::TState::Listed; });
    }
    if (Listing.Ahead) {
      Listing.Ahead = false;
      --FHeld;
      Lock.unlock();
      FWake.notify_one();
    }
  }

private:
  // The walk reaches listings in the order of their places.
  struct TByPlace {
    using is_transparent = void;
    static const std::vector<std::uint32_t> &PlaceOf(const std::shared_ptr<TListing> &Listing)
    {
      return Listing->Place;
    }
    static const std::vector<std::uint32_t> &PlaceOf(const TListing &Listing) { return Listing.Place; }
    template <typename TLeft, typename TRight> bool operator()(const TLeft &Left, const TRight &Right) const
    {
      return PlaceOf(Left) < PlaceOf(Right);
    }
  };

  void Run()
  {
    std::unique_lock Lock(FMutex);
    for (;;) {
      Lock.unlock();
      ReadAheadAt(TReadAheadPoint::Picking, std::string());
      Lock.lock();
      FWake.wait(Lock, [&] { return FEnding || (!FPlanned.empty() && FHeld < ListedAheadMost); });
      if (FEnding)
        return;
      const std::shared_ptr<TListing> Listing = *FPlanned.begin();
      FPlanned.erase(FPlanned.begin());
      Listing->State = TListing::TState::Listing;
      Listing->Ahead = true;
      ++FHeld;
      Lock.unlock();
      ReadAheadAt(TReadAheadPoint::Taken, Listing->Relative);
      FWalk.ListNow(*Listing);
      ReadAheadAt(TReadAheadPoint::Listed, Listing->Relative);
      Lock.lock();
      Listing->State = TListing::TState::Listed;
      FListed.notify_all();
    }
  }

  const TFolderWalk &FWalk;
  // The folders listed ahead and not reached yet, at most: each holds its
  // folder open, its entries and the planned listings of its folders.
  static constexpr std::size_t ListedAheadMost = 64;
  std::mutex FMutex;
  std::condition_variable FWake;
  std::condition_variable FListed;
  std::set<std::shared_ptr<TListing>, TByPlace> FPlanned;
  std::size_t FHeld = 0;
  bool FEnding = false;
  std::vector<std::thread> FThreads;
};

namespace {

// Sorted bytewise (std::string compares its bytes as unsigned char).
void Sort(std::vector<TFolderEntry> &Entries)
{
  std::sort(Entries.begin(), Entries.end(),
            [](const TFolderEntry &Left, const TFolderEntry &Right) { return Left.Name < Right.Name; });
}

bool HasEntry(const std::vector<TFolderEntry> &Entries, std::string_view Name)
{
  return std::any_of(Entries.begin(), Entries.end(), [&](const TFolderEntry &Entry) { return Entry.Name == Name; });
}

bool AnyMatches(const std::vector<std::string> &Globs, std::string_view Name, std::string_view Relative)
{
  return std::any_of(Globs.begin(), Globs.end(), [&](const std::string &Glob) {
    return IsPathGlob(Glob) ? GlobMatches(PathGlob(Glob), Relative) : GlobMatches(Glob, Name);
  });
}

// The threads of a walk's read-ahead (ReadAheadSeam.h).
int ReadAheadThreadCount()
{
  const int Asked = ReadAheadThreads.load();
  if (Asked >= 0)
    return Asked;
  int Processors = static_cast<int>(std::thread::hardware_concurrency());
#ifndef _WIN32
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (::sched_getaffinity(0, sizeof Set, &Set) == 0)
    Processors = CPU_COUNT(&Set);
#endif
  // One processor: the walk lists as fast as another thread would.
  return Processors <= 1 ? 0 : std::min(Processors, DefaultReadAheadThreads);
}

} // namespace

bool GlobsLeaveOut(const TWalkRules &Rules, std::string_view Relative, bool Folder)
{
  const std::size_t Slash = Relative.rfind('/');
  const std::string_view Name = Slash == std::string_view::npos ? Relative : Relative.substr(Slash + 1);
  if (AnyMatches(Rules.Exclude, Name, Relative))
    return true;
  return !Folder && !Rules.Include.empty() && !AnyMatches(Rules.Include, Name, Relative);
}

bool IsVersionControlFolder(const std::string &Name) noexcept
{
  return StoreNamed(Name, true) != TStore::None;
}

TFolderWalk::TFolderWalk(const std::string &FolderName, const TWalkRules &Rules) : FRules(Rules)
{
  RefuseStore(FolderName);
  auto Root = std::make_shared<TLevel>();
  Root->List = std::make_unique<TFolderList>(FolderName);
  Root->Entries = Root->List->Entries();
  Sort(Root->Entries);
  // Joined to the names in it by the system's own separator; the paths the
  // globs match always use "/".
  Root->Name = WithEndSeparator(FolderName);
  if (FRules.GitIgnore || FRules.GitAttributes) {
    Root->Git = TGitRules::Enclosing(FolderName, Root->GitPath, Root->RealName);
    if (Root->Git && FRules.GitIgnore)
      Root->Git->CheckRulesFiles(Root->GitPath);
    // A folder that git ignores was named on purpose: git's rules would
    // leave out all of it.
    Root->GitIgnores =
        FRules.GitIgnore && Root->Git &&
        !(!Root->GitPath.empty() && Root->Git->Ignored(Root->GitPath.substr(0, Root->GitPath.size() - 1), true));
    Root->GitAttributes = FRules.GitAttributes && Root->Git && Root->Git->AttributesMayApply(Root->GitPath);
    if (Root->GitAttributes)
      Root->Git->CheckAttributesFiles(Root->GitPath);
  }
  LeaveOut(*Root);
  AskAttributes(*Root);
  const bool Folders = std::any_of(Root->Entries.begin(), Root->Entries.end(),
                                   [](const TFolderEntry &Entry) { return Entry.Kind == TEntryKind::Folder; });
  if (const int Threads = ReadAheadThreadCount(); Folders && Threads > 0)
    FReadAhead = std::make_unique<TReadAhead>(*this, Threads);
  Plan(*Root);
  FLevels.push_back(std::move(Root));
}

TFolderWalk::~TFolderWalk()
{
  // No thread lists for the walk any more before its levels go.
  FReadAhead.reset();
}

bool TFolderWalk::Skipped(const TLevel &Level, const TFolderEntry &Entry, const std::string &Relative) const
{
  const bool Folder = Entry.Kind == TEntryKind::Folder;
  if (StoreNamed(Entry.Name, Folder) != TStore::None || (!Folder && IsJournalLastName(Entry.Name)))
    return true;
  if (GlobsLeaveOut(FRules, Relative, Folder))
    return true;
  return Level.GitIgnores && Level.Git->Ignored(Level.GitPath + Entry.Name, Folder);
}

void TFolderWalk::LeaveOut(TLevel &Level) const
{
  // Every entry is judged now, right after git's files for the folder were
  // checked, so that git's rules are never read from what stands there
  // later.
  std::erase_if(Level.Entries,
                [&](const TFolderEntry &Entry) { return Skipped(Level, Entry, Level.Relative + Entry.Name); });
}

void TFolderWalk::AskAttributes(TLevel &Level) const
{
  if (!Level.GitAttributes || FRules.GitAttributesLater)
    return;
  Level.TextRules.assign(Level.Entries.size(), TGitTextRule::None);
  for (std::size_t At = 0; At < Level.Entries.size(); ++At) {
    if (Level.Entries[At].Kind == TEntryKind::File)
      Level.TextRules[At] = Level.Git->TextRule(Level.GitPath + Level.Entries[At].Name);
  }
}

std::shared_ptr<TFolderWalk::TLevel> TFolderWalk::List(const TLevel &Parent, const TFolderEntry &Entry,
                                                       const std::string &Name, const std::string &Relative) const
{
  auto Level = std::make_shared<TLevel>();
  Level->List = std::make_unique<TFolderList>(*Parent.List, Entry.Name);
  Level->Entries = Level->List->Entries();
  // A git repository's store under another name (a bare repository, a
  // mirror, a backup) is known by what it holds.
  if (IsGitStore(*Level->List, &Level->Entries))
    return nullptr;
  Sort(Level->Entries);
  Level->Name = Name + PreferredSeparator;
  Level->Relative = Relative + "/";
  Level->Git = Parent.Git;
  Level->GitPath = Parent.GitPath + Entry.Name + "/";
  Level->GitIgnores = Parent.GitIgnores;
  Level->GitAttributes =
      Parent.GitAttributes || (FRules.GitAttributes && Level->Git && HasEntry(Level->Entries, ".gitattributes"));
  if (!Parent.RealName.empty()) {
    Level->RealName = Parent.RealName + "/" + Entry.Name;
    if (HasEntry(Level->Entries, ".git")) {
      if (auto Nested = TGitRules::At(Level->RealName)) {
        Level->Git = std::move(Nested);
        Level->GitPath.clear();
        Level->GitIgnores = FRules.GitIgnore;
        Level->GitAttributes = FRules.GitAttributes && Level->Git->AttributesMayApply("");
      }
    }
  }
  if (Level->Git && Level->GitIgnores)
    Level->Git->CheckRulesFiles(Level->GitPath);
  if (Level->Git && Level->GitAttributes)
    Level->Git->CheckAttributesFiles(Level->GitPath);
  LeaveOut(*Level);
  AskAttributes(*Level);
  return Level;
}

void TFolderWalk::Plan(TLevel &Level) const
{
  Level.Listings.resize(Level.Entries.size());
  for (std::size_t At = 0; At < Level.Entries.size(); ++At) {
    const TFolderEntry &Entry = Level.Entries[At];
    if (Entry.Kind != TEntryKind::Folder)
      continue;
    auto Listing = std::make_shared<TListing>();
    Listing->Parent = &Level;
    Listing->Entry = Entry;
    Listing->Name = Level.Name + Entry.Name;
    Listing->Relative = Level.Relative + Entry.Name;
    Listing->Place = Level.Place;
    Listing->Place.push_back(static_cast<std::uint32_t>(At));
    Level.Listings[At] = std::move(Listing);
  }
  if (FReadAhead)
    FReadAhead->Plan(Level);
}

void TFolderWalk::ListNow(TListing &Listing) const
{
  try {
    Listing.Level = List(*Listing.Parent, Listing.Entry, Listing.Name, Listing.Relative);
    if (Listing.Level) {
      Listing.Level->Place = Listing.Place;
      Plan(*Listing.Level);
    }
  } catch (...) {
    Listing.Level = nullptr;
    Listing.Error = std::current_exception();
  }
}

void TFolderWalk::Enter(TListing &Listing)
{
  if (FReadAhead)
    FReadAhead->Take(Listing);
  else
    ListNow(Listing);
  if (Listing.Error)
    std::rethrow_exception(Listing.Error);
  if (Listing.Level)
    FLevels.push_back(std::move(Listing.Level));
}

bool TFolderWalk::Next(TFound &Found)
{
  while (!FLevels.empty()) {
    TLevel &Level = *FLevels.back();
    if (Level.Next == Level.Entries.size()) {
      FLevels.pop_back();
      continue;
    }
    const std::size_t At = Level.Next++;
    const TFolderEntry Entry = std::move(Level.Entries[At]);
    Found.Name = Level.Name + Entry.Name;
    Found.Error = nullptr;
    Found.GitText = TGitTextRule::None;
    Found.GitRules = nullptr;
    Found.GitPath.clear();
    Found.Listed = {};
    TEntryKind Kind = Entry.Kind;
    if (Kind == TEntryKind::File) {
      // The file is taken as the listing saw it: what is converted later
      // must be this very file, in this very folder.
      try {
        if (!Level.Held)
          Level.Held = Level.List->Held(Level.Name);
      } catch (...) {
        Found.Kind = TFound::TKind::Failed;
        Found.Error = std::current_exception();
        return true;
      }
      const std::optional<TEntryIdentity> Identity = Level.List->IdentityOf(Entry);
      if (!Identity)
        continue;
      Found.Listed = {Level.Held, Entry.Name, Identity->Device, Identity->Inode};
    }
    switch (Kind) {
    case TEntryKind::Folder: {
      // The level goes once the walk is in its folder: nothing else holds
      // the listing.
      const std::shared_ptr<TListing> Listing = std::move(Level.Listings[At]);
      try {
        Enter(*Listing);
      } catch (...) {
        Found.Kind = TFound::TKind::Failed;
        Found.Error = std::current_exception();
        return true;
      }
      continue;
    }
    case TEntryKind::File:
      Found.Kind = TFound::TKind::File;
      if (!Level.TextRules.empty()) {
        Found.GitText = Level.TextRules[At];
      } else if (Level.GitAttributes) {
        Found.GitRules = Level.Git;
        Found.GitPath = Level.GitPath + Entry.Name;
      }
      return true;
    case TEntryKind::Link:
      Found.Kind = TFound::TKind::Link;
      return true;
    case TEntryKind::Other:
      Found.Kind = TFound::TKind::Special;
      return true;
    }
  }
  return false;
}

std::vector<std::string> ListFiles(const std::string &FolderName, const TWalkRules &Rules)
{
  std::vector<std::string> Files;
  TFolderWalk Walk(FolderName, Rules);
  TFound Found;
  while (Walk.Next(Found)) {
    if (Found.Kind == TFound::TKind::File)
      Files.push_back(Found.Name);
  }
  return Files;
}
