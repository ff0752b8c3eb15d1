/*
 * Declares the file, folder, lock, mark and hold operations that each platform supplies to the
 * layer above. Failures mostly come back as the system's own error number, 0 for success, which
 * KindOf sorts into a TErrorKind; results go out through reference parameters. A new file passes
 * from CreateNameless to Publish, which needs the same handle, folder and VisibleName.
 */
#pragma once

// The platform's own implementation of each call of SystemFile.h, under the
// same name in Sys::Platform: SystemFilePosix.cpp or SystemFileWin32.cpp.
// Only SystemFile.cpp calls them, at the entry of each call of the seam, and
// the platform's calls among themselves; nothing here knows of the fault seam.

#include "SystemFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Sys::Platform {

int Open(const std::string &Name, TOpenMode Mode, int &Handle) noexcept;
// Returns 0 with Handle still NoHandle when the entry is not a regular file; Status.Kind then
// tells what it is, so check both.
int OpenListed(TFolderHandle Folder, const std::string &LastName, TOpenMode Mode, int &Handle,
               TStatus &Status) noexcept;
int StatusOf(int Handle, TStatus &Status) noexcept;
bool MayWrite(int Handle) noexcept;
int StatusOfName(const std::string &Name, TStatus &Status) noexcept;
int Close(int Handle) noexcept;
int CloseCopyOf(int Handle) noexcept;
// May read less than Count; at the end of the file it returns 0 with Read 0.
int ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, std::size_t &Read) noexcept;
int WriteAt(int Handle, const char *Bytes, std::size_t Count, std::uint64_t Offset, std::size_t &Written) noexcept;
int ReadStreamSome(int Handle, char *Buffer, std::size_t Count, std::size_t &Read) noexcept;
int WriteStreamSome(int Handle, const char *Bytes, std::size_t Count, std::size_t &Written) noexcept;
int SetLength(int Handle, std::uint64_t Length) noexcept;
int Allocate(int Handle, std::uint64_t Length) noexcept;
int CopyInside(int From, std::uint64_t In, int To, std::uint64_t Out, std::size_t Count, std::size_t &Copied) noexcept;
int Clone(int From, int To) noexcept;
int Flush(int Handle) noexcept;
int SetModified(int Handle, const TStatus &Status) noexcept;
// With Offset 4096 and Length 10000, a hole found at 8192 gives 8192; one at 12288, or none, gives
// 10000.
int FirstHole(int Handle, std::uint64_t Offset, std::uint64_t Length, std::uint64_t &Hole) noexcept;
// Never waits: a lock held through another open gives an error of kind Busy.
int Lock(int Handle) noexcept;
void Unlock(int Handle) noexcept;
std::string FinalPath(const std::string &Name);
bool IsPlainPath(const std::string &Name) noexcept;
int MakeFolder(const std::string &Name) noexcept;
int OpenFolder(const std::string &Name, TFolderHandle &Folder) noexcept;
int StatusIn(TFolderHandle Folder, const std::string &LastName, TStatus &Status) noexcept;
int OpenIn(TFolderHandle Folder, const std::string &LastName, int &Handle) noexcept;
int FlushFolder(TFolderHandle Folder) noexcept;
int CloseFolder(TFolderHandle Folder) noexcept;
int CreateNameless(TFolderHandle Folder, const std::string &LastName, int Like, int &Handle,
                   std::string &VisibleName) noexcept;
// Never replaces an entry that already has LastName.
int Publish(int Handle, TFolderHandle Folder, const std::string &LastName, const std::string &VisibleName) noexcept;
int Unpublish(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept;
int RemoveOpen(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept;
int ReadMark(int Handle, std::string &Mark) noexcept;
int SetMark(int Handle, const std::string &Mark) noexcept;
int RemoveMark(int Handle) noexcept;
// Saved needs HoldSize bytes, kept until EndHold on the same thread: Linux stores that thread's
// signal mask there.
void BeginHold(void *Saved) noexcept;
void EndHold(void *Saved) noexcept;
void EndBySignal(int Signal) noexcept;

} // namespace Sys::Platform
