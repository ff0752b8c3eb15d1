#pragma once

// The stores of version control: a git repository's own folder (a .git, a
// bare repository), and the folders and files in which the other systems a
// user meets keep their history. A walk never enters one, and one named by
// the user is refused (EVersionControlStore): its files are never text to
// convert, and one rewritten byte can lose the history.

#include "Errors.h"
#include "FolderList.h"

#include <string>
#include <string_view>
#include <vector>

enum class TStore {
  None,
  Git,        // .git, a folder or the file that names the folder elsewhere
  BareGit,    // a folder that git takes as a repository's store by its contents
  Mercurial,  // .hg
  Subversion, // .svn
  Bazaar,     // .bzr
  Darcs,      // _darcs
  Cvs,        // CVS
  Jujutsu,    // .jj
  Pijul,      // .pijul
  Fossil,     // the checkout database .fslckout or _FOSSIL_, and its journals
};

// The store that an entry is by its last name alone; Folder says whether
// it is a folder (the stores of Fossil are files, the others folders; .git
// is either). On Windows names are compared without regard to case, as the
// system finds them.
TStore StoreNamed(std::string_view Name, bool Folder) noexcept;

// True when Folder is a git repository's own store as git recognises one:
// a HEAD that is a symbolic reference into refs/ (or a link, or an object
// name), and objects/ and refs/ beside it (or a commondir file, the store of
// an added work tree). Entries, when given, is Folder's listing, which saves
// looking each entry up.
bool IsGitStore(const TFolderList &Folder, const std::vector<TFolderEntry> *Entries = nullptr);

// A store named by the user, or a name inside one.
class EVersionControlStore : public Exception {
public:
  EVersionControlStore(TStore Store, bool Inside);
  TStore Store() const noexcept { return FStore; }

private:
  TStore FStore;
};

// Throws EVersionControlStore when the file or folder Name (symbolic links
// on its way followed: it was named) is a store, or lies inside one: a
// folder of a store's name on its way, or a folder above it that is a git
// store by its contents.
void RefuseStore(const std::string &Name);
