#include "TextForm.h"

#include <algorithm>
#include <cstring>

namespace {

// A format known by its first bytes.
struct TSignature {
  std::string_view Magic;
  const char *Reason;
};

using namespace std::string_view_literals;

// Formats whose files may hold no NUL byte in their first block, or none at
// all: small compressed streams and archives, Qt's translations, empty ar
// archives; and a few common ones whose NUL bytes would find them too, so
// that the message names them.
constexpr TSignature Signatures[] = {
    {"\x3C\xB8\x64\x18\xCA\xEF\x9C\x95\xCD\x21\x1C\xBF\x60\xA1\xBD\xDD"sv, "a Qt translation file"},
    {"!<arch>\n"sv, "an ar archive"},
    {"\x1F\x8B\x08"sv, "a gzip stream"},
    {"\x1F\x9D"sv, "a compress stream"},
    {"\xFD"
     "7zXZ\0"sv,
     "an xz stream"},
    {"\x28\xB5\x2F\xFD"sv, "a zstd stream"},
    {"\x04\x22\x4D\x18"sv, "an lz4 stream"},
    // "LZIP" and its version, 1: a text may start with the name.
    {"LZIP\x01"sv, "an lzip stream"},
    {"7z\xBC\xAF\x27\x1C"sv, "a 7z archive"},
    {"PK\x03\x04"sv, "a zip archive"},
    {"PK\x05\x06"sv, "a zip archive"},
    {"PK\x07\x08"sv, "a zip archive"},
    {"Rar!\x1A\x07"sv, "a RAR archive"},
    {"%PDF-"sv, "a PDF document"},
    {"\xFF\xD8\xFF"sv, "a JPEG image"},
    {"GIF87a"sv, "a GIF image"},
    {"GIF89a"sv, "a GIF image"},
    {"\x89PNG\r\n\x1A\n"sv, "a PNG image"},
};

bool IsDigitByte(char Byte) noexcept
{
  return Byte >= '1' && Byte <= '9';
}

// bzip2: "BZh", the block size 1 to 9, then a block's or the end's magic.
bool IsBzip2(std::string_view Head) noexcept
{
  return Head.size() >= 10 && Head.starts_with("BZh") && IsDigitByte(Head[3]) &&
         (Head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59"sv || Head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"sv);
}

// A zlib stream (a loose git object, a PDF's or a PNG's stream on its own):
// deflate with a window of at most 32 KiB, a header whose check bits hold,
// no preset dictionary and a first block of a valid type. Its second byte
// is asked to be no printable ASCII and no line end, so that a text that
// starts with "x^" or "h;" stays text.
bool IsZlib(std::string_view Head) noexcept
{
  if (Head.size() < 3)
    return false;
  const auto Method = static_cast<unsigned char>(Head[0]);
  const auto Flags = static_cast<unsigned char>(Head[1]);
  const auto Block = static_cast<unsigned char>(Head[2]);
  const bool Printable = (Flags >= 0x20 && Flags < 0x7F) || Flags == '\t' || Flags == '\n' || Flags == '\r';
  return (Method & 0x0F) == 8 && (Method >> 4) <= 7 && (Method * 256 + Flags) % 31 == 0 && (Flags & 0x20) == 0 &&
         ((Block >> 1) & 3) != 3 && !Printable;
}

// The control bytes text holds as a matter of course: TAB, LF, VT, FF, CR,
// ESC (vim scripts, terminal captures, ISO-2022 text), SO and SI (ISO-2022's
// shifts) and 0x1A (the end mark of old DOS files). The others are those
// below TAB, 0x10 to 0x19 and 0x1C to 0x1F.
template <typename TBytes> TBytes OtherControls(TBytes Bytes) noexcept
{
  return (Bytes < 0x09) | (static_cast<TBytes>(Bytes - 0x10) < 0x0A) | (static_cast<TBytes>(Bytes - 0x1C) < 0x04);
}

// More than one other control byte in MaxControlShare of the head (and more
// than MinControls of them, so that a short text with a few stays text) is
// binary: random bytes and compressed data hold about one in eleven, while
// text holds few (vim's keymaps, with a Ctrl+V on most lines, one in 26).
constexpr std::size_t MaxControlShare = 16;
constexpr std::size_t MinControls = 8;

// Counted 16 bytes at a time (the compiler's vectors, SSE2 on any x86-64),
// each lane counting up to 255 before the lanes are added up.
bool HasManyControls(std::string_view Head) noexcept
{
  using TLanes = unsigned char __attribute__((vector_size(16)));
  constexpr std::size_t Lanes = sizeof(TLanes);
  constexpr std::size_t MostRounds = 255;
  std::size_t Controls = 0;
  const char *Next = Head.data();
  std::size_t Left = Head.size();
  while (Left >= Lanes) {
    const std::size_t Rounds = std::min(Left / Lanes, MostRounds);
    TLanes Counts{};
    for (std::size_t Round = 0; Round < Rounds; ++Round, Next += Lanes) {
      TLanes Bytes;
      std::memcpy(&Bytes, Next, Lanes);
      // A lane that matches is all ones: subtracted, it counts one.
      Counts -= OtherControls(Bytes);
    }
    Left -= Rounds * Lanes;
    for (std::size_t Lane = 0; Lane < Lanes; ++Lane)
      Controls += Counts[Lane];
  }
  for (; Left != 0; --Left, ++Next)
    Controls += OtherControls(static_cast<unsigned char>(*Next)) ? 1 : 0;
  return Controls > MinControls && Controls * MaxControlShare > Head.size();
}

// The units of East Asian text: general punctuation, CJK radicals to
// unified ideographs (kana, bopomofo and CJK punctuation among them), Hangul
// syllables, surrogates (the ideographs beyond the first plane),
// compatibility ideographs and forms, and the full-width forms.
bool IsEastAsianUnit(unsigned Unit) noexcept
{
  return (Unit >= 0x2000 && Unit <= 0x206F) || (Unit >= 0x2E80 && Unit <= 0x9FFF) ||
         (Unit >= 0xAC00 && Unit <= 0xDFFF) || (Unit >= 0xF900 && Unit <= 0xFAFF) ||
         (Unit >= 0xFE30 && Unit <= 0xFE4F) || (Unit >= 0xFF00 && Unit <= 0xFFEF);
}

// UTF-16 without a byte-order mark whose text is all East Asian: no unit of
// it is ASCII, so it holds no NUL byte, yet its 0x0A and 0x0D bytes would
// end lines. In one byte order every unit is East Asian, and the units' low
// bytes, which such text spreads over every value, are both below 0x40 and
// above 0x7F for at least one in 16 units each. 8-bit text never gives that:
// an ASCII byte is below 0x80 and an East Asian unit's high byte is at least
// 0x20, so ASCII text has no low byte above 0x7F; the two-byte characters of
// Shift-JIS, GBK, Big5 and EUC have no byte below 0x40, nor have those of
// UTF-8 and Latin-1 text; and UTF-8's three-byte characters give units of
// the private use area.
constexpr std::size_t MinUtf16Units = 8;

bool IsUtf16OfEastAsianText(std::string_view Head, bool BigEndian) noexcept
{
  const std::size_t Units = Head.size() / 2;
  if (Units < MinUtf16Units)
    return false;
  std::size_t LowBelow = 0;
  std::size_t LowAbove = 0;
  for (std::size_t Index = 0; Index < Units; ++Index) {
    const auto First = static_cast<unsigned char>(Head[2 * Index]);
    const auto Second = static_cast<unsigned char>(Head[2 * Index + 1]);
    const unsigned High = BigEndian ? First : Second;
    const unsigned Low = BigEndian ? Second : First;
    if (!IsEastAsianUnit(High << 8 | Low))
      return false;
    LowBelow += Low < 0x40;
    LowAbove += Low >= 0x80;
  }
  return LowBelow * 16 >= Units && LowAbove * 16 >= Units;
}

} // namespace

const char *NotTextReason(std::string_view Head) noexcept
{
  if (Head.size() > TextHeadSize)
    Head = Head.substr(0, TextHeadSize);
  if (Head.starts_with("\xFF\xFE\0\0"sv) || Head.starts_with("\0\0\xFE\xFF"sv))
    return "UTF-32 byte-order mark";
  if (Head.starts_with("\xFF\xFE"sv) || Head.starts_with("\xFE\xFF"sv))
    return "UTF-16 byte-order mark";
  // A known format first, so that the message names it.
  for (const TSignature &Signature : Signatures) {
    if (Head.starts_with(Signature.Magic))
      return Signature.Reason;
  }
  if (IsBzip2(Head))
    return "a bzip2 stream";
  if (IsZlib(Head))
    return "a zlib stream";
  if (std::memchr(Head.data(), '\0', Head.size()) != nullptr)
    return NulBytesReason;
  if (HasManyControls(Head))
    return "control bytes";
  // Whole units only: a head of an odd size is a file's whole odd-sized
  // content, or was cut at an even size.
  if (Head.size() % 2 == 0 && (IsUtf16OfEastAsianText(Head, false) || IsUtf16OfEastAsianText(Head, true)))
    return Utf16WithoutMarkReason;
  return nullptr;
}

TTextForm TextFormOf(std::string_view Head) noexcept
{
  if (Head.starts_with("\xFF\xFE\0\0"sv))
    return TTextForm::Bytes;
  if (Head.starts_with("\xFF\xFE"sv))
    return TTextForm::Utf16Le;
  if (Head.starts_with("\xFE\xFF"sv))
    return TTextForm::Utf16Be;
  return TTextForm::Bytes;
}

std::string_view ByteOrderMark(TTextForm Form) noexcept
{
  switch (Form) {
  case TTextForm::Bytes:
    break;
  case TTextForm::Utf16Le:
    return "\xFF\xFE"sv;
  case TTextForm::Utf16Be:
    return "\xFE\xFF"sv;
  }
  return {};
}

const char *TextFormName(TTextForm Form) noexcept
{
  switch (Form) {
  case TTextForm::Bytes:
    break;
  case TTextForm::Utf16Le:
    return "UTF-16 LE";
  case TTextForm::Utf16Be:
    return "UTF-16 BE";
  }
  return "";
}
