#pragma once

#include "Errors.h"
#include "MemoryBlock.h"
#include "SystemFile.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The file layer under the conversion and the settings file: POSIX calls in
// place of the old platform's file functions, with its failures and messages.
//
// Platform-neutral: its policy is held once, one concern a file (FileLayer.h
// lists them), over the system calls of SystemFile.h (SystemFilePosix.cpp on
// Linux, SystemFileWin32.cpp on Windows). A Handle (an int) is a file descriptor; on Windows one of the C
// run-time library's, each standing for a Win32 HANDLE (_get_osfhandle). On
// Windows names are UTF-8 and system error numbers are GetLastError's.

// Opens the existing file FileName for reading and writing, as a conversion
// must, and returns all of its bytes. The file is refused, before a byte is
// read, when it may not be written (no write permission bit at all counts as
// read-only, also for root) or is no regular file: "File access denied".
// A file that ends before the size it had at the open raises "Read beyond end
// of file", also when it is cut short just after the last byte was read; one
// that grows meanwhile is read to its new end, a few times at most
// (EKeptChanging). A large file is read in two
// halves side by side. A symbolic-link loop and a read-only file system say
// so ("Symbolic link loop", "File access denied (read-only file system)").
// Throws EInOutError (see Errors.h for the numbers), EOutOfMemory, or
// EFileBusy while another run converts the file (TConvertibleFile).
std::string ReadFileForConversion(const std::string &FileName);

// Writes NewBytes over FileName in place (same inode, owner, mode and links),
// creating the file when it does not exist. OldBytes are the bytes the file
// held when it was read. The new length is reserved first where the file
// system can, so that a full disk is found before a byte changes; when the
// write fails anyway the file gets OldBytes back before EWriteError ("Disk
// full" for a full disk) is raised.
// A file that cannot be opened for writing (or is no regular file, or has no
// write permission bit) is left untouched and raises EFCreateError.
void RewriteFile(const std::string &FileName, std::string_view OldBytes, std::string_view NewBytes);

class TConvertibleFile;

// A folder held open by a walk, shared by what was found in it: its handle
// (a folder's handle of the file layer, see SystemFile.h), closed with the last
// of them, and its name for the user, ending in a separator. Files found in
// it are opened relative to the handle (TConvertibleFile), so that nothing
// done to the names on the way (a folder above renamed, or swapped for a
// link) leads a conversion elsewhere, and no name is limited in length.
class THeldFolder {
public:
  // Takes Handle over.
  // Takes Handle over (also when it throws: out of memory).
  THeldFolder(Sys::TFolderHandle Handle, std::string Name);
  THeldFolder(const THeldFolder &) = delete;
  THeldFolder &operator=(const THeldFolder &) = delete;
  ~THeldFolder();

  Sys::TFolderHandle Handle() const noexcept { return FHandle; }
  const std::string &Name() const noexcept { return FName; }
  // Name expanded (ExpandFileName), ending in a separator: expanded once for
  // every file found in the folder.
  const std::string &FullName() const noexcept { return FFullName; }

private:
  Sys::TFolderHandle FHandle;
  std::string FName;
  std::string FFullName;
};

// A file a walk found, as it is opened again (TConvertibleFile): the folder
// it was listed in, its last name there, and its identity as the listing
// saw it (device and inode; volume serial number and file index on
// Windows).
struct TListedFile {
  std::shared_ptr<const THeldFolder> Folder;
  std::string LastName;
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
};

// A file's bytes as read, in a TMemoryBlock.
class TFileBytes {
public:
  TFileBytes() = default;
  const char *data() const noexcept { return FBlock.data(); }
  std::size_t size() const noexcept { return FSize; }
  operator std::string_view() const noexcept { return std::string_view(FBlock.data(), FSize); }

private:
  friend TFileBytes ReadFileBytes(const TConvertibleFile &File);
  friend TFileBytes ReadStream(int Handle);

  TMemoryBlock FBlock;
  std::size_t FSize = 0;
};

// ReadFileForConversion without the copy into a string: the same checks, the
// same failures.
TFileBytes ReadFileBytes(const std::string &FileName);

// Reads all that the open file Handle gives until its end (a pipe, a
// terminal). Throws EInOutError or EOutOfMemory.
TFileBytes ReadStream(int Handle);

// Writes all of Bytes to the open file Handle at its position. Throws
// EWriteError.
void WriteStream(int Handle, std::string_view Bytes);

// The bytes a conversion reads: the first Size bytes of an open file, read in
// blocks, or bytes already in memory. Cheap to copy; owns nothing.
class TByteSource {
public:
  TByteSource(int Handle, std::uint64_t Size) noexcept : FHandle(Handle), FSize(Size) {}
  explicit TByteSource(std::string_view Bytes) noexcept : FBytes(Bytes), FSize(Bytes.size()) {}

  std::uint64_t Size() const noexcept { return FSize; }
  bool InMemory() const noexcept { return FHandle < 0; }
  // The open file (not InMemory()).
  int Handle() const noexcept { return FHandle; }
  // The bytes in memory (InMemory() only).
  std::string_view Bytes() const noexcept { return FBytes; }

  // Returns the Count bytes at Offset: read into Buffer from a file, a view
  // of the memory otherwise. A file that ends first raises "Read beyond end
  // of file"; a failed read EInOutError with the system's number.
  std::string_view Read(std::uint64_t Offset, std::size_t Count, char *Buffer) const;

private:
  int FHandle = -1;
  std::string_view FBytes;
  std::uint64_t FSize = 0;
};

// A file opened for conversion, with the checks of ReadFileBytes: open for
// reading and writing (never created), a regular file with a write
// permission bit. Everything a conversion does to the file goes through this
// one open file, never through its name again: a name that another program
// renames over or deletes meanwhile leaves the conversion on the file that
// was opened. The folder that holds the file (the end of a chain of
// symbolic links) is held open too, once its entry was seen to lead to the
// opened file: the journal is made, looked for and removed in that folder,
// whatever happens to the names on the way meanwhile. While it is open, the
// file is locked for this run (a lock on the file itself, seen through every
// name of it, by every process that takes it): a second run meets
// EFileBusy. A file system without such locks leaves the file unlocked.
// Another thread of this process that opens the file through another name
// (a hard link) is no second run: it waits until this one is closed, then
// opens the file as it is then.
// Throws EInOutError as ReadFileBytes does, EFileBusy, and Exception when
// the file's entry keeps moving while it is opened.
//
// ForCheck opens it for reading only (a check, which writes nothing): a file
// without a write permission bit, one the user may not write and one on a
// read-only mount are opened as well, and Writable says whether a
// conversion could write it; the file is not locked.
//
// Opened as a file a walk found (Listed): its entry in the held folder,
// never through a link, and only when it is still the regular file the
// listing saw; FileName is its name for the user only. Anything else there
// now (a link, a FIFO, a device, a folder, another file, nothing) is never
// opened for its bytes and raises EListedFileChanged. The journal, the lock
// and the mark work in that folder itself.
class TConvertibleFile {
public:
  explicit TConvertibleFile(const std::string &FileName, bool ForCheck = false);
  TConvertibleFile(const TListedFile &Listed, const std::string &FileName, bool ForCheck = false);
  TConvertibleFile(const TConvertibleFile &) = delete;
  TConvertibleFile &operator=(const TConvertibleFile &) = delete;
  ~TConvertibleFile();

  int Handle() const noexcept { return FHandle; }
  // The size at the open.
  std::uint64_t Size() const noexcept { return FSize; }
  // False when a conversion would refuse the file as read-only (ForCheck
  // only; otherwise it was refused at the open).
  bool Writable() const noexcept;
  // The size now. Throws EInOutError.
  std::uint64_t CurrentSize() const;
  // Throws unless the size now is Size(): "Read beyond end of file" when the
  // file is shorter (it was cut short while it was read), ESizeChanged when
  // it grew.
  void CheckSizeUnchanged() const;
  // False when FileName no longer leads to this file (it was renamed over,
  // moved or deleted since the open).
  bool HasName(const std::string &FileName) const noexcept;
  // False when the file's entry in its folder no longer leads to this file.
  bool HasEntry() const noexcept;

  // The file's identity at the open: device and inode (POSIX), volume and
  // file index (Windows).
  std::uint64_t Device() const noexcept { return FDevice; }
  std::uint64_t Inode() const noexcept { return FInode; }

  // The folder held open, and the file's journal in it: its full name (as
  // JournalNameOf gives it, for messages and the mark) and its last name.
  Sys::TFolderHandle Folder() const noexcept { return FFolder; }
  const std::string &JournalName() const noexcept { return FJournalName; }
  const std::string &JournalLastName() const noexcept { return FJournalLastName; }
  // The file's own last name in that folder, and its full name there.
  const std::string &LastName() const noexcept { return FLastName; }
  const std::string &Path() const noexcept { return FPath; }

private:
  int FHandle = -1;
  Sys::TFolderHandle FFolder = Sys::NoFolder;
  // The walk's folder that FFolder belongs to (null: FFolder is this file's own).
  std::shared_ptr<const THeldFolder> FHeldFolder;
  std::uint64_t FSize = 0;
  mutable bool FWritable = true;
  mutable bool FWriteAsked = false;
  // Taken in this process's files in work (not ForCheck).
  bool FTaken = false;
  std::uint64_t FDevice = 0;
  std::uint64_t FInode = 0;
  std::string FJournalName;
  std::string FJournalLastName;
  std::string FLastName;
  std::string FPath;
};

// ReadFileBytes of a file already open.
TFileBytes ReadFileBytes(const TConvertibleFile &File);

// The name of the rollback journal of FileName: ".NAME.ketra-journal" in the
// folder of the file that is really written (the end of a chain of symbolic
// links), so that every name of one file in one folder has one journal; a
// NAME too long for that gets a shortened name (JournalRecord.h). Never
// fails.
std::string JournalNameOf(const std::string &FileName);

// True when FileName (its last name, after the links) is named as a journal
// is.
bool IsJournalName(const std::string &FileName);

// Stops a run on File (opened as FileName) that meets a journal: the one
// beside it in its folder, or one that the file itself names as its journal
// (its mark, made through another name of the file, in another folder).
// Throws EJournalFound for the whole journal of an interrupted run of this
// user's on this file; EForeignJournal for anything else beside it (a
// damaged journal included); EBadMark for a mark that leads to no journal
// of this file, or to nothing at all (the file may be torn: the mark is
// never cleared here); Exception when it cannot be told whether there is
// one.
void CheckNoJournal(const TConvertibleFile &File, const std::string &FileName);

// A rollback journal: a copy of all of a file's original bytes beside it,
// made before the first byte of the file changes and removed once the new
// bytes are whole, followed by a record of the file it belongs to (device,
// inode, size, a hash of the bytes, its name). A journal that is visible
// under its name with a record is always complete; while it exists, its
// bytes are the truth (RestoreFile). While it exists, the file names it
// (where the file system keeps extended attributes; not a small file with one
// name, see Publish), so that a run through any other name of the file finds
// it. The states of a file's rewrite, and these invariants numbered, open
// FileRewriter.cpp.
class TJournal {
public:
  // Watches the copy of a file's bytes into its journal (Prepare), which
  // takes seconds for a large file: called on the thread that called Prepare
  // before the first step and after each step (of at most WatchedStep bytes)
  // with the bytes secured so far and the bytes to secure; returns false to
  // stop the copy there. Must not throw.
  using TWatch = std::function<bool(std::uint64_t Done, std::uint64_t Size)>;
  // The most a watched copy moves between two calls of its watch.
  static constexpr std::size_t WatchedStep = std::size_t{1} << 20;

  TJournal() = default;
  TJournal(const TJournal &) = delete;
  TJournal &operator=(const TJournal &) = delete;
  // Closes the journal; never removes a published one.
  ~TJournal();

  // Copies the first Size bytes of File into a new, nameless journal in the
  // folder File holds, inside the kernel (shared
  // blocks where the file system can), with mode 0600 and owned by this
  // user. Returns true, or false when Watch stopped the copy (below). Throws
  // ENoJournal, with the system error number, when no journal can be made
  // there (a folder that cannot be written, a file system that refuses, a
  // full disk); such a journal has given back its space first. Throws
  // "Read beyond end of file" when the file ends before Size. A journal never
  // published vanishes with this object. Held, when given, are the file's
  // Size bytes, already read: the journal gets them from memory, in one
  // write with its record at Publish (where a full disk then shows); they
  // must stay in place until then. Watch, when given, follows the copy of a
  // file not held (a file system that shares the blocks copies them at once:
  // then it follows the read that checks them) and may stop it: Prepare then
  // returns false, and the journal is gone, as when it cannot be made.
  bool Prepare(const TConvertibleFile &File, std::uint64_t Size, std::string_view Held = {}, const TWatch &Watch = {});

  // Writes the record of File (opened as FileName) and gives the prepared
  // journal its name, complete as it is, then marks the file with it: from
  // now on a killed run leaves it behind. With Sync the journal and its
  // folder are on the disk before this returns, and the file is flushed
  // before Remove takes the journal away. Throws ENoJournal with the system
  // error number (the journal then gone), EJournalFound when a journal of
  // FileName appeared meanwhile.
  void Publish(const TConvertibleFile &File, const std::string &FileName, bool Sync);

  bool Published() const noexcept { return FPublished; }
  int Handle() const noexcept { return FHandle; }
  const std::string &Name() const noexcept { return FName; }

  // Removes the file's mark, then the journal from its folder when what is
  // there under its name is still this journal. Throws Exception when it
  // cannot, or when File cannot be flushed (Sync).
  void Remove(const TConvertibleFile &File);
  // Removes it, for a rewrite that failed with the old bytes back in place:
  // a journal that cannot be removed stays, which a later run will report.
  // Returns false then.
  bool Discard(const TConvertibleFile &File) noexcept;

private:
  void Release() noexcept;

  int FHandle = -1;
  Sys::TFolderHandle FFolder = Sys::NoFolder; // the folder of the file being converted, not owned
  std::string FName;
  std::string FLastName;
  std::string FFileName;
  std::string FTemporaryName;
  std::uint64_t FSize = 0;
  std::uint64_t FHash = 0;
  std::string_view FHeld;
  bool FPublished = false;
  bool FSync = false;
  bool FMarked = false;
};

// Puts the bytes of a journal back into its file in place (same inode), then
// removes the journal. FileName is the file (its journal is the one beside
// it, or the one it names) or the journal itself (its file is the one its
// record names, beside it). Termination signals wait until it is done.
// Refuses, touching nothing: a file that another run holds (EFileBusy); no
// journal; a journal that is not a regular file, has other names, is not
// this user's, or whose record does not name this file or whose bytes do not
// match it (EForeignJournal); a file with no write permission bit ("File
// access denied"). Throws EFCreateError when the file cannot be opened for
// writing, EWriteError when the bytes cannot be written (the journal then
// stays).
void RestoreFile(const std::string &FileName);

// Holds back, while it lives, the signals by which the program is asked to end
// (the desktop session's end, Ctrl+C, kill) in the calling thread and in the
// threads it starts meanwhile, so that the program never stops halfway
// through rewriting a file; one that arrived meanwhile takes effect when the
// hold ends.
class TTerminationHold {
public:
  TTerminationHold() noexcept;
  TTerminationHold(const TTerminationHold &) = delete;
  TTerminationHold &operator=(const TTerminationHold &) = delete;
  ~TTerminationHold();

private:
  // What the hold must give back when it ends: the old signal mask on POSIX.
  // Opaque, so that this header needs no system header.
  alignas(std::max_align_t) unsigned char FSaved[128]{};
};

// Ends the program by the termination request Signal that was held back or
// caught until now (SIGINT, SIGTERM ...), as that signal's default action
// would have ended it: never with a status that says all went well.
void EndBySignal(int Signal) noexcept;

// Rewrites a file in place piece by piece, for output that is made while it
// is written. The constructor opens the file and reserves NewLength bytes;
// Write appends a piece; Finish cuts the file to what was written and closes
// it. Whatever fails after the open, and an exception that leaves the scope
// before Finish, puts the old bytes back: OldBytes, or the source handed in,
// which holds the bytes the file had (its journal). Failures as RewriteFile:
// EFCreateError from the constructor when the file cannot be opened for
// writing, EWriteError from any step that cannot write (the file then holds
// its old bytes; "Disk full" for a full disk); ERestoreFailed, naming
// JournalName, when even the old bytes cannot be put back, or when the file
// reports a failed write at its close after the new bytes (the journal then
// holds the old bytes).
class TFileRewriter {
public:
  TFileRewriter(const std::string &FileName, std::string_view OldBytes, std::uint64_t NewLength);
  // Rewrites File, opened as FileName, through its own handle; the file stays
  // open (and locked) when the rewriter is done. Putting the old bytes back
  // also puts back the modification time the file had when this was made.
  TFileRewriter(const TConvertibleFile &File, const std::string &FileName, const TByteSource &OldBytes,
                std::uint64_t NewLength, std::string JournalName);
  TFileRewriter(const TFileRewriter &) = delete;
  TFileRewriter &operator=(const TFileRewriter &) = delete;
  ~TFileRewriter();

  void Write(std::string_view Piece);
  void Finish();

  // For output made in parts whose offsets are known, written side by side
  // (safe to call from several threads at once): writes Piece at Offset, or
  // throws EWriteError, after which the rewriter must only go out of scope,
  // which puts the old bytes back. Finish(Length) then ends the rewrite, when
  // all of the first Length bytes have been written.
  void WriteAt(std::string_view Piece, std::uint64_t Offset);
  void Finish(std::uint64_t Length);

  // For output whose length is known only at its end: makes sure the file
  // has room for its first Length bytes, reserving ahead in steps where the
  // file system can, so that a full disk is found before a write (and
  // before the first byte changes when the file grows at once). Throws
  // EWriteError ("Disk full"), after which the rewriter must only go out of
  // scope or RollBack. Finish cuts away what was reserved beyond the end.
  void ReserveUpTo(std::uint64_t Length);

  // Gives up a rewrite that failed on the way: puts the old bytes back and
  // closes the file. Throws ERestoreFailed when the old bytes cannot be put
  // back (with a journal; without one the failure in hand stands).
  void RollBack();

  // The rewriter on an open file watches for another program that changes
  // the file meanwhile: its length is looked at before each reservation,
  // before the cut and once the new bytes are whole, and the new bytes are
  // looked at for holes (the trace of a cut and a write past it). What it
  // finds raises EChangedMeanwhile: with a journal the file is left as the
  // other program left it (never cut, never rolled back) and the journal
  // keeps the old bytes; without one the old bytes are put back first.
  // A write by another program that keeps the length is not seen.

  // Closes the file as it is now, without putting the old bytes back (they
  // are in a journal that stays).
  void Leave() noexcept;

  // The file's length when the rewriter was made.
  std::uint64_t OldLength() const noexcept { return FCurrentLength; }

private:
  [[noreturn]] void Fail(int Error);
  bool Restore() noexcept;
  void Close() noexcept;
  // Throws EChangedMeanwhile unless the file is Expected bytes long.
  void CheckLength(std::uint64_t Expected);
  [[noreturn]] void ChangedMeanwhile();

  std::string FFileName;
  int FHandle = -1;
  bool FOwnsHandle = true;
  TByteSource FOldBytes;
  std::string FJournalName;
  std::uint64_t FCurrentLength = 0;
  std::uint64_t FWritten = 0;
  std::uint64_t FReserved = 0;
  // Whether the old bytes had no holes, so that a hole in the new ones can
  // only be another program's doing (the rewriter on an open file).
  bool FWatchHoles = false;
  std::atomic<bool> FTouched = false;
  // The file's modification time before the rewrite (the rewriter on an
  // open file), put back with the old bytes: on POSIX seconds and
  // nanoseconds, on Windows the FILETIME's 100 ns units in FModifiedSeconds
  // and 0. Nanoseconds -1: not known.
  std::int64_t FModifiedSeconds = 0;
  std::int64_t FModifiedNanoseconds = -1;
};

// The file's size is no longer the one it had at the open, and none of its
// bytes has changed yet (TConvertibleFile::CheckSizeUnchanged,
// TFileRewrite::Secure): whoever reads it reads it again from the start.
class ESizeChanged : public Exception {
public:
  ESizeChanged();
};

// The states of a file's rewrite (the table at the top of FileRewriter.cpp).
enum class TRewriteState {
  Untouched,
  Securing,
  Secured,
  Writing,
  Whole,
  Finished,
  RolledBack,
  ChangedMeanwhile,
  JournalLeft,
};

// The state's name as the state table writes it, in lower case ("rolled
// back"), for messages.
const char *RewriteStateName(TRewriteState State) noexcept;

// The one owner of a file's rewrite in place, from untouched to finished or
// rolled back: it holds the file opened for the conversion, the file's
// journal (or its old bytes in memory where no journal can be made) and the
// rewriter, and moves between the states of FileRewriter.cpp's table only
// through the transitions below. Each is allowed in the states it names; a
// call in any other state is a programming error (std::logic_error, nothing
// done). A transition that fails has settled the rewrite as the invariants
// say before it throws (the state tells where it ended). Failures are the
// file layer's exceptions; nothing else is returned for them.
//
// While it lives, requests to end the program wait (invariant 10): made on
// the thread that starts the conversion's workers, before they start.
// Secure, Write and Finish may then be called from any thread, one at a
// time.
class TFileRewrite {
public:
  // Follows the copy of the old bytes into the journal (TJournal::TWatch).
  using TWatch = TJournal::TWatch;

  // What Secure did.
  enum class TSecured {
    Secured, // the old bytes are secured (Secured)
    Stopped, // the watch stopped the journal's copy: untouched, no journal (Untouched)
  };

  // File (opened as FileName, not for a check) is rewritten from its Size()
  // bytes on. Held: all of those bytes already read into memory, or empty;
  // they must stay in place while this lives. Sync: the journal and its
  // folder reach the disk before the file's first change, the new bytes
  // before the journal goes (invariant 6); a file without a journal is then
  // refused.
  TFileRewrite(const TConvertibleFile &File, const std::string &FileName, std::string_view Held, bool Sync);
  TFileRewrite(const TFileRewrite &) = delete;
  TFileRewrite &operator=(const TFileRewrite &) = delete;
  // An abandoned rewrite: Secured goes back to Untouched (the journal
  // removed), Writing is rolled back (the journal removed once the old bytes
  // are back, kept with its mark when they cannot be: JournalLeft); any
  // other state is left as it is.
  ~TFileRewrite();

  TRewriteState State() const noexcept { return FState; }
  // True in Finished, RolledBack, ChangedMeanwhile and JournalLeft: no
  // transition is left but the destructor.
  bool Ended() const noexcept;

  // Untouched -> Securing -> Secured: copies the old bytes into a journal
  // and publishes it (a full copy with its record, then its name, then the
  // file's mark), or where no journal can be made holds them in memory.
  // Watch follows the copy as TJournal::Prepare says and may stop it
  // (Stopped, back in Untouched). Throws, back in Untouched with no journal
  // left (JournalLeft when a published journal cannot be removed again):
  // ESizeChanged when the file's size changed since the open (or changed
  // and went back); ENoJournalForSync with Sync and no journal; Exception
  // when neither a journal nor memory can hold the old bytes; EJournalFound
  // when a journal of the file appeared meanwhile; the read's failures.
  TSecured Secure(const TWatch &Watch = {});

  // Where the old bytes are read from once the file may change (Secured and
  // on): the held bytes, the journal, or the copy in memory.
  TByteSource OldBytes() const;

  // Secured or Writing -> Writing: writes Piece at Offset, room reserved
  // ahead first (invariant 8; a file system that cannot reserve leaves the
  // write to find a full disk). Throws EWriteError ("Disk full" for a full
  // disk), the old bytes back and the journal gone (RolledBack);
  // EChangedMeanwhile (ChangedMeanwhile); ERestoreFailed (JournalLeft).
  void Write(std::string_view Piece, std::uint64_t Offset);

  // Secured or Writing -> Whole -> Finished: cuts the file to Length, all of
  // whose bytes were written, checks that it is still all this rewrite's
  // (invariant 7), then removes the journal and the mark. Throws as Write
  // does, and Exception when the journal cannot be removed (Finished when a
  // second try removed it, JournalLeft otherwise).
  void Finish(std::uint64_t Length);

  // Untouched, Secured or Writing: gives the rewrite up. Untouched stays so;
  // Secured goes back to Untouched, the journal removed; Writing puts the
  // old bytes back, then removes the journal (RolledBack). Throws
  // ERestoreFailed when the old bytes cannot be put back from a journal,
  // which then stays with its mark (JournalLeft).
  void RollBack();

  // Secured or Writing with a journal -> JournalLeft: closes the rewrite as
  // it is, the journal and the mark left beside the file, as a run killed
  // there leaves them for a later run to find.
  void LeaveJournal();

private:
  void Require(std::initializer_list<TRewriteState> Allowed, const char *Transition) const;
  // Runs a step of the rewriter; when it throws, settles the rewrite as the
  // exception says and rethrows it.
  template <class TAction> void Step(TAction &&Action);
  // Removes the published journal of a file that is whole (old or new
  // bytes): After then; JournalLeft when it stays.
  void RemoveJournal(TRewriteState After);

  // First: the hold ends last, after the destructor's rollback.
  TTerminationHold FHold;
  const TConvertibleFile &FFile;
  const std::string FFileName;
  const std::uint64_t FSize;
  const std::string_view FHeld;
  const bool FSync;
  TRewriteState FState = TRewriteState::Untouched;
  TJournal FJournal;
  TFileBytes FOldBytes;
  std::optional<TFileRewriter> FRewriter;
};
