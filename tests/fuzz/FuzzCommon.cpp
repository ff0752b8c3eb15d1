/*
 * Formats failure reports on stderr and keeps one context line and one scratch file for the whole
 * process. Fail and FailDiff print the message, the context if one is set and the input, then end
 * in Abort, which removes the scratch file and folder before the process dies.
 */
#include "FuzzCommon.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace Fuzz {

namespace {
char GContext[256];
std::string GScratchDir;
std::string GScratchFile;

// The file goes first because rmdir removes only an empty folder. An empty GScratchFile means no
// folder was made.
void RemoveScratch()
{
  if (GScratchFile.empty())
    return;
  ::unlink(GScratchFile.c_str());
  ::rmdir(GScratchDir.c_str());
}

[[noreturn]] void Abort()
{
  std::fflush(stderr);
  // abort() skips the atexit handlers.
  RemoveScratch();
  std::abort();
}
} // namespace

const std::string &ScratchFile(const char *FileName)
{
  // The first call fixes the name: later calls get it back whatever FileName they pass, so the
  // exit handler is registered once.
  if (!GScratchFile.empty())
    return GScratchFile;
  const char *Tmp = std::getenv("TMPDIR");
  // An unset TMPDIR becomes an empty string and is skipped; a base where mkdtemp fails gives way
  // to the next.
  for (std::string Base : {std::string("/dev/shm"), std::string(Tmp ? Tmp : ""), std::string("/tmp")}) {
    if (Base.empty())
      continue;
    std::string Template = Base + "/ketra-fuzz-XXXXXX";
    if (::mkdtemp(Template.data()) != nullptr) {
      GScratchDir = Template;
      GScratchFile = GScratchDir + "/" + FileName;
      std::atexit(RemoveScratch);
      return GScratchFile;
    }
  }
  std::fprintf(stderr, "fuzz: cannot make a scratch folder\n");
  std::abort();
}

void SetContext(const char *Line)
{
  // A longer line is cut to 255 characters and its NUL.
  std::snprintf(GContext, sizeof GContext, "%s", Line);
}

void PrintHex(const char *Label, const std::uint8_t *Data, std::size_t Size, std::size_t Limit)
{
  std::fprintf(stderr, "%s (%zu bytes):", Label, Size);
  std::size_t Shown = std::min(Size, Limit);
  // Each row holds 32 bytes: 40 bytes print as a row of 32 and a row of 8.
  for (std::size_t I = 0; I < Shown; ++I)
    std::fprintf(stderr, "%s%02x", I % 32 == 0 ? "\n  " : " ", Data[I]);
  if (Shown < Size)
    std::fprintf(stderr, "\n  ... %zu more bytes", Size - Shown);
  std::fprintf(stderr, "\n");
}

void PrintEscaped(const char *Label, std::string_view Bytes, std::size_t Limit)
{
  std::fprintf(stderr, "%s (%zu bytes): \"", Label, Bytes.size());
  std::size_t Shown = std::min(Bytes.size(), Limit);
  for (std::size_t I = 0; I < Shown; ++I) {
    // Where char is signed, byte ff would otherwise be negative and print as ffffffff.
    unsigned char C = static_cast<unsigned char>(Bytes[I]);
    switch (C) {
    case '\r':
      std::fputs("\\r", stderr);
      break;
    case '\n':
      std::fputs("\\n", stderr);
      break;
    case '\t':
      std::fputs("\\t", stderr);
      break;
    case '\\':
      std::fputs("\\\\", stderr);
      break;
    case '"':
      std::fputs("\\\"", stderr);
      break;
    default:
      if (C >= 0x20 && C < 0x7f)
        std::fputc(C, stderr);
      else
        std::fprintf(stderr, "\\x%02x", C);
    }
  }
  std::fputs("\"", stderr);
  if (Shown < Bytes.size())
    std::fprintf(stderr, " ... %zu more bytes", Bytes.size() - Shown);
  std::fputs("\n", stderr);
}

void Fail(const char *Message, const std::uint8_t *Data, std::size_t Size)
{
  std::fprintf(stderr, "\n*** FUZZ FAILURE: %s\n", Message);
  if (GContext[0] != 0)
    std::fprintf(stderr, "%s\n", GContext);
  PrintHex("input", Data, Size);
  Abort();
}

void FailDiff(const char *Message, const std::uint8_t *Data, std::size_t Size, std::string_view Got,
              std::string_view Expected)
{
  std::fprintf(stderr, "\n*** FUZZ FAILURE: %s\n", Message);
  if (GContext[0] != 0)
    std::fprintf(stderr, "%s\n", GContext);
  PrintHex("input", Data, Size);
  std::size_t Common = std::min(Got.size(), Expected.size());
  // Stops at the first unequal byte, or at the shorter length when one output begins the other:
  // "ab" against "abc" gives 2.
  std::size_t At = 0;
  while (At < Common && Got[At] == Expected[At])
    ++At;
  std::fprintf(stderr, "first difference at offset %zu\n", At);
  PrintEscaped("core     ", Got);
  PrintEscaped("reference", Expected);
  Abort();
}

} // namespace Fuzz
