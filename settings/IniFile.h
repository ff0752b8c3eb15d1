#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Errors.h"

// The INI layer under the settings file: an editable INI text in memory
// (TIniText) and the file object that loads it and saves it in one step
// (TIniFile). No toolkit, no platform profile functions.
//
// Reading follows the common INI conventions: sections and keys match
// regardless of ASCII letter case; spaces and TABs around section names, keys
// and values are dropped; one pair of matching quotes ("..." or '...') around
// a value is removed; lines whose first non-blank character is ";" are
// comments; lines without "=" outside a section header are ignored; CR LF, LF
// and a lone CR all end a line. When a key occurs more than once, the first
// occurrence (in file order, over every section of that name) counts, for
// reading and for writing alike.

// A value read is cut to this many bytes.
inline constexpr std::size_t MaxIniValueLength = 2047;

// The line end of a new INI text: CR LF on Windows, as the system's own
// profile functions write, LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view NewIniLineEnd = "\r\n";
#else
inline constexpr std::string_view NewIniLineEnd = "\n";
#endif

// A write to the settings file failed: "Unable to write to <FileName>", the
// name with "\" between its parts on Windows, as its users write names.
class EIniFileException : public Exception {
public:
  explicit EIniFileException(const std::string &FileName);
};

// Converts the text of an integer key: leading spaces (not TABs) skipped, one
// optional "+" or "-", then either "$", "x", "X", "0x" or "0X" and one or more
// hexadecimal digits worth at most FFFFFFFF, taken as a 32-bit two's-complement
// number (FFFFFFFF is -1; a "-" negates in 32 bits), or one or more decimal
// digits whose signed value fits in 32 bits; nothing may follow the digits.
// Returns no value for the empty text and for any text that breaks these rules.
std::optional<std::int32_t> ParseIniInteger(std::string_view Text);

// Returns Value in the form a write stores it so that a read gives Value back:
// cut before its first CR or LF (a line cannot hold them), and wrapped in
// double quotes when it begins or ends with a space or TAB, or begins and ends
// with the same quote character. Anything else, the empty text included, is
// returned unchanged.
std::string IniValueText(std::string_view Value);

// An INI text held as its bytes, so that an edit changes one line and leaves
// every other byte as it was. The lines that a lookup or an edit can stop at
// (section headers and every other line that is neither blank nor a comment)
// are indexed by where they start, so a large file costs one pass to load and
// little memory beyond its bytes, whatever its lines hold.
class TIniText {
public:
  // An empty text; the first write creates it with NewIniLineEnd.
  TIniText() = default;
  // Takes the bytes of an INI file as they are.
  explicit TIniText(std::string_view Bytes);

  // Returns the value of Key in Section (trimmed, unquoted, cut to
  // MaxIniValueLength bytes), or no value when the section or the key is
  // absent. A key with nothing after its "=" gives the empty text.
  std::optional<std::string> Value(std::string_view Section, std::string_view Key) const;

  // Makes Key in Section hold Value (in the form IniValueText gives). An
  // existing key keeps everything up to and including its "=" and gets the new
  // value after it; a new key goes after the header or the last line that is
  // neither blank nor a comment of the first section of that name; a new
  // section goes at the end of the text. New lines take the line end of the
  // text's first line (NewIniLineEnd when it has none); a last line without
  // a line end gets one before a line is added after it.
  void SetValue(std::string_view Section, std::string_view Key, std::string_view Value);

  // Returns the whole text, every line followed by its own line end.
  const std::string &Bytes() const noexcept { return FBytes; }

private:
  // Index into FMarks of the first line holding Key inside a section named
  // Section.
  std::optional<std::size_t> FindKey(std::string_view Section, std::string_view Key) const;
  // The text of the line that starts at Start, without its line end.
  std::string_view LineAt(std::size_t Start) const;
  std::string NewLineEnd() const;
  // Replaces Length bytes at Position by Insert, moving the marks from index
  // FirstMoved on by the change of length.
  void Splice(std::size_t Position, std::size_t Length, std::string_view Insert, std::size_t FirstMoved);

  std::string FBytes;
  std::vector<std::size_t> FMarks; // starts of the indexed lines, in order
};

// The settings file as one INI text: loaded whole when the object is made,
// read and changed in memory, and saved in one step by UpdateFile. Made for
// one read or one save and dropped after it; the destructor writes nothing.
class TIniFile {
public:
  // Remembers FileName and loads its bytes. A missing file is an empty text;
  // a file that cannot be read is an empty text as well, but it is never
  // overwritten (UpdateFile refuses it). Never throws except std::bad_alloc.
  explicit TIniFile(std::string FileName);

  const std::string &FileName() const noexcept { return FFileName; }

  // Returns the key's value, or Default when the file, the section or the key
  // is absent or the file could not be read. Never fails.
  std::string ReadString(std::string_view Section, std::string_view Key, const std::string &Default) const;
  // Returns the key's value converted by ParseIniInteger, or Default when it
  // is absent or does not convert. Never fails.
  std::int32_t ReadInteger(std::string_view Section, std::string_view Key, std::int32_t Default) const;
  // Returns ReadInteger with default 1 for true and 0 for false, true when
  // that is not 0. Never fails.
  bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;

  // Change the text in memory only; UpdateFile saves it.
  void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
  // Writes Value in signed decimal.
  void WriteInteger(std::string_view Section, std::string_view Key, std::int32_t Value);
  // Writes "1" for true and "0" for false.
  void WriteBool(std::string_view Section, std::string_view Key, bool Value);

  // Saves the text over the file in one step, creating the file and any
  // missing folders above it. When anything fails, the file holds the bytes it
  // held before (a file that did not exist at the load is removed again) and
  // EIniFileException with FileName is thrown. A file that had
  // no write permission bit, or could not be read when loaded, is refused.
  void UpdateFile();

  // The text as it stands, for inspection.
  const TIniText &Text() const noexcept { return FText; }

private:
  std::string FFileName;
  std::string FOldBytes; // the file's bytes as loaded, restored if a save fails
  bool FUnreadable = false;
  bool FMissing = false; // no file at the load: a failed first save removes what it made
  TIniText FText;
};
