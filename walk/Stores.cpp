#include "Stores.h"

#include "PathNames.h"

#ifdef _WIN32
#include "WideNames.h"
#else
#include <climits>
#include <cstdlib>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace {

struct TStoreName {
  std::string_view Name;
  TStore Store;
};

constexpr std::array<TStoreName, 8> FolderNames = {{
    {".git", TStore::Git},
    {".hg", TStore::Mercurial},
    {".svn", TStore::Subversion},
    {".bzr", TStore::Bazaar},
    {"_darcs", TStore::Darcs},
    {"CVS", TStore::Cvs},
    {".jj", TStore::Jujutsu},
    {".pijul", TStore::Pijul},
}};

bool SameName(std::string_view Left, std::string_view Right) noexcept
{
#ifdef _WIN32
  return std::equal(Left.begin(), Left.end(), Right.begin(), Right.end(), [](char A, char B) {
    return std::tolower(static_cast<unsigned char>(A)) == std::tolower(static_cast<unsigned char>(B));
  });
#else
  return Left == Right;
#endif
}

// Fossil's checkout database, and the journals SQLite keeps beside it.
bool IsFossilName(std::string_view Name) noexcept
{
  for (const std::string_view Database : {std::string_view(".fslckout"), std::string_view("_FOSSIL_")}) {
    if (Name.size() < Database.size() || !SameName(Name.substr(0, Database.size()), Database))
      continue;
    const std::string_view Rest = Name.substr(Database.size());
    if (Rest.empty() || SameName(Rest, "-journal") || SameName(Rest, "-wal") || SameName(Rest, "-shm"))
      return true;
  }
  return false;
}

bool IsHex(std::string_view Text) noexcept
{
  return std::all_of(Text.begin(), Text.end(),
                     [](char Byte) { return std::isxdigit(static_cast<unsigned char>(Byte)); });
}

// Whether the bytes of a HEAD file make it one, as git reads it: "ref:",
// blanks, then a name under "refs/"; or an object name (SHA-1 or SHA-256)
// at its start.
bool IsHeadReference(std::string_view Bytes) noexcept
{
  if (Bytes.starts_with("ref:")) {
    std::string_view Name = Bytes.substr(4);
    while (!Name.empty() && std::isspace(static_cast<unsigned char>(Name.front())))
      Name.remove_prefix(1);
    if (Name.starts_with("refs/"))
      return true;
  }
  return (Bytes.size() >= 40 && IsHex(Bytes.substr(0, 40))) || (Bytes.size() >= 64 && IsHex(Bytes.substr(0, 64)));
}

std::string Description(TStore Store)
{
  switch (Store) {
  case TStore::None:
    break;
  case TStore::Git:
    return "git's store (.git)";
  case TStore::BareGit:
    return "a git repository's own store (a bare repository)";
  case TStore::Mercurial:
    return "Mercurial's store (.hg)";
  case TStore::Subversion:
    return "Subversion's store (.svn)";
  case TStore::Bazaar:
    return "Bazaar's store (.bzr)";
  case TStore::Darcs:
    return "Darcs's store (_darcs)";
  case TStore::Cvs:
    return "CVS's store (CVS)";
  case TStore::Jujutsu:
    return "Jujutsu's store (.jj)";
  case TStore::Pijul:
    return "Pijul's store (.pijul)";
  case TStore::Fossil:
    return "Fossil's checkout database";
  }
  return "a version-control store";
}

// Name's full path, links resolved where the system can (POSIX); for a name
// that does not exist, its folder's.
std::string FullNameOf(const std::string &Name)
{
#ifdef _WIN32
  return FullPathName(Name);
#else
  if (char *const Real = ::realpath(Name.c_str(), nullptr)) {
    std::string Result = Real;
    std::free(Real);
    return Result;
  }
  const std::size_t Last = Name.find_last_of('/');
  const std::string Folder = Last == std::string::npos ? "." : Last == 0 ? "/" : Name.substr(0, Last);
  if (char *const Real = ::realpath(Folder.c_str(), nullptr)) {
    std::string Result = Real;
    std::free(Real);
    return Result + "/" + (Last == std::string::npos ? Name : Name.substr(Last + 1));
  }
  return Name;
#endif
}

} // namespace

TStore StoreNamed(std::string_view Name, bool Folder) noexcept
{
  if (!Folder)
    return SameName(Name, ".git") ? TStore::Git : IsFossilName(Name) ? TStore::Fossil : TStore::None;
  for (const TStoreName &Store : FolderNames) {
    if (SameName(Name, Store.Name))
      return Store.Store;
  }
  return TStore::None;
}

bool IsGitStore(const TFolderList &Folder, const std::vector<TFolderEntry> *Entries)
{
  const auto KindOf = [&](const std::string &Name) -> std::optional<TEntryKind> {
    if (Entries == nullptr)
      return Folder.KindOfEntry(Name);
    const auto Entry = std::find_if(Entries->begin(), Entries->end(),
                                    [&](const TFolderEntry &Candidate) { return SameName(Candidate.Name, Name); });
    if (Entry == Entries->end())
      return std::nullopt;
    return Entry->Kind;
  };
  // A folder, or a link that may lead to one.
  const auto FolderLike = [&](const std::string &Name) {
    const std::optional<TEntryKind> Kind = KindOf(Name);
    return Kind == TEntryKind::Folder || Kind == TEntryKind::Link;
  };
  const std::optional<TEntryKind> Head = KindOf("HEAD");
  if (Head == TEntryKind::File) {
    const std::optional<std::string> Bytes = Folder.ReadStart("HEAD", 255);
    if (!Bytes || !IsHeadReference(*Bytes))
      return false;
  } else if (Head != TEntryKind::Link) {
    return false;
  }
  return (FolderLike("objects") && FolderLike("refs")) || KindOf("commondir") == TEntryKind::File;
}

EVersionControlStore::EVersionControlStore(TStore Store, bool Inside)
    : Exception((Inside ? "This lies inside " : "This is ") + Description(Store) +
                "; version-control stores are never converted"),
      FStore(Store)
{
}

void RefuseStore(const std::string &Name)
{
  const std::string Full = WithoutEndSeparatorsButRoot(FullNameOf(Name));
  const bool NamedFolder = IsFolderName(Full);
  // The names on the way, as [start, end) in Full: each a folder but the
  // last, which is what it is.
  std::vector<std::pair<std::size_t, std::size_t>> Parts;
  for (std::size_t At = 0, Start = 0; At <= Full.size(); ++At) {
    if (At < Full.size() && !IsPathSeparator(Full[At]))
      continue;
    if (At > Start)
      Parts.emplace_back(Start, At);
    Start = At + 1;
  }
  for (std::size_t Index = 0; Index < Parts.size(); ++Index) {
    const bool Last = Index + 1 == Parts.size();
    const std::string_view Part =
        std::string_view(Full).substr(Parts[Index].first, Parts[Index].second - Parts[Index].first);
    if (const TStore Store = StoreNamed(Part, !Last || NamedFolder); Store != TStore::None)
      throw EVersionControlStore(Store, !Last);
  }
  // Each folder from Name itself (when it is one) up to the top, looked at
  // for a git store by its contents.
  for (std::size_t Index = Parts.size(); Index-- > 0;) {
    const bool Itself = Index + 1 == Parts.size();
    if (Itself && !NamedFolder)
      continue;
    std::string Folder = Full.substr(0, Parts[Index].second);
    if (Folder.back() == ':')
      Folder += '\\';
    bool Store = false;
    try {
      const TFolderList List(Folder);
      Store = IsGitStore(List);
    } catch (const EInOutError &) {
      // A folder that cannot be opened holds nothing that could be
      // converted.
    }
    if (Store)
      throw EVersionControlStore(TStore::BareGit, !Itself);
  }
}
