#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The conversion core. A file is read whole (FileIO.h), split into lines at
// every CR and LF, each line goes through UnWeb, UnTab and UnBlank as the
// options say, and the lines are written back over the file with CR LF.
// ConvertFile (the fast path) runs the three options fused, one line at a
// time: once only counting the output, so that its length is reserved before
// a byte of the file changes, and once writing it through a small buffer. The
// line buffer TLines with LoadLines, the three passes and SaveLines does it
// step by step, as the window describes a run, and gives the same bytes. The
// rules of the line conversions live in one place (the fused line converter
// in Conversion.cpp); the line functions and passes run it with one option.

// The options of one conversion, in the order they are applied to each line.
struct TConversionOptions {
  bool UnWeb = false;
  bool UnTab = false;
  bool UnBlank = false;
  std::int32_t TabSize = 8;
};

// Decodes every "=" followed by two hexadecimal digits into the byte they
// name; broken escapes are copied through unchanged. Never fails.
std::string UnWebLine(std::string_view Line);

// Replaces every TAB by one space and then more up to the next multiple of
// TabSize (TabSize >= 1; the caller guarantees it, a smaller value counts as
// 1). Throws std::bad_alloc only.
std::string UnTabLine(std::string_view Line, std::int32_t TabSize);

// Strips trailing spaces and TABs. Never fails.
std::string UnBlankLine(std::string_view Line);

// An ordered list of lines, each a byte string that may hold any byte. Kept
// compact: the bytes of all lines in one string, and where each line ends.
class TLines {
public:
  std::size_t Count() const noexcept { return FEnds.size(); }
  std::string_view operator[](std::size_t Index) const noexcept;
  void Add(std::string_view Line);
  void Clear() noexcept;

private:
  std::string FBytes;
  std::vector<std::size_t> FEnds;
};

// Replaces the contents of Lines by the lines of Bytes: every CR and LF ends a
// line, and the empty lines go. Throws std::bad_alloc.
void SplitLines(std::string_view Bytes, TLines &Lines);

// Returns the bytes of Lines as a file holds them: every line followed by
// CR LF. Throws std::bad_alloc.
std::string JoinLines(const TLines &Lines);

// Reads the file FileName into Lines (SplitLines) and returns the bytes it
// held, which SaveLines needs to put back after a failed write. Throws as
// ReadFileForConversion does; Lines is untouched when the read fails.
std::string LoadLines(const std::string &FileName, TLines &Lines);

// Writes Lines (JoinLines) over the file FileName in place; OldBytes are the
// bytes LoadLines returned for it. Throws as RewriteFile does.
void SaveLines(const std::string &FileName, const TLines &Lines, std::string_view OldBytes);

// The passes: replace every line of Lines by UnWebLine, UnTabLine or
// UnBlankLine of it, keeping the number and the order of the lines.
void UnWebLines(TLines &Lines);
void UnTabLines(TLines &Lines, std::int32_t TabSize);
void UnBlankLines(TLines &Lines);

// Converts a whole file's bytes: splits at every CR and LF, drops empty lines,
// applies UnWeb, UnTab and UnBlank as Options say, and ends every line with
// CR LF. The result equals reading the lines, running the three passes one
// after the other and writing the lines. Throws EInOutError with
// ioInvalidInput when UnTab is asked for with a TabSize below 1, and
// std::bad_alloc.
std::string ConvertText(std::string_view Input, const TConversionOptions &Options);

// Returns the length of ConvertText(Input, Options) without keeping it: the
// measuring run of the conversion, which needs memory only for the longest
// line. Throws EInOutError with ioInvalidInput as ConvertText does, and
// std::bad_alloc or EOutOfMemory.
std::uint64_t ConvertedLength(std::string_view Input, const TConversionOptions &Options);

// How ConvertFile treats a file beyond the conversion itself.
struct TFilePolicy {
  // Convert a file that does not look like text as well (see ConvertFile).
  bool Force = false;
  // Read and measure only: write nothing, say whether the file would change.
  bool CheckOnly = false;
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
  Stopped,     // Policy.Stop was set before it began to change: untouched
};

// Converts the file FileName in place with Options. The file is read in
// blocks, once to measure the conversion (and to compare it with the file
// when the lengths agree) and, when it changes, once more from its rollback
// journal (FileIO.h) while the conversion is written over it; memory does not
// grow with the file, only with its longest line. A file whose journal
// exists is not touched (EJournalFound); one whose conversion equals its
// bytes is not written (its time and inode stay). Without Policy.Force a file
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
