/*
 * Builds and recognises journal names, hashes bytes, and packs or reads the record that ends a
 * journal. Long names pass through the same TByteHash that callers can feed with content. Encoding
 * and decoding share fixed offsets and one byte order, so a change to one must be matched in the
 * other.
 */
#include "JournalRecord.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t Prime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t Prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t Prime3 = 0x165667B19E3779F9ull;

constexpr char RecordMagic[8] = {'K', 'E', 'T', 'R', 'A', 'J', 'R', '1'};

std::uint64_t RotateLeft(std::uint64_t Value, int Bits) noexcept
{
  // Bits must stay within 1 to 63: at 0 the right shift would be by 64, which is undefined.
  return (Value << Bits) | (Value >> (64 - Bits));
}

std::uint64_t Load64(const unsigned char *Bytes) noexcept
{
  std::uint64_t Value = 0;
  // Byte 7 goes in first and ends up highest, so the result is little-endian on any host.
  for (int Index = 7; Index >= 0; --Index)
    Value = (Value << 8) | Bytes[Index];
  return Value;
}

void Store64(char *Bytes, std::uint64_t Value) noexcept
{
  for (int Index = 0; Index < 8; ++Index, Value >>= 8)
    Bytes[Index] = static_cast<char>(Value & 0xFF);
}

std::string Hex(std::uint64_t Value)
{
  // Leading zeros are kept: JournalLastName reserves exactly 16 digits.
  static constexpr char Digits[] = "0123456789abcdef";
  std::string Text(16, '0');
  for (int Index = 15; Index >= 0; --Index, Value >>= 4)
    Text[static_cast<std::size_t>(Index)] = Digits[Value & 0xF];
  return Text;
}

} // namespace

std::string JournalLastName(std::string_view FileName)
{
  std::string Name = "." + std::string(FileName) + std::string(JournalSuffix);
  if (Name.size() <= LongestName)
    return Name;
  TByteHash Hash;
  Hash.Add(FileName);
  // "." + start + "~" + 16 digits + suffix.
  std::size_t Keep = LongestName - 1 - 1 - 16 - JournalSuffix.size();
  // Keep starts at 255 - 1 - 1 - 16 - 14 = 223, and names here have at least 241 bytes, so the
  // index is in range. A continuation byte at Keep means the cut would split a character, so it
  // moves back to that character's start.
  while (Keep > 0 && (static_cast<unsigned char>(FileName[Keep]) & 0xC0) == 0x80)
    --Keep;
  return "." + std::string(FileName.substr(0, Keep)) + "~" + Hex(Hash.Value()) + std::string(JournalSuffix);
}

bool IsJournalLastName(std::string_view LastName)
{
  if (LastName.ends_with(TemporaryJournalSuffix))
    LastName.remove_suffix(TemporaryJournalSuffix.size());
  // The extra 1 demands at least one byte between the leading dot and the suffix.
  return LastName.size() > JournalSuffix.size() + 1 && LastName.starts_with('.') && LastName.ends_with(JournalSuffix);
}

void TByteHash::Round(const unsigned char *Block) noexcept
{
  for (int Lane = 0; Lane < 4; ++Lane)
    FLanes[Lane] = RotateLeft(FLanes[Lane] + Load64(Block + 8 * Lane) * Prime2, 31) * Prime1;
}

void TByteHash::Add(std::string_view Bytes) noexcept
{
  FTotal += Bytes.size();
  auto *Next = reinterpret_cast<const unsigned char *>(Bytes.data());
  std::size_t Left = Bytes.size();
  // Earlier leftovers must complete their block first, or the value would depend on how the input
  // was split.
  if (FPendingSize != 0) {
    const std::size_t Take = std::min(Left, sizeof FPending - FPendingSize);
    std::memcpy(FPending + FPendingSize, Next, Take);
    FPendingSize += Take;
    Next += Take;
    Left -= Take;
    if (FPendingSize < sizeof FPending)
      return;
    Round(FPending);
    FPendingSize = 0;
  }
  for (; Left >= 32; Next += 32, Left -= 32)
    Round(Next);
  std::memcpy(FPending, Next, Left);
  FPendingSize = Left;
}

std::uint64_t TByteHash::Value() const noexcept
{
  // Works on a copy of the state, so more bytes may be added afterwards.
  std::uint64_t Value = RotateLeft(FLanes[0], 1) + RotateLeft(FLanes[1], 7) + RotateLeft(FLanes[2], 12) +
                        RotateLeft(FLanes[3], 18) + FTotal;
  for (std::size_t Index = 0; Index < FPendingSize; ++Index)
    Value = RotateLeft(Value ^ (FPending[Index] * Prime3), 11) * Prime1;
  Value ^= Value >> 33;
  Value *= Prime2;
  Value ^= Value >> 29;
  Value *= Prime3;
  Value ^= Value >> 32;
  return Value;
}

std::string EncodeJournalRecord(const TJournalRecord &Record)
{
  // The name goes first so that the fixed part always ends the journal, where it can be found
  // without knowing the name's length.
  std::string Bytes = Record.FileName;
  char Fixed[JournalRecordFixedSize] = {};
  std::memcpy(Fixed, RecordMagic, sizeof RecordMagic);
  Store64(Fixed + 8, Record.Device);
  Store64(Fixed + 16, Record.Inode);
  Store64(Fixed + 24, Record.Size);
  Store64(Fixed + 32, Record.Hash);
  Store64(Fixed + 40, Record.FileName.size());
  Bytes.append(Fixed, sizeof Fixed);
  return Bytes;
}

std::int64_t DecodeJournalRecordTail(std::string_view Tail, std::uint64_t JournalSize, TJournalRecord &Record)
{
  if (Tail.size() != JournalRecordFixedSize || std::memcmp(Tail.data(), RecordMagic, sizeof RecordMagic) != 0)
    return -1;
  const auto *Bytes = reinterpret_cast<const unsigned char *>(Tail.data());
  Record.Device = Load64(Bytes + 8);
  Record.Inode = Load64(Bytes + 16);
  Record.Size = Load64(Bytes + 24);
  Record.Hash = Load64(Bytes + 32);
  const std::uint64_t NameLength = Load64(Bytes + 40);
  // Bounding NameLength first keeps the sum from wrapping, and the size test keeps the subtraction
  // from going below zero. With 1000 original bytes and a 5-byte name, JournalSize must be 1053. A
  // failure here leaves Record already overwritten.
  if (NameLength == 0 || NameLength > LongestName || JournalSize < JournalRecordFixedSize + NameLength ||
      JournalSize - JournalRecordFixedSize - NameLength != Record.Size)
    return -1;
  return static_cast<std::int64_t>(NameLength);
}
