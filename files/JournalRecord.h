#pragma once

// What every platform's file layer shares about the journal: its name beside
// the file, the record at its end that says which file it belongs to, and
// the check of its bytes. No system calls here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The longest last name a folder entry may have on the file systems Ketra
// writes to.
constexpr std::size_t LongestName = 255;

constexpr std::string_view JournalSuffix = ".ketra-journal";

// What a journal's last name gets where it is made under a name of its own
// until it is published (SystemFile.h, LeavesTemporaryJournals).
constexpr std::string_view TemporaryJournalSuffix = ".tmp";

// The last name of the journal of a file whose last name is FileName:
// ".NAME.ketra-journal", or, where that would be longer than LongestName,
// the name cut short (never inside a UTF-8 character) with "~" and a hash of
// the whole name before the suffix, so that a person still sees which file
// it belongs to and two long names sharing their start get two journals.
std::string JournalLastName(std::string_view FileName);

// True when LastName is named as a journal is, or as one under its
// temporary name.
bool IsJournalLastName(std::string_view LastName);

// A fast 64-bit check of a run of bytes (not a cryptographic one: it finds a
// journal cut short or damaged, not a forgery). Bytes may be added in pieces
// of any size; the value depends only on the bytes.
class TByteHash {
public:
  void Add(std::string_view Bytes) noexcept;
  std::uint64_t Value() const noexcept;

private:
  void Round(const unsigned char *Block) noexcept;

  std::uint64_t FLanes[4] = {0x9E3779B185EBCA87ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                             0x85EBCA77C2B2AE63ull};
  unsigned char FPending[32] = {};
  std::size_t FPendingSize = 0;
  std::uint64_t FTotal = 0;
};

// The record a journal carries after the file's original bytes: the file
// it was made for (its device and inode when the journal was made, its last
// name), how many bytes it had, and their hash. The journal's bytes are then
// [original bytes][name][fixed part of JournalRecordFixedSize bytes].
struct TJournalRecord {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint64_t Size = 0;
  std::uint64_t Hash = 0;
  std::string FileName; // the last name of the file
};

constexpr std::size_t JournalRecordFixedSize = 48;

// The bytes that go after the original bytes.
std::string EncodeJournalRecord(const TJournalRecord &Record);

// Reads the fixed part Tail (the last JournalRecordFixedSize bytes of a
// journal of JournalSize bytes) into Record, all but the name. Returns the
// length of the name that precedes it, or -1 when Tail is no record or does
// not fit JournalSize.
std::int64_t DecodeJournalRecordTail(std::string_view Tail, std::uint64_t JournalSize, TJournalRecord &Record);
