#pragma once

#include "LineConversion.h"
#include "TextForm.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct TListedFile;

// A file's conversion: the byte conversion (text/) over the file layer
// (files/). ConvertFile converts a file in one pass (Pipeline.h) and writes
// the conversion over it from its first difference on, reading the old bytes
// from the file's rollback journal once the first byte is written. LoadLines and SaveLines read
// and write a file whole for the line buffer TLines.

// Reads the file FileName into Lines (SplitLines) and returns the bytes it
// held, which SaveLines needs to put back after a failed write. Throws as
// ReadFileForConversion does; Lines is untouched when the read fails.
std::string LoadLines(const std::string &FileName, TLines &Lines);

// Writes Lines (JoinLines) over the file FileName in place; OldBytes are the
// bytes LoadLines returned for it. Throws as RewriteFile does.
void SaveLines(const std::string &FileName, const TLines &Lines, std::string_view OldBytes);

// What a file's conversion is doing, for TFilePolicy::Progress.
enum class TProgressPhase {
  // Done: the file's bytes whose conversion has been taken, in the file's
  // order (compared with the file while nothing differs, written after), not
  // how far the workers have read ahead; reported once a piece (a few
  // hundred KiB at the file's start, up to 2 MiB further on; a longer line:
  // once the line) is taken, up to the file's size at the end of its
  // conversion.
  Converting,
  // Done: the file's original bytes copied into its journal, of Size, before
  // the first byte of the file is written; reported at the copy's start and
  // after each MiB. Converting goes on from where it was once the copy is
  // done. Not reported where no journal is copied: a small file (up to
  // 1 MiB), read whole at once, goes into its journal from memory in
  // microseconds; where no journal can be made, the old bytes are read into
  // memory unreported.
  Securing,
};

// How ConvertFile treats a file beyond the conversion itself.
struct TFilePolicy {
  // Convert a file that does not look like text as well (see ConvertFile).
  bool Force = false;
  // Read and measure only: write nothing, say whether the file would change.
  bool CheckOnly = false;
  // Flush to the disk: the journal and its folder before the first byte of
  // the file changes, the file before the journal goes, so that a power cut
  // also leaves the old bytes, the new bytes or the journal.
  bool Sync = false;
  // For a caller that shows how far a conversion has got: called with the
  // phase the file is in, the bytes done in that phase so far (rising within
  // a phase; see TProgressPhase) and the bytes that phase will do (the file's
  // size), one call at a time and in order, from the threads that convert
  // the file (not always the same one); it must not throw, and it may set
  // *Stop. A file read again from its start (it changed meanwhile) starts
  // again from 0. An empty file gets no call. Empty: not called.
  std::function<void(TProgressPhase Phase, std::uint64_t Done, std::uint64_t Size)> Progress = {};
  // For a caller that stops a run: once *Stop is true, a file whose first
  // byte has not been written yet is left untouched (TFileOutcome::Stopped):
  // its bytes, size and modification time as they were, no journal left and
  // no mark. It is looked at up to the first difference, at each step of the
  // journal's copy (a stop there ends the copy), and once the old bytes are
  // secured; a rewrite that has begun always ends whole. Null: never stops.
  const std::atomic<bool> *Stop = nullptr;
};

// What ConvertFile did with a file.
enum class TFileOutcome {
  Unchanged,   // its conversion equals its bytes: it was not written
  Converted,   // it was rewritten with its conversion
  WouldChange, // CheckOnly: it would be rewritten
  // CheckOnly: it would be rewritten, but a conversion would refuse it as
  // read-only (no write permission bit, no right to write it, a read-only
  // mount).
  WouldBeRefused,
  // It was rewritten, but its name meanwhile leads elsewhere or nowhere
  // (another program renamed a file over it or deleted it): what is under
  // the name now is as that program left it.
  ConvertedNameGone,
  Stopped, // Policy.Stop was set before it began to change: untouched
};

// Converts the file FileName in place with Options, in one pass: the file
// is converted in pieces on every processor and the output compared with
// the file as it comes; at the first piece that differs its old bytes are
// secured in its rollback journal (FileIO.h), published whole, and from then
// on the conversion is read from the journal and written over the file,
// room reserved ahead of the writes, and the file cut to the conversion's
// exact length at the end. Memory stays bounded (ConversionMemory), a line
// longer than a piece aside. A file whose journal exists is not touched
// (EJournalFound, EForeignJournal), nor one that another run converts now
// (EFileBusy); the file is opened once, and all that the conversion does
// goes through that open file (TConvertibleFile), never through the name
// again. One whose conversion equals its bytes is not written (its time and
// inode stay, no journal is made). A file that starts with a UTF-16
// byte-order mark is 16-bit units (TConverter), converted after its mark,
// which stays; one of an odd number of bytes is refused as damaged (ENotText)
// unless forced, and then converted bytewise. Without Policy.Force a file
// that is not text (NotTextReason: a UTF-32 byte-order mark, a binary
// format's start, control bytes, a NUL byte anywhere) is refused (ENotText):
// before a byte changes when that is in its first block or before the first
// difference, otherwise with its old bytes and its modification time put
// back. FormFound, when given, is set to the form the file is converted in
// once it is known. A write that fails (a full disk) puts the old
// bytes back too. Where no journal can be made, the old bytes are held in
// memory instead. Requests to end the program wait while the file is
// converted. Throws the file layer's exceptions (FileIO.h); a file whose read
// fails is never left changed. A TabSize below 1 with UnTab fails
// (EInOutError ioInvalidInput) before the file is read.
TFileOutcome ConvertFile(const std::string &FileName, const TConversionOptions &Options, const TFilePolicy &Policy = {},
                         TTextForm *FormFound = nullptr);

// ConvertFile of a file a walk found (Listed, FileName for the user only):
// opened relative to the folder it was listed in, never through a link and
// only while it is the file listed (TConvertibleFile; EListedFileChanged
// otherwise). Its journal, lock and mark stay in that folder, and no name
// is looked up again, so that the length of the name does not matter.
TFileOutcome ConvertFile(const TListedFile &Listed, const std::string &FileName, const TConversionOptions &Options,
                         const TFilePolicy &Policy = {}, TTextForm *FormFound = nullptr);

// Converts all that can be read from the open file Input (standard input)
// and writes the conversion to the open file Output, with the checks and the
// outcome of ConvertFile; with Policy.CheckOnly nothing is written. Throws
// EInOutError when Input cannot be read, EWriteError when Output cannot be
// written, ENotText, EOutOfMemory.
TFileOutcome ConvertStream(int Input, int Output, const TConversionOptions &Options, const TFilePolicy &Policy = {});
