#include "GitRules.h"

#include <git2.h>

#include <climits>
#include <cstdlib>
#include <string_view>

namespace {

// libgit2 set up once for the process. Only ignore rules are read, never a
// command from a repository's configuration, so a work tree that another
// user owns (root converting a user's checkout) is read as git would read
// it for its owner.
void InitialiseOnce()
{
  static const bool Initialised = [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    return true;
  }();
  (void)Initialised;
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

} // namespace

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
  if (git_repository_open_ext(&Repository, RealName.c_str(), 0, nullptr) != 0)
    return nullptr;
  std::shared_ptr<const TGitRules> Rules(new TGitRules(Repository));
  const char *const WorkTree = git_repository_workdir(Repository);
  if (WorkTree == nullptr)
    return nullptr;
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
  if (git_repository_open_ext(&Repository, RealName.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return nullptr;
  std::shared_ptr<const TGitRules> Rules(new TGitRules(Repository));
  const char *const WorkTree = git_repository_workdir(Repository);
  if (WorkTree == nullptr || std::string(WorkTree) != RealName + "/")
    return nullptr;
  return Rules;
}

TGitTextRule TGitRules::TextRule(const std::string &Path) const
{
  auto *const Repository = static_cast<git_repository *>(FRepository);
  const char *Names[] = {"text", "eol"};
  const char *Values[2] = {};
  if (git_attr_get_many(Values, Repository, 0, Path.c_str(), 2, Names) != 0)
    return TGitTextRule::None;
  if (git_attr_value(Values[0]) == GIT_ATTR_VALUE_FALSE)
    return TGitTextRule::NotText;
  if (git_attr_value(Values[1]) == GIT_ATTR_VALUE_STRING && std::string_view(Values[1]) == "lf")
    return TGitTextRule::KeptLf;
  return TGitTextRule::None;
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
