#include "Walk.h"

#include "Glob.h"
#include "JournalRecord.h"
#include "Stores.h"

#include <algorithm>
#include <string_view>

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
  // The folder held for its files, once one is found.
  std::shared_ptr<const THeldFolder> Held;
};

namespace {

// What joins a folder's name for the user to the names in it: the system's
// own separator. The paths the globs match always use "/".
#ifdef _WIN32
constexpr char Separator = '\\';
#else
constexpr char Separator = '/';
#endif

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
  auto Root = std::make_unique<TLevel>();
  Root->List = std::make_unique<TFolderList>(FolderName);
  Root->Entries = Root->List->Entries();
  Sort(Root->Entries);
  Root->Name = FolderName;
  if (!Root->Name.empty() && Root->Name.back() != '/'
#ifdef _WIN32
      && Root->Name.back() != '\\' && Root->Name.back() != ':'
#endif
  )
    Root->Name += Separator;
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
  FLevels.push_back(std::move(Root));
}

TFolderWalk::~TFolderWalk() = default;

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

void TFolderWalk::Enter(const TFolderEntry &Entry, const std::string &Name, const std::string &Relative)
{
  const TLevel &Parent = *FLevels.back();
  auto Level = std::make_unique<TLevel>();
  Level->List = std::make_unique<TFolderList>(*Parent.List, Entry.Name);
  Level->Entries = Level->List->Entries();
  // A git repository's store under another name (a bare repository, a
  // mirror, a backup) is known by what it holds.
  if (IsGitStore(*Level->List, &Level->Entries))
    return;
  Sort(Level->Entries);
  Level->Name = Name + Separator;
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
  FLevels.push_back(std::move(Level));
}

bool TFolderWalk::Next(TFound &Found)
{
  while (!FLevels.empty()) {
    TLevel &Level = *FLevels.back();
    if (Level.Next == Level.Entries.size()) {
      FLevels.pop_back();
      continue;
    }
    const TFolderEntry Entry = std::move(Level.Entries[Level.Next++]);
    const std::string Relative = Level.Relative + Entry.Name;
    Found.Name = Level.Name + Entry.Name;
    Found.Error = nullptr;
    Found.GitText = TGitTextRule::None;
    Found.GitRules = nullptr;
    Found.GitPath.clear();
    Found.Listed = {};
    TEntryKind Kind = Entry.Kind;
    if (Kind == TEntryKind::File) {
      // The file is taken as it stands now: what is converted later must be
      // this very file, in this very folder.
      try {
        if (!Level.Held)
          Level.Held = Level.List->Held(Level.Name);
      } catch (...) {
        Found.Kind = TFound::TKind::Failed;
        Found.Error = std::current_exception();
        return true;
      }
      const std::optional<TEntryIdentity> Identity = Level.List->IdentityOf(Entry);
      if (!Identity || Identity->Kind == TEntryKind::Folder)
        continue; // gone, or another folder now: never entered unlisted
      Kind = Identity->Kind;
      if (Kind == TEntryKind::File)
        Found.Listed = {Level.Held, Entry.Name, Identity->Device, Identity->Inode};
    }
    switch (Kind) {
    case TEntryKind::Folder:
      try {
        Enter(Entry, Found.Name, Relative);
      } catch (...) {
        Found.Kind = TFound::TKind::Failed;
        Found.Error = std::current_exception();
        return true;
      }
      continue;
    case TEntryKind::File:
      Found.Kind = TFound::TKind::File;
      if (Level.GitAttributes && FRules.GitAttributesLater) {
        Found.GitRules = Level.Git;
        Found.GitPath = Level.GitPath + Entry.Name;
      } else if (Level.GitAttributes) {
        Found.GitText = Level.Git->TextRule(Level.GitPath + Entry.Name);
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
