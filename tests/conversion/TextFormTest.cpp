// The verdict on a file's first block: the starts of real binary files
// (taken from the tools that make them) are refused by name, bytes that are
// mostly control bytes are refused, and text that holds a few control bytes
// of its own stays text.
#include "TextForm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace std::string_literals;

struct TVerdictCase {
  const char *Name;
  std::string Head;
  const char *Reason; // nullptr: text
};

// Count bytes of a fixed pseudo-random sequence without NUL bytes.
std::string RandomBytes(std::size_t Count, std::uint32_t Seed)
{
  std::string Bytes;
  while (Bytes.size() < Count) {
    Seed = Seed * 1664525u + 1013904223u;
    if (const auto Byte = static_cast<char>(Seed >> 24); Byte != '\0')
      Bytes += Byte;
  }
  return Bytes;
}

// Lines of text with Control once in every Every lines.
std::string TextWith(const std::string &Control, int Lines, int Every)
{
  std::string Text;
  for (int Line = 0; Line < Lines; ++Line)
    Text += (Line % Every == 0 ? Control : ""s) + "inoremap <buffer> x y \" line " + std::to_string(Line) + "\n";
  return Text;
}

TEST(NotTextReason, NamesTheBinaryFormatsThatMayHoldNoNulByte)
{
  const TVerdictCase Cases[] = {
      {"Qt translation (all of an empty one)", "\x3C\xB8\x64\x18\xCA\xEF\x9C\x95\xCD\x21\x1C\xBF\x60\xA1\xBD\xDD"s,
       "a Qt translation file"},
      {"empty static library", "!<arch>\n"s, "an ar archive"},
      {"loose git object (zlib, fastest)", "\x78\x01\x4B\xCA\xC9\x4F\x52\x30\x67\xC8\xC9\xCC\x4B\x55\x30\xE4"s,
       "a zlib stream"},
      {"zlib, default level", "\x78\x9C\xCB\x48\xCD\xC9\xC9\x57\xC8\x00\x91\x5C\x00\x1D\xE4\x04\x53"s, "a zlib stream"},
      {"zlib, best", "\x78\xDA\xCB\x48\xCD\xC9\xC9\x57\xC8\x00\x91\x5C\x00\x1D\xE4\x04\x53"s, "a zlib stream"},
      {"gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xCB\x48\xCD\xC9\xC9\xE7"s, "a gzip stream"},
      {"bzip2", "\x42\x5A\x68\x39\x31\x41\x59\x26\x53\x59\xC1\xC0\x80\xE2\x00\x00"s, "a bzip2 stream"},
      {"bzip2 of nothing", "\x42\x5A\x68\x39\x17\x72\x45\x38\x50\x90\x00\x00\x00\x00"s, "a bzip2 stream"},
      {"xz", "\xFD\x37\x7A\x58\x5A\x00\x00\x04\xE6\xD6\xB4\x46\x02\x00\x21\x01"s, "an xz stream"},
      {"zstd", "\x28\xB5\x2F\xFD\x04\x58\x19\x00\x00\x68\x69\x0A\x34\x3D\x50\x92"s, "a zstd stream"},
      {"lz4", "\x04\x22\x4D\x18\x64\x40\xA7\x03\x00\x00\x80\x68\x69\x0A\x00\x00"s, "an lz4 stream"},
      {"lzip", "\x4C\x5A\x49\x50\x01\x0C\x00\x34\x1A\x3D\x50\x2B\xDF\xFF\xFF\xF8"s, "an lzip stream"},
      {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"s, "a 7z archive"},
      {"zip", "\x50\x4B\x03\x04\x14\x00\x00\x00\x00\x00\x6D\x94\x24\x5E\xAC\x2A"s, "a zip archive"},
      {"empty zip", "\x50\x4B\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s,
       "a zip archive"},
      {"PNG", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "a PNG image"},
      {"PDF", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"s, "a PDF document"},
      {"UTF-32 LE mark", "\xFF\xFE\0\0h\0\0\0"s, "UTF-32 byte-order mark"},
      {"UTF-16 BE mark", "\xFE\xFF\0h"s, "UTF-16 byte-order mark"},
      {"a NUL byte late in the block", std::string(60000, 'a') + '\0', "it holds NUL bytes"},
      {"a few KiB of random bytes", RandomBytes(4096, 1), "control bytes"},
      {"1 KiB of random bytes", RandomBytes(1024, 2), "control bytes"},
      {"random bytes after a text line", "#!/bin/sh\n"s + RandomBytes(2048, 3), "control bytes"},
  };
  for (const TVerdictCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const char *Reason = NotTextReason(Case.Head);
    ASSERT_NE(Reason, nullptr);
    EXPECT_STREQ(Reason, Case.Reason);
  }
}

TEST(NotTextReason, KeepsTextThatHoldsAFewControlBytes)
{
  const TVerdictCase Cases[] = {
      {"vim script with ESC", TextWith("\x1B", 200, 1), nullptr},
      {"vim keymap with a Ctrl+V on most lines", TextWith("\x16", 30, 1), nullptr},
      {"Pascal source ending in 0x1A", "program p;\r\nbegin\r\nend.\r\n\x1A"s, nullptr},
      {"info directory with 0x1F", "This is the file .../info/dir.\n\x1F\nFile: dir\tNode: Top\n* Menu:\n"s, nullptr},
      {"a short text with a few controls",
       "a\x01"
       "b\x02"
       "c\x03"
       "d\x04"
       "e\x05\n"s,
       nullptr},
      {"ISO-2022-KR with its shifts", "\x1B$)C\x0E?*;g@{\x0F \x0E?9<v\x0F\n"s, nullptr},
      {"form feeds and vertical tabs", "page 1\n\x0Cpage 2\x0B\n"s, nullptr},
      {"\"x^\" at the start (a zlib header's bytes)", "x^2 + y^2\n"s, nullptr},
      {"\"h;\" at the start", "h;h;h\n"s, nullptr},
      {"\"BZh9\" without a block's magic", "BZh91 is a name\n"s, nullptr},
      {"PK without a zip header", "PKG_CONFIG_PATH=/usr\n"s, nullptr},
      {"\"LZIP\" as a word", "LZIP is a compressor\n"s, nullptr},
      {"Latin-1 and UTF-8 text", "caf\xE9 caf\xC3\xA9\n"s, nullptr},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBFtext\n"s, nullptr},
      {"empty", ""s, nullptr},
  };
  for (const TVerdictCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const char *Reason = NotTextReason(Case.Head);
    EXPECT_EQ(Reason, nullptr) << Reason;
  }
}

// The share of control bytes is counted exactly, for every byte value, at
// the threshold itself: Count of them in a head of Size bytes of "a" are
// "control bytes" once Count is above 8 and above Size / 16. The heads put
// them in one lane of several 16-byte steps, in the bytes after the last
// whole step, and more than 255 of them in one lane (a lane counts to 255).
TEST(NotTextReason, CountsControlBytesExactlyAtTheThreshold)
{
  struct TShare {
    const char *Name;
    std::size_t Size;
    std::size_t Count;
    std::size_t Step; // the distance between two of them
    bool Many;
  };
  const TShare Shares[] = {
      {"9 in 144 bytes, one lane", 144, 9, 16, false},
      {"9 in 143 bytes, one lane", 143, 9, 16, true},
      {"9 in 144 bytes, side by side", 144, 9, 1, false},
      {"9 in 143 bytes at the end, after the last step", 143, 9, 1, true},
      {"8 in 100 bytes", 100, 8, 1, false},
      {"4096 in 65536 bytes, one lane", 65536, 4096, 16, false},
      {"4096 in 65535 bytes, one lane", 65535, 4096, 16, true},
  };
  for (int Value = 0; Value < 0x20; ++Value) {
    // NUL bytes have a verdict of their own.
    if (Value == 0)
      continue;
    const bool Allowed = (Value >= 0x09 && Value <= 0x0F) || Value == 0x1A || Value == 0x1B;
    for (const TShare &Share : Shares) {
      SCOPED_TRACE(std::string(Share.Name) + ", byte " + std::to_string(Value));
      std::string Head(Share.Size, 'a');
      // From the end backwards, so that a tail shorter than a step holds some.
      for (std::size_t Placed = 0; Placed < Share.Count; ++Placed)
        Head[Share.Size - 1 - Placed * Share.Step] = static_cast<char>(Value);
      const char *Reason = NotTextReason(Head);
      if (Share.Many && !Allowed)
        EXPECT_STREQ(Reason, "control bytes");
      else
        EXPECT_EQ(Reason, nullptr) << Reason;
    }
  }
  // No byte from 0x20 up is a control byte.
  for (int Value = 0x20; Value < 0x100; ++Value) {
    SCOPED_TRACE(Value);
    EXPECT_EQ(NotTextReason(std::string(100, 'a') + std::string(100, static_cast<char>(Value))), nullptr);
  }
}

// Count two-byte characters of a fixed pseudo-random sequence: the first
// byte from [FirstLow, FirstHigh], the second from [SecondLow, SecondHigh].
std::string Pairs(std::size_t Count, std::uint32_t Seed, int FirstLow, int FirstHigh, int SecondLow, int SecondHigh)
{
  std::string Bytes;
  for (std::size_t Index = 0; Index < Count; ++Index) {
    Seed = Seed * 1664525u + 1013904223u;
    Bytes += static_cast<char>(FirstLow + static_cast<int>(Seed >> 24) % (FirstHigh - FirstLow + 1));
    Bytes += static_cast<char>(SecondLow + static_cast<int>((Seed >> 8) & 0xFF) % (SecondHigh - SecondLow + 1));
  }
  return Bytes;
}

// Count units of [Low, High] with no NUL byte in either order, as UTF-16 in
// Order, or as UTF-8.
enum class TUnitBytes { Le, Be, Utf8 };
std::string Units(std::size_t Count, std::uint32_t Seed, unsigned Low, unsigned High, TUnitBytes Order)
{
  std::string Bytes;
  while (Count != 0) {
    Seed = Seed * 1664525u + 1013904223u;
    const unsigned Unit = Low + (Seed >> 8) % (High - Low + 1);
    if ((Unit & 0xFF) == 0)
      continue;
    --Count;
    if (Order == TUnitBytes::Utf8) {
      Bytes += static_cast<char>(0xE0 | Unit >> 12);
      Bytes += static_cast<char>(0x80 | ((Unit >> 6) & 0x3F));
      Bytes += static_cast<char>(0x80 | (Unit & 0x3F));
    } else {
      const auto HighByte = static_cast<char>(Unit >> 8);
      const auto LowByte = static_cast<char>(Unit & 0xFF);
      Bytes += Order == TUnitBytes::Be ? HighByte : LowByte;
      Bytes += Order == TUnitBytes::Be ? LowByte : HighByte;
    }
  }
  return Bytes;
}

// UTF-16 without a byte-order mark whose text is all East Asian holds no
// NUL byte; it is refused, where it would have been converted as 8-bit text
// and its 0x0A and 0x0D bytes taken for line ends. The 8-bit text that
// comes closest to it stays text.
TEST(NotTextReason, RefusesUtf16WithoutAMarkThatHoldsNoNulByte)
{
  const std::string CjkLe = Units(3000, 5, 0x4E00, 0x9FA5, TUnitBytes::Le);
  const TVerdictCase Cases[] = {
      {"ideographs, LE", CjkLe, Utf16WithoutMarkReason},
      {"ideographs, BE", Units(3000, 6, 0x4E00, 0x9FA5, TUnitBytes::Be), Utf16WithoutMarkReason},
      {"a short line of ideographs, LE", Units(12, 7, 0x4E00, 0x9FA5, TUnitBytes::Le), Utf16WithoutMarkReason},
      {"Hangul, LE", Units(500, 8, 0xAC00, 0xD7A3, TUnitBytes::Le), Utf16WithoutMarkReason},
      {"kana and ideographic punctuation, BE", Units(500, 9, 0x3001, 0x30FF, TUnitBytes::Be), Utf16WithoutMarkReason},
      {"ideographs cut at an even size", CjkLe.substr(0, 1000), Utf16WithoutMarkReason},
      {"ideographs as UTF-8", Units(3000, 10, 0x4E00, 0x9FA5, TUnitBytes::Utf8), nullptr},
      {"Shift-JIS kanji", Pairs(3000, 11, 0x88, 0x9F, 0x40, 0xFC), nullptr},
      {"GBK hanzi", Pairs(3000, 12, 0xB0, 0xF7, 0xA1, 0xFE), nullptr},
      {"Big5 hanzi", Pairs(3000, 13, 0xA4, 0xF9, 0x40, 0xFE), nullptr},
      {"EUC-KR Hangul", Pairs(3000, 14, 0xB0, 0xC8, 0xA1, 0xFE), nullptr},
      {"Cyrillic as UTF-8", Pairs(3000, 15, 0xD0, 0xD1, 0x80, 0xBF), nullptr},
      {"Latin-1 letters", Pairs(3000, 16, 0xC0, 0xFF, 0xC0, 0xFF), nullptr},
      {"hexadecimal digits with no line end", std::string(2000, '7') + "0123456789abcdef", nullptr},
      {"an odd-sized file of ideographs", CjkLe.substr(0, 1001), nullptr},
  };
  for (const TVerdictCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const char *Reason = NotTextReason(Case.Head);
    if (Case.Reason == nullptr)
      EXPECT_EQ(Reason, nullptr) << Reason;
    else
      EXPECT_STREQ(Reason, Case.Reason);
  }
}

// Only the first block counts: control bytes beyond it change nothing, so
// that the verdict is known before the rest of a file is read.
TEST(NotTextReason, LooksAtTheFirstBlockOnly)
{
  const std::string Text = TextWith("", TextHeadSize / 16, 1).substr(0, TextHeadSize);
  const std::string Random = RandomBytes(TextHeadSize, 4);
  EXPECT_EQ(NotTextReason(Text + Random), nullptr);
  EXPECT_STREQ(NotTextReason(Random + Text), "control bytes");
}

} // namespace
