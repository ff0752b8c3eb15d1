#pragma once

// A folder's walk, for both front ends. TFolderWalk streams what a walk over
// one folder finds, in a stable order (names sorted bytewise within a
// folder, depth first), holding only the folders on the way down and a
// bounded number listed ahead: memory grows with the depth and the size of
// those folders, never with the tree.
// Left out, as a user who walks a tree expects: the stores of version
// control (Stores.h: .git, .hg, .svn, .bzr, _darcs, CVS, .jj, .pijul,
// Fossil's checkout database, a bare git repository under any name), inside
// a git work tree what git ignores (GitRules.h; a repository nested in the
// tree brings its own rules), rollback journals, and what the globs of
// TWalkRules leave out. A walk of a store, or of a folder inside one, is
// refused.
// Folders ahead of the one reached are listed (and judged by git's rules) on
// a few threads of the walk's own, nearest first, a bounded number at a
// time; what the walk reports, and in which order, is as if each folder were
// listed when it is reached.
// Symbolic links and special files are never followed or converted; they
// are reported so that a caller can count them. ListFiles gives the files of
// such a walk as a list.

#include "FolderList.h"
#include "GitRules.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What a walk leaves out beyond what it always leaves out.
struct TWalkRules {
  // Leave out what git ignores in a git work tree.
  bool GitIgnore = true;
  // Read what git's attributes say of each file's text (TFound::GitText),
  // asked of each file as its folder is listed (on the threads that list
  // ahead of the walk, where it has them).
  bool GitAttributes = true;
  // Leave that to the caller (TFound::GitRules), who may ask from more
  // threads: a look-up costs a dozen system calls.
  bool GitAttributesLater = false;
  // Only files whose path matches one of these are taken (none: every file).
  std::vector<std::string> Include;
  // Files and folders whose path matches one of these are left out.
  std::vector<std::string> Exclude;
  // A glob with a "/" is matched against the path relative to the folder
  // walked ("src/*.c"; a leading "/" anchors it there: "/*.c"), one without
  // against the last name ("*.png"), as Glob.h matches.
};

// One thing a walk found.
struct TFound {
  enum class TKind {
    File,    // a regular file to convert
    Link,    // a symbolic link, skipped
    Special, // a FIFO, a socket or a device, skipped
    Failed,  // a folder that could not be opened or read: Error
  };
  TKind Kind = TKind::File;
  // The folder's name as given, followed by the path inside it: for the
  // user, never to be opened again.
  std::string Name;
  // A file: the folder it was listed in (held open), its last name there
  // and its identity as the listing saw it. It is opened relative to that
  // folder, and only while it is that file (TConvertibleFile).
  TListedFile Listed;
  // For a file in a git work tree, what git's attributes say of its text
  // (TWalkRules::GitAttributes).
  TGitTextRule GitText = TGitTextRule::None;
  // With TWalkRules::GitAttributesLater, the rules to ask of the file where
  // attributes may apply (null elsewhere), and its path in their work tree:
  // GitRules->TextRule(GitPath).
  std::shared_ptr<const TGitRules> GitRules;
  std::string GitPath;
  std::exception_ptr Error;
};

// The walk over the folder FolderName (symbolic links on its way are
// followed: it was named).
class TFolderWalk {
public:
  // Opens FolderName; throws EInOutError as TFolderList does when it cannot
  // be opened or read, EVersionControlStore when it is a store or lies in
  // one, Exception when git's rules for it cannot be trusted (GitRules.h).
  TFolderWalk(const std::string &FolderName, const TWalkRules &Rules);
  TFolderWalk(const TFolderWalk &) = delete;
  TFolderWalk &operator=(const TFolderWalk &) = delete;
  ~TFolderWalk();

  // Gives the next thing found in Found; false at the end of the walk. A
  // folder that cannot be read, or whose git rules cannot be trusted, is
  // reported (TKind::Failed) and left out; the walk goes on after it.
  bool Next(TFound &Found);

private:
  struct TLevel;
  struct TListing;
  class TReadAhead;
  bool Skipped(const TLevel &Level, const TFolderEntry &Entry, const std::string &Relative) const;
  // Takes out of Level's entries what the walk leaves out.
  void LeaveOut(TLevel &Level) const;
  // Asks git's attributes of the text of each file of Level (on the thread
  // that lists it), unless the caller asks them.
  void AskAttributes(TLevel &Level) const;
  // The level of the subfolder Entry of Parent, listed and judged; null
  // when it is a store. Throws as the listing does. Any thread may call it.
  std::shared_ptr<TLevel> List(const TLevel &Parent, const TFolderEntry &Entry, const std::string &Name,
                               const std::string &Relative) const;
  // Plans the listings of Level's folders (and gives them to the
  // read-ahead).
  void Plan(TLevel &Level) const;
  // Lists the folder of Listing and plans the listings of its folders; a
  // failure is kept in it. Any thread may call it.
  void ListNow(TListing &Listing) const;
  // Goes down into the folder of Listing (listed ahead, waited for, or
  // listed now), unless it is a store; throws what its listing threw.
  void Enter(TListing &Listing);

  TWalkRules FRules;
  std::vector<std::shared_ptr<TLevel>> FLevels;
  // Lists the folders ahead of the walk, on threads of its own (null: none).
  std::unique_ptr<TReadAhead> FReadAhead;
};

// The files a walk over FolderName with Rules finds, in its order; the links,
// special files and folders that cannot be read are left out. Throws as
// TFolderWalk does.
std::vector<std::string> ListFiles(const std::string &FolderName, const TWalkRules &Rules = {});

// True when the globs of Rules leave out what lies at Relative, a path with
// "/" between names relative to the folder walked: a file or folder that an
// exclude matches, or a file that no include matches, as a walk judges each
// entry it finds (the folders on the way are not looked at).
bool GlobsLeaveOut(const TWalkRules &Rules, std::string_view Relative, bool Folder);

// True when Name is the name of a version control's own folder, which a
// walk never enters (StoreNamed).
bool IsVersionControlFolder(const std::string &Name) noexcept;
