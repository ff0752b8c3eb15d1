#pragma once

#include "LineConversion.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A file's conversion: the byte conversion (text/) over the file layer
// (files/). ConvertFile reads a file in blocks, once only counting the output,
// so that its length is reserved before a byte of the file changes, and once
// writing it from the file's rollback journal. LoadLines and SaveLines read
// and write a file whole for the line buffer TLines.

// Reads the file FileName into Lines (SplitLines) and returns the bytes it
// held, which SaveLines needs to put back after a failed write. Throws as
// ReadFileForConversion does; Lines is untouched when the read fails.
std::string LoadLines(const std::string &FileName, TLines &Lines);

// Writes Lines (JoinLines) over the file FileName in place; OldBytes are the
// bytes LoadLines returned for it. Throws as RewriteFile does.
void SaveLines(const std::string &FileName, const TLines &Lines, std::string_view OldBytes);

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
  // For a caller that shows how far a rewrite has got: called with the bytes
  // of the conversion written so far and its whole length, after each piece
  // that is written over the file. It may be called from two threads at once
  // and must not throw. Empty: not called.
  std::function<void(std::uint64_t Written, std::uint64_t Length)> Progress = {};
  // For a caller that stops a run: once *Stop is true, a file that has not
  // begun to change is left untouched (TFileOutcome::Stopped); a rewrite that
  // has begun always ends whole. Null: never stops.
  const std::atomic<bool> *Stop = nullptr;
};

// What ConvertFile did with a file.
enum class TFileOutcome {
  Unchanged,   // its conversion equals its bytes: it was not written
  Converted,   // it was rewritten with its conversion
  WouldChange, // CheckOnly: it would be rewritten
  // It was rewritten, but its name meanwhile leads elsewhere or nowhere
  // (another program renamed a file over it or deleted it): what is under
  // the name now is as that program left it.
  ConvertedNameGone,
  Stopped, // Policy.Stop was set before it began to change: untouched
};

// Converts the file FileName in place with Options. The file is read in
// blocks, once to measure the conversion (and to compare it with the file
// when the lengths agree) and, when it changes, once more from its rollback
// journal (FileIO.h) while the conversion is written over it; memory does not
// grow with the file, only with its longest line. A file whose journal
// exists is not touched (EJournalFound, EForeignJournal), nor one that
// another run converts now (EFileBusy); the file is opened once, and all
// that the conversion does goes through that open file (TConvertibleFile),
// never through the name again. One whose conversion equals its bytes is
// not written (its time and inode stay). Without Policy.Force a file
// that starts with a UTF-16 or UTF-32 byte-order mark or holds a NUL byte is
// refused before a byte changes (ENotText). Where no journal can be made,
// the old bytes are held in memory instead. Requests to end the program wait
// while the file is being rewritten. Throws the file layer's exceptions
// (FileIO.h); a file whose read fails is never written. A TabSize below 1
// with UnTab fails (EInOutError ioInvalidInput) before the file is read.
TFileOutcome ConvertFile(const std::string &FileName, const TConversionOptions &Options,
                         const TFilePolicy &Policy = {});

// Converts all that can be read from the open file Input (standard input)
// and writes the conversion to the open file Output, with the checks and the
// outcome of ConvertFile; with Policy.CheckOnly nothing is written. Throws
// EInOutError when Input cannot be read, EWriteError when Output cannot be
// written, ENotText, EOutOfMemory.
TFileOutcome ConvertStream(int Input, int Output, const TConversionOptions &Options, const TFilePolicy &Policy = {});
