#include "GitRules.h"

#include "Errors.h"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Throws unless Name, a file git's ignore rules are read from, is a regular
// file or absent.
void CheckRulesFile(const std::string &Name, bool FollowLinks)
{
  const std::string Kind = OddKindAt(Name, FollowLinks);
  if (!Kind.empty())
    throw Exception("Not walked: git's ignore rules would be read from " + Name + ", which is a " + Kind +
                    ", not a plain file (--no-ignore walks it without git's rules)");
}

// Throws unless Name, a file git's attributes are read from, is a regular
// file or absent.
void CheckAttributesFile(const std::string &Name, bool FollowLinks)
{
  const std::string Kind = OddKindAt(Name, FollowLinks);
  if (!Kind.empty())
    throw Exception("Not walked: git's attributes would be read from " + Name + ", which is a " + Kind +
                    ", not a plain file (--no-attributes walks it without them)");
}

// The folder Name without its last "/".
std::string WithoutSlash(std::string Name)
{
  if (Name.size() > 1 && Name.back() == '/')
    Name.pop_back();
  return Name;
}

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
    } else if (const char *const Config = std::getenv("XDG_CONFIG_HOME"); Config != nullptr && *Config != 0) {
      Files.emplace_back(std::string(Config) + "/git/ignore", true);
    } else if (const char *const Home = std::getenv("HOME"); Home != nullptr && *Home != 0) {
      Files.emplace_back(std::string(Home) + "/.config/git/ignore", true);
    }
    git_buf_dispose(&Path);
    git_config_free(Configuration);
  }
  return Files;
}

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
  if (const char *const Xdg = std::getenv("XDG_CONFIG_HOME"); Xdg != nullptr && *Xdg != '\0')
    return std::string(Xdg) + "/git/attributes";
  if (const char *const Home = std::getenv("HOME"); Home != nullptr && *Home != '\0')
    return std::string(Home) + "/.config/git/attributes";
  return {};
}

} // namespace

namespace {

// The repositories that a thread asks git's rules through, by their work
// tree, freed when the thread ends.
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

// The repository that this thread asks the rules of Own (opened by the
// thread Owner) through: Own itself on that thread, else one of this
// thread's own for the same work tree (a libgit2 repository is used by one
// thread at a time); null when there is none.
git_repository *AskedThrough(void *Own, std::thread::id Owner)
{
  auto *const Repository = static_cast<git_repository *>(Own);
  if (std::this_thread::get_id() == Owner)
    return Repository;
  const char *const WorkTree = git_repository_workdir(Repository);
  if (WorkTree == nullptr)
    return nullptr;
  thread_local TThreadRepositories Repositories;
  return Repositories.For(WorkTree);
}

} // namespace

TGitRules::TGitRules(void *Repository) : FRepository(Repository)
{
  auto *const Git = static_cast<git_repository *>(Repository);
  // The repository's own file is never a link; the user's and the system's
  // are the user's and the system's choice.
  FAttributesFiles = {{std::string(git_repository_path(Git)) + "info/attributes", false},
                      {UserAttributesFile(Git), true},
                      {"/etc/gitattributes", true}};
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

TGitTextRule TGitRules::TextRule(const std::string &Path) const
{
  git_repository *const Repository = AskedThrough(FRepository, FOwner);
  if (Repository == nullptr)
    return TGitTextRule::None;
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
  git_repository *const Repository = AskedThrough(FRepository, FOwner);
  if (Repository == nullptr)
    return false;
  const std::string Asked = Folder ? Path + "/" : Path;
  // What git tracks is never ignored, nor a folder that holds a file it
  // tracks. Asked first: the index is in memory, while the patterns' files
  // are looked at again (a stat each, at every level) on each question.
  git_index *Index = nullptr;
  const bool HasIndex = git_repository_index(&Index, Repository) == 0;
  if (HasIndex) {
    std::size_t Position = 0;
    const bool Tracked = Folder ? git_index_find_prefix(&Position, Index, Asked.c_str()) == 0
                                : git_index_get_bypath(Index, Path.c_str(), 0) != nullptr;
    git_index_free(Index);
    if (Tracked)
      return false;
  }
  int Ignored = 0;
  return git_ignore_path_is_ignored(&Ignored, Repository, Asked.c_str()) == 0 && Ignored != 0;
}
