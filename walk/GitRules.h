#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// What git ignores in a work tree, with git's own rules (libgit2): the
// .gitignore files at every level, .git/info/exclude and the user's global
// excludes (core.excludesFile). A build without libgit2 (Windows) has no
// rules: nothing is ignored.
//
// Against a hostile co-user: a repository that another user owns is refused
// unless the user trusts it as git does (safe.directory), so no path its
// configuration names is read; and the files the rules come from are read
// only when they are regular files (CheckRulesFiles), so that a FIFO, a
// device or a link put in their place neither hangs the walk nor leads it
// out of the tree.
class TGitRules {
public:
  TGitRules(const TGitRules &) = delete;
  TGitRules &operator=(const TGitRules &) = delete;
  ~TGitRules();

  // The rules of the work tree that holds the folder FolderName, found
  // upwards from it as git finds it (never across a file system's border);
  // null when there is none (no repository, a bare one, or FolderName lies
  // inside a .git folder). Throws Exception for a repository that another
  // user owns and git does not trust. PathInTree gets the folder's place in the work
  // tree ("" at its top, else "a/b/"), RealName the folder's full name
  // without links, which At takes for the folders under it.
  static std::shared_ptr<const TGitRules> Enclosing(const std::string &FolderName, std::string &PathInTree,
                                                    std::string &RealName);

  // The rules of the repository whose work tree is exactly the folder
  // RealName (a repository nested in another's tree: a folder with a .git
  // of its own); null when it is none. Throws as Enclosing does.
  static std::shared_ptr<const TGitRules> At(const std::string &RealName);

  // True when git ignores Path, relative to the top of the work tree ("/"
  // between names); Folder says whether it is a folder (for "name/"
  // patterns). A file that git tracks is not ignored, nor a folder that
  // holds one, whatever the patterns say. A path git cannot judge counts as
  // not ignored.
  bool Ignored(const std::string &Path, bool Folder) const;

  // Throws Exception unless each file that Ignored reads for the paths in
  // the folder PathInTree ("" or "a/b/") is a regular file or absent: the
  // .gitignore of that folder and of every folder above it in the work
  // tree (never a link), info/exclude and the index (never a link), the
  // excludes file (its links followed: the user named it). Called just
  // before the paths in that folder are asked about.
  void CheckRulesFiles(const std::string &PathInTree) const;

private:
  explicit TGitRules(void *Repository) noexcept : FRepository(Repository) {}
  // A git_repository.
  void *FRepository = nullptr;
  // The top of the work tree, ending in "/", and the files of the
  // repository that its rules come from (with whether a link is followed).
  std::string FTop;
  std::vector<std::pair<std::string, bool>> FRulesFiles;
};
