#include "GitRules.h"

#include "Errors.h"

#include <git2.h>

#ifdef _WIN32
#include "WideNames.h"

#include <windows.h>

#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <string_view>

namespace {

// libgit2 set up once for the process. Its owner check stays on: a
// repository that another user owns is not opened unless the user's own
// configuration trusts it (safe.directory), as git does.
void InitialiseOnce()
{
  static const bool Initialised = [] {
    git_libgit2_init();
    return true;
  }();
  (void)Initialised;
}

#ifndef _WIN32
// What stands at Name, looked at through a handle that opens nothing (no
// FIFO waited for, no device opened): "" for a regular file, a folder or
// nothing at all, else what it is. A symbolic link is followed only when
// FollowLinks says so.
std::string OddKindAt(const std::string &Name, bool FollowLinks)
{
  const int Handle = ::open(Name.c_str(), O_PATH | O_CLOEXEC | (FollowLinks ? 0 : O_NOFOLLOW));
  if (Handle < 0)
    return {};
  struct stat Status {};
  const bool Known = ::fstat(Handle, &Status) == 0;
  ::close(Handle);
  if (!Known || S_ISREG(Status.st_mode) || S_ISDIR(Status.st_mode))
    return {};
  if (S_ISLNK(Status.st_mode))
    return "symbolic link";
  if (S_ISFIFO(Status.st_mode))
    return "FIFO";
  if (S_ISSOCK(Status.st_mode))
    return "socket";
  return "device";
}
#endif

#ifdef _WIN32
// The name Name as libgit2 and the walk join it: "/" between names, no
// "\\?\" in front ("\\?\UNC\server\share" as "//server/share").
std::string ForwardSlashed(std::string Name)
{
  if (Name.starts_with("\\\\?\\UNC\\"))
    Name = "\\\\" + Name.substr(8);
  else if (Name.starts_with("\\\\?\\"))
    Name.erase(0, 4);
  std::replace(Name.begin(), Name.end(), '\\', '/');
  return Name;
}

// What a reparse point of the tag Tag is when it stands for another name (a
// symbolic link, a junction, or a tag not known, as the walk takes them);
// "" for one that is the file itself (a deduplicated or cloud file).
std::string LinkKind(DWORD Tag)
{
  if (Tag == IO_REPARSE_TAG_SYMLINK)
    return "symbolic link";
  if (Tag == IO_REPARSE_TAG_MOUNT_POINT)
    return "junction";
  if (Tag == 0 || IsReparseTagNameSurrogate(Tag))
    return "reparse point";
  return {};
}

// What stands at Name: "" for a regular file, a folder or nothing at all,
// else what it is. A reparse point that stands for another name is what it
// is unless FollowLinks says so (told by the folder's listing, which wine
// also gives for a host's link); the rest is looked at through a handle
// opened for its attributes only (no data read, no pipe's other end waited
// for).
std::string OddKindAt(const std::string &Name, bool FollowLinks)
{
  const std::wstring Path = SystemPath(Name);
  if (!FollowLinks) {
    const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
    if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      WIN32_FIND_DATAW Found{};
      const HANDLE Search = ::FindFirstFileW(Path.c_str(), &Found);
      DWORD Tag = 0;
      if (Search != INVALID_HANDLE_VALUE) {
        Tag = Found.dwReserved0;
        ::FindClose(Search);
      }
      if (std::string Kind = LinkKind(Tag); !Kind.empty())
        return Kind;
    }
  }
  const HANDLE Handle = ::CreateFileW(
      Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (FollowLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return {};
  FILE_ATTRIBUTE_TAG_INFO Information{};
  const bool Known = ::GetFileInformationByHandleEx(Handle, FileAttributeTagInfo, &Information, sizeof Information);
  const DWORD Type = ::GetFileType(Handle);
  ::CloseHandle(Handle);
  if (Type == FILE_TYPE_PIPE)
    return "named pipe";
  if (Type == FILE_TYPE_CHAR || (Known && (Information.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0))
    return "device";
  if (!FollowLinks && Known && (Information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return LinkKind(Information.ReparseTag);
  return {};
}

// The owner of Name as a security descriptor gives it, through Descriptor
// (freed by the caller with LocalFree); null when it cannot be told.
PSID OwnerOf(const std::string &Name, PSECURITY_DESCRIPTOR &Descriptor)
{
  Descriptor = nullptr;
  const HANDLE Handle =
      ::CreateFileW(SystemPath(Name).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return nullptr;
  PSID Owner = nullptr;
  const DWORD Result = ::GetSecurityInfo(Handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &Owner, nullptr, nullptr,
                                         nullptr, &Descriptor);
  ::CloseHandle(Handle);
  if (Result != ERROR_SUCCESS || Owner == nullptr || !::IsValidSid(Owner))
    return nullptr;
  return Owner;
}

// Whether the process's user is Sid.
bool IsCurrentUser(PSID Sid)
{
  HANDLE Token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &Token))
    return false;
  DWORD Size = 0;
  ::GetTokenInformation(Token, TokenUser, nullptr, 0, &Size);
  std::vector<unsigned char> Buffer(Size == 0 ? 1 : Size);
  bool Same = false;
  if (::GetTokenInformation(Token, TokenUser, Buffer.data(), Size, &Size))
    Same = ::EqualSid(reinterpret_cast<TOKEN_USER *>(Buffer.data())->User.Sid, Sid) != 0;
  ::CloseHandle(Token);
  return Same;
}

// True when the work tree Top or its git folder GitFolder belongs to
// another user than the one who runs this, as libgit2 and git for Windows
// judge it: the user's own is theirs, and so is what the Administrators or
// the system own when the user is an administrator. A file system that
// keeps no owners (FAT) names Everyone, which is not the user: git trusts
// such a repository only through safe.directory too. Where no owner can be
// read at all, libgit2 opens nothing either, and nobody else is named.
bool OwnedByAnother(const std::string &Top, const std::string &GitFolder)
{
  for (const std::string &Name : {Top, GitFolder}) {
    if (Name.empty())
      continue;
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    const PSID Owner = OwnerOf(Name, Descriptor);
    bool Another = false;
    if (Owner != nullptr && !IsCurrentUser(Owner)) {
      BOOL Member = FALSE;
      const bool Administrators =
          ::IsWellKnownSid(Owner, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(Owner, WinLocalSystemSid);
      Another = !(Administrators && ::CheckTokenMembership(nullptr, Owner, &Member) && Member);
    }
    ::LocalFree(Descriptor);
    if (Another)
      return true;
  }
  return false;
}

// The full name of Name with its links resolved, as libgit2 writes it.
std::string RealNameOf(const std::string &Name)
{
  const HANDLE Handle = ::CreateFileW(SystemPath(Name).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return {};
  std::wstring Final(MAX_PATH, L'\0');
  DWORD Length = ::GetFinalPathNameByHandleW(Handle, Final.data(), static_cast<DWORD>(Final.size()), 0);
  if (Length >= Final.size()) {
    Final.resize(Length);
    Length = ::GetFinalPathNameByHandleW(Handle, Final.data(), static_cast<DWORD>(Final.size()), 0);
  }
  ::CloseHandle(Handle);
  if (Length == 0 || Length >= Final.size())
    return {};
  Final.resize(Length);
  std::string Real = ForwardSlashed(Utf8Text(Final));
  // A drive's root keeps its "/"; no other folder ends in one.
  if (Real.size() > 3 && Real.back() == '/')
    Real.pop_back();
  return Real;
}

// Whether FileName names something (an attributes file that git would read),
// asked by opening it for its attributes only: wine has no attributes to
// give of a host's FIFO, but opens it.
bool Exists(const std::string &FileName)
{
  if (FileName.empty())
    return false;
  const HANDLE Handle = ::CreateFileW(SystemPath(FileName).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return false;
  ::CloseHandle(Handle);
  return true;
}

// The first of the folders that libgit2 looks in for the configuration
// level Level (the user's own folder of git's files, or the system's) that
// holds a file named LastName, with that name; "" when none holds one.
std::string FoundInSearchPath(git_config_level_t Level, const char *LastName)
{
  git_buf Path = GIT_BUF_INIT;
  std::string Folders;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, Level, &Path) == 0 && Path.ptr != nullptr)
    Folders = Path.ptr;
  git_buf_dispose(&Path);
  for (std::size_t Start = 0; Start < Folders.size();) {
    std::size_t End = Folders.find(GIT_PATH_LIST_SEPARATOR, Start);
    if (End == std::string::npos)
      End = Folders.size();
    if (End > Start) {
      std::string Name = Folders.substr(Start, End - Start) + "/" + LastName;
      if (Exists(Name))
        return Name;
    }
    Start = End + 1;
  }
  return {};
}
#endif

// Name as the user is shown it: with the system's separator.
std::string Shown(std::string Name)
{
#ifdef _WIN32
  std::replace(Name.begin(), Name.end(), '/', '\\');
#endif
  return Name;
}

// Throws unless Name, a file git's ignore rules are read from, is a regular
// file or absent.
void CheckRulesFile(const std::string &Name, bool FollowLinks)
{
  const std::string Kind = OddKindAt(Name, FollowLinks);
  if (!Kind.empty())
    throw Exception("Not walked: git's ignore rules would be read from " + Shown(Name) + ", which is a " + Kind +
                    ", not a plain file (--no-ignore walks it without git's rules)");
}

// Throws unless Name, a file git's attributes are read from, is a regular
// file or absent.
void CheckAttributesFile(const std::string &Name, bool FollowLinks)
{
  const std::string Kind = OddKindAt(Name, FollowLinks);
  if (!Kind.empty())
    throw Exception("Not walked: git's attributes would be read from " + Shown(Name) + ", which is a " + Kind +
                    ", not a plain file (--no-attributes walks it without them)");
}

// The folder Name without its last "/".
std::string WithoutSlash(std::string Name)
{
  if (Name.size() > 1 && Name.back() == '/')
    Name.pop_back();
  return Name;
}

#ifndef _WIN32
// True when the work tree Top or its git folder GitFolder belongs to
// another user than the one who runs this.
bool OwnedByAnother(const std::string &Top, const std::string &GitFolder)
{
  for (const std::string &Name : {Top, GitFolder}) {
    struct stat Status {};
    if (!Name.empty() && ::lstat(Name.c_str(), &Status) == 0 && Status.st_uid != ::geteuid())
      return true;
  }
  return false;
}
#endif

// A repository that git does not trust: refused with the way out.
[[noreturn]] void RefuseUntrusted(const std::string &Top)
{
  throw Exception("Not walked: the git repository " + ShellQuoted(Top) +
                  " belongs to another user, and git does not trust it; to trust it: git config --global --add "
                  "safe.directory " +
                  ShellQuoted(Top) + " (or walk with --no-ignore)");
}

// The files beside .gitignore that git's rules for Repository are read
// from: info/exclude, the index, and the excludes file its configuration
// names (or the user's default one).
std::vector<std::pair<std::string, bool>> RulesFilesOf(git_repository *Repository)
{
  std::vector<std::pair<std::string, bool>> Files;
  git_buf Path{};
  if (git_repository_item_path(&Path, Repository, GIT_REPOSITORY_ITEM_INFO) == 0)
    Files.emplace_back(std::string(Path.ptr) + "exclude", false);
  git_buf_dispose(&Path);
  if (git_repository_item_path(&Path, Repository, GIT_REPOSITORY_ITEM_INDEX) == 0)
    Files.emplace_back(Path.ptr, false);
  git_buf_dispose(&Path);
  git_config *Configuration = nullptr;
  if (git_repository_config_snapshot(&Configuration, Repository) == 0) {
    // The user's own choice of file: its links are followed.
    if (git_config_get_path(&Path, Configuration, "core.excludesfile") == 0) {
      Files.emplace_back(Path.ptr, true);
#ifdef _WIN32
    } else if (std::string Found = FoundInSearchPath(GIT_CONFIG_LEVEL_XDG, "ignore"); !Found.empty()) {
      Files.emplace_back(std::move(Found), true);
#else
    } else if (const char *const Config = std::getenv("XDG_CONFIG_HOME"); Config != nullptr && *Config != 0) {
      Files.emplace_back(std::string(Config) + "/git/ignore", true);
    } else if (const char *const Home = std::getenv("HOME"); Home != nullptr && *Home != 0) {
      Files.emplace_back(std::string(Home) + "/.config/git/ignore", true);
#endif
    }
    git_buf_dispose(&Path);
    git_config_free(Configuration);
  }
  return Files;
}

#ifndef _WIN32
std::string RealNameOf(const std::string &Name)
{
  char *const Real = ::realpath(Name.c_str(), nullptr);
  if (Real == nullptr)
    return {};
  std::string Result = Real;
  std::free(Real);
  return Result;
}

// Whether FileName names something (an attributes file that git would read).
bool Exists(const std::string &FileName)
{
  struct stat Status {};
  return !FileName.empty() && ::stat(FileName.c_str(), &Status) == 0;
}
#endif

// The user's attributes file as git finds it: core.attributesFile, else
// $XDG_CONFIG_HOME/git/attributes, else ~/.config/git/attributes.
std::string UserAttributesFile(git_repository *Repository)
{
  git_config *Config = nullptr;
  std::string Name;
  if (git_repository_config_snapshot(&Config, Repository) == 0) {
    git_buf Path = GIT_BUF_INIT;
    if (git_config_get_path(&Path, Config, "core.attributesFile") == 0 && Path.ptr != nullptr)
      Name = Path.ptr;
    git_buf_dispose(&Path);
    git_config_free(Config);
  }
  if (!Name.empty())
    return Name;
#ifdef _WIN32
  return FoundInSearchPath(GIT_CONFIG_LEVEL_XDG, "attributes");
#else
  if (const char *const Xdg = std::getenv("XDG_CONFIG_HOME"); Xdg != nullptr && *Xdg != '\0')
    return std::string(Xdg) + "/git/attributes";
  if (const char *const Home = std::getenv("HOME"); Home != nullptr && *Home != '\0')
    return std::string(Home) + "/.config/git/attributes";
  return {};
#endif
}

} // namespace

TGitRules::TGitRules(void *Repository) : FRepository(Repository)
{
  auto *const Git = static_cast<git_repository *>(Repository);
  // The repository's own file is never a link; the user's and the system's
  // are the user's and the system's choice.
  FAttributesFiles = {{std::string(git_repository_path(Git)) + "info/attributes", false},
                      {UserAttributesFile(Git), true},
#ifdef _WIN32
                      {FoundInSearchPath(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes"), true}};
#else
                      {"/etc/gitattributes", true}};
#endif
  FSharedAttributes = std::any_of(FAttributesFiles.begin(), FAttributesFiles.end(),
                                  [](const auto &File) { return Exists(File.first); });
}

TGitRules::~TGitRules()
{
  git_repository_free(static_cast<git_repository *>(FRepository));
}

std::shared_ptr<const TGitRules> TGitRules::Enclosing(const std::string &FolderName, std::string &PathInTree,
                                                      std::string &RealName)
{
  InitialiseOnce();
  RealName = RealNameOf(FolderName);
  if (RealName.empty())
    return nullptr;
  git_repository *Repository = nullptr;
  if (git_repository_open_ext(&Repository, RealName.c_str(), 0, nullptr) != 0) {
    // Found but not opened: refused when it is another user's.
    git_buf Found{};
    std::string GitFolder;
    if (git_repository_discover(&Found, RealName.c_str(), 0, nullptr) == 0)
      GitFolder = WithoutSlash(Found.ptr);
    git_buf_dispose(&Found);
    if (GitFolder.empty())
      return nullptr;
    const std::string Top = GitFolder.ends_with("/.git") ? GitFolder.substr(0, GitFolder.size() - 5) : std::string();
    if (OwnedByAnother(Top, GitFolder))
      RefuseUntrusted(Top.empty() ? RealName : Top);
    return nullptr;
  }
  std::shared_ptr<TGitRules> Rules(new TGitRules(Repository));
  const char *const WorkTree = git_repository_workdir(Repository);
  if (WorkTree == nullptr)
    return nullptr;
  Rules->FTop = WorkTree;
  Rules->FRulesFiles = RulesFilesOf(Repository);
  // The work tree comes with a "/" at its end; the folder has none.
  const std::string Top = WorkTree;
  const std::string Folder = RealName + "/";
  if (!Folder.starts_with(Top))
    return nullptr;
  PathInTree = Folder.substr(Top.size());
  if (PathInTree == ".git/" || PathInTree.starts_with(".git/"))
    return nullptr;
  return Rules;
}

std::shared_ptr<const TGitRules> TGitRules::At(const std::string &RealName)
{
  InitialiseOnce();
  git_repository *Repository = nullptr;
  if (git_repository_open_ext(&Repository, RealName.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    if (OwnedByAnother(RealName, RealName + "/.git"))
      RefuseUntrusted(RealName);
    return nullptr;
  }
  std::shared_ptr<TGitRules> Rules(new TGitRules(Repository));
  const char *const WorkTree = git_repository_workdir(Repository);
  if (WorkTree == nullptr || std::string(WorkTree) != RealName + "/")
    return nullptr;
  Rules->FTop = WorkTree;
  Rules->FRulesFiles = RulesFilesOf(Repository);
  return Rules;
}

void TGitRules::CheckRulesFiles(const std::string &PathInTree) const
{
  for (const auto &[Name, FollowLinks] : FRulesFiles)
    CheckRulesFile(Name, FollowLinks);
  // The .gitignore of the top and of every folder down to PathInTree's.
  for (std::size_t End = 0;; ++End) {
    CheckRulesFile(FTop + PathInTree.substr(0, End) + ".gitignore", false);
    End = PathInTree.find('/', End);
    if (End == std::string::npos)
      return;
  }
}

void TGitRules::CheckAttributesFiles(const std::string &PathInTree) const
{
  for (const auto &[Name, FollowLinks] : FAttributesFiles)
    if (!Name.empty())
      CheckAttributesFile(Name, FollowLinks);
  // The .gitattributes of the top and of every folder down to PathInTree's.
  for (std::size_t End = 0;; ++End) {
    CheckAttributesFile(FTop + PathInTree.substr(0, End) + ".gitattributes", false);
    End = PathInTree.find('/', End);
    if (End == std::string::npos)
      return;
  }
}

namespace {

// The repositories that a thread asks attributes of, by their work tree,
// freed when the thread ends.
class TThreadRepositories {
public:
  TThreadRepositories() = default;
  TThreadRepositories(const TThreadRepositories &) = delete;
  TThreadRepositories &operator=(const TThreadRepositories &) = delete;
  ~TThreadRepositories()
  {
    for (auto &[WorkTree, Repository] : FRepositories)
      git_repository_free(Repository);
  }

  // The thread's own repository for WorkTree; null when it cannot be
  // opened.
  git_repository *For(const std::string &WorkTree)
  {
    const auto Known = FRepositories.find(WorkTree);
    if (Known != FRepositories.end())
      return Known->second;
    git_repository *Repository = nullptr;
    if (git_repository_open_ext(&Repository, WorkTree.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
      Repository = nullptr;
    FRepositories.emplace(WorkTree, Repository);
    return Repository;
  }

private:
  std::map<std::string, git_repository *> FRepositories;
};

// The calling thread's repositories.
#ifdef _WIN32
// mingw-w64 tears a thread_local object down through a stale address when
// its thread ends (the emulated thread-local storage is gone by then), so a
// fiber-local slot holds them, its callback freeing them at the thread's end.
TThreadRepositories &ThreadRepositories()
{
  static const DWORD Slot =
      ::FlsAlloc([](void *Repositories) { delete static_cast<TThreadRepositories *>(Repositories); });
  auto *Repositories = static_cast<TThreadRepositories *>(::FlsGetValue(Slot));
  if (Repositories == nullptr) {
    Repositories = new TThreadRepositories;
    ::FlsSetValue(Slot, Repositories);
  }
  return *Repositories;
}
#else
TThreadRepositories &ThreadRepositories()
{
  thread_local TThreadRepositories Repositories;
  return Repositories;
}
#endif

} // namespace

TGitTextRule TGitRules::TextRule(const std::string &Path) const
{
  auto *Repository = static_cast<git_repository *>(FRepository);
  if (std::this_thread::get_id() != FOwner) {
    const char *const WorkTree = git_repository_workdir(Repository);
    if (WorkTree == nullptr)
      return TGitTextRule::None;
    Repository = ThreadRepositories().For(WorkTree);
    if (Repository == nullptr)
      return TGitTextRule::None;
  }
  const char *Names[] = {"text", "eol"};
  const char *Values[2] = {};
  if (git_attr_get_many(Values, Repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, Path.c_str(), 2, Names) != 0)
    return TGitTextRule::None;
  if (git_attr_value(Values[0]) == GIT_ATTR_VALUE_FALSE)
    return TGitTextRule::NotText;
  if (git_attr_value(Values[1]) == GIT_ATTR_VALUE_STRING && std::string_view(Values[1]) == "lf")
    return TGitTextRule::KeptLf;
  return TGitTextRule::None;
}

bool TGitRules::AttributesMayApply(const std::string &FolderPath) const
{
  if (FSharedAttributes)
    return true;
  const char *const WorkTree = git_repository_workdir(static_cast<git_repository *>(FRepository));
  if (WorkTree == nullptr)
    return false;
  // The work tree's name ends in "/"; so does FolderPath unless empty. The
  // top first, then each folder down to FolderPath.
  const std::string Top = WorkTree;
  if (Exists(Top + ".gitattributes"))
    return true;
  for (std::size_t End = FolderPath.find('/'); End != std::string::npos; End = FolderPath.find('/', End + 1)) {
    if (Exists(Top + FolderPath.substr(0, End + 1) + ".gitattributes"))
      return true;
  }
  return false;
}

bool TGitRules::Ignored(const std::string &Path, bool Folder) const
{
  auto *const Repository = static_cast<git_repository *>(FRepository);
  int Ignored = 0;
  const std::string Asked = Folder ? Path + "/" : Path;
  if (git_ignore_path_is_ignored(&Ignored, Repository, Asked.c_str()) != 0 || Ignored == 0)
    return false;
  // What git tracks is never ignored, nor a folder that holds a file it
  // tracks.
  git_index *Index = nullptr;
  if (git_repository_index(&Index, Repository) != 0)
    return true;
  std::size_t Position = 0;
  const bool Tracked = Folder ? git_index_find_prefix(&Position, Index, Asked.c_str()) == 0
                              : git_index_get_bypath(Index, Path.c_str(), 0) != nullptr;
  git_index_free(Index);
  return !Tracked;
}
