#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// The file layer under the conversion and the settings file: POSIX calls in
// place of the old platform's file functions, with its failures and messages.

// Opens the existing file FileName for reading and writing, as a conversion
// must, and returns all of its bytes. The file is refused, before a byte is
// read, when it may not be written (no write permission bit at all counts as
// read-only, also for root) or is no regular file: "File access denied".
// A file that ends before the size it had at the open raises "Read beyond end
// of file", also when it is cut short just after the last byte was read; one
// that grows meanwhile is read to its new end. A large file is read in two
// halves side by side.
// Throws EInOutError (see Errors.h for the numbers) or EOutOfMemory.
std::string ReadFileForConversion(const std::string &FileName);

// Writes NewBytes over FileName in place (same inode, owner, mode and links),
// creating the file when it does not exist. OldBytes are the bytes the file
// held when it was read. The new length is reserved first where the file
// system can, so that a full disk is found before a byte changes; when the
// write fails anyway the file gets OldBytes back before EWriteError is raised.
// A file that cannot be opened for writing (or is no regular file, or has no
// write permission bit) is left untouched and raises EFCreateError.
void RewriteFile(const std::string &FileName, std::string_view OldBytes, std::string_view NewBytes);

// Memory for whole files and their conversions: a large block comes straight
// from the system, aligned for large pages and never zero-filled first, since
// touching fresh memory page by page costs more than converting it; a small
// one comes from the heap. Move-only.
class TMemoryBlock {
public:
  TMemoryBlock() = default;
  // Takes at least Size bytes. Throws EOutOfMemory.
  explicit TMemoryBlock(std::size_t Size);
  TMemoryBlock(TMemoryBlock &&Other) noexcept;
  TMemoryBlock &operator=(TMemoryBlock &&Other) noexcept;
  ~TMemoryBlock();

  char *data() const noexcept { return FData; }
  std::size_t capacity() const noexcept { return FCapacity; }

private:
  void Release() noexcept;

  char *FData = nullptr;
  std::size_t FCapacity = 0;
  bool FMapped = false;
};

// A file's bytes as read, in a TMemoryBlock.
class TFileBytes {
public:
  const char *data() const noexcept { return FBlock.data(); }
  std::size_t size() const noexcept { return FSize; }
  operator std::string_view() const noexcept { return std::string_view(FBlock.data(), FSize); }

private:
  friend TFileBytes ReadFileBytes(const std::string &FileName);

  TMemoryBlock FBlock;
  std::size_t FSize = 0;
};

// ReadFileForConversion without the copy into a string: the same checks, the
// same failures.
TFileBytes ReadFileBytes(const std::string &FileName);

// Rewrites a file in place piece by piece, for output that is made while it
// is written. The constructor opens the file and reserves NewLength bytes;
// Write appends a piece; Finish cuts the file to what was written and closes
// it. Whatever fails after the open, and an exception that leaves the scope
// before Finish, puts OldBytes back. Failures as RewriteFile: EFCreateError
// from the constructor when the file cannot be opened for writing,
// EWriteError from any step that cannot write (the file then holds OldBytes).
class TFileRewriter {
public:
  TFileRewriter(const std::string &FileName, std::string_view OldBytes, std::uint64_t NewLength);
  TFileRewriter(const TFileRewriter &) = delete;
  TFileRewriter &operator=(const TFileRewriter &) = delete;
  ~TFileRewriter();

  void Write(std::string_view Piece);
  void Finish();

  // For output made in parts whose offsets are known, written side by side
  // (safe to call from several threads at once): writes Piece at Offset, or
  // throws EWriteError, after which the rewriter must only go out of scope,
  // which puts OldBytes back. Finish(Length) then ends the rewrite, when all
  // of the first Length bytes have been written.
  void WriteAt(std::string_view Piece, std::uint64_t Offset);
  void Finish(std::uint64_t Length);

private:
  [[noreturn]] void Fail();
  void Restore() noexcept;

  int FHandle = -1;
  std::string_view FOldBytes;
  std::uint64_t FCurrentLength = 0;
  std::uint64_t FWritten = 0;
  std::atomic<bool> FTouched = false;
};
