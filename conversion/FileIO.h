#pragma once

#include <span>
#include <string>
#include <string_view>

// The file layer under the conversion and the settings file: POSIX calls in
// place of the old platform's file functions, with its failures and messages.

// Opens the existing file FileName for reading and writing, as a conversion
// must, and returns all of its bytes. The file is refused, before a byte is
// read, when it may not be written (no write permission bit at all counts as
// read-only, also for root) or is no regular file: "File access denied".
// A file that ends before the size it had at the open raises "Read beyond end
// of file"; one that grows meanwhile is read to its new end.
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

// As above, with the new bytes given as pieces written one after the other
// (the conversion hands its output over in chunks, never joined in memory).
void RewriteFile(const std::string &FileName, std::string_view OldBytes, std::span<const std::string_view> NewPieces);
