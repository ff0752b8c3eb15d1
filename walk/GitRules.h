#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What git's attributes say of a file's text: nothing that changes its
// conversion, that it is not text (binary, -text, text unset), or that its
// lines end in LF in the work tree (eol=lf), so that it is kept as it is.
enum class TGitTextRule { None, NotText, KeptLf };

// What git ignores in a work tree, with git's own rules (libgit2): the
// .gitignore files at every level, .git/info/exclude and the user's global
// excludes (core.excludesFile); and what its attributes say of a file's
// text (.gitattributes at every level, .git/info/attributes, the user's
// core.attributesFile, macros). A build without libgit2 (Windows) has no
// rules: nothing is ignored, no attribute is set.
//
// Against a hostile co-user: a repository that another user owns is refused
// unless the user trusts it as git does (safe.directory), so no path its
// configuration names is read; and the files the ignore rules come from are
// read only when they are regular files (CheckRulesFiles), so that a FIFO, a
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
  // not ignored. Any thread may ask, as of TextRule.
  bool Ignored(const std::string &Path, bool Folder) const;

  // Throws Exception unless each file that Ignored reads for the paths in
  // the folder PathInTree ("" or "a/b/") is a regular file or absent: the
  // .gitignore of that folder and of every folder above it in the work
  // tree (never a link), info/exclude and the index (never a link), the
  // excludes file (its links followed: the user named it). Called just
  // before the paths in that folder are asked about.
  void CheckRulesFiles(const std::string &PathInTree) const;
  // The same for the files that TextRule reads for the paths in the folder
  // PathInTree: the .gitattributes of that folder and of every folder above
  // it (never a link), the repository's info/attributes (never a link), the
  // user's and the system's attributes files (their links followed). Called
  // before a file of that folder is asked about, on any thread.
  void CheckAttributesFiles(const std::string &PathInTree) const;
  // What git's attributes "text" and "eol" say of the file Path (relative to
  // the top of the work tree). An attribute git cannot read counts as unset.
  // Any thread may ask: one other than the thread that made these rules
  // asks through a repository of its own (a libgit2 repository is used by
  // one thread at a time), opened once per thread.
  TGitTextRule TextRule(const std::string &Path) const;

  // False when no attribute can be set for a file of the folder FolderPath
  // ("" at the top of the work tree, else "a/b/"): no .gitattributes in it
  // or in a folder above it in the work tree, and none of the repository's
  // own, the user's or the system's attributes files. A walk then asks
  // nothing of the files there (a look-up costs a dozen system calls) until
  // it meets a .gitattributes further down.
  bool AttributesMayApply(const std::string &FolderPath) const;

private:
  explicit TGitRules(void *Repository);
  // A git_repository.
  void *FRepository = nullptr;
  // The top of the work tree, ending in "/", and the files of the
  // repository that its rules come from (with whether a link is followed).
  std::string FTop;
  std::vector<std::pair<std::string, bool>> FRulesFiles;
  // The attributes files beside the .gitattributes of the work tree, each
  // with whether its links are followed.
  std::vector<std::pair<std::string, bool>> FAttributesFiles;
  // Whether the repository's info/attributes, the user's or the system's
  // attributes file is there.
  bool FSharedAttributes = true;
  std::thread::id FOwner = std::this_thread::get_id();
};
