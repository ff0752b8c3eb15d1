// The entry of every call of SystemFile.h, once for both platforms: each call
// that can fail asks the fault seam first (FaultSeam.h), then the platform's
// implementation runs (SystemFilePlatform.h). What the platform's calls make
// among themselves is no entry and is not asked again.
#include "SystemFile.h"

#include "FaultSeam.h"
#include "SystemFilePlatform.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Sys {

namespace {

// The seam's answer for a call that moves up to Count bytes, Moved set:
// Run(Allowed, Moved) makes the call for Allowed bytes. A fault lets the
// bytes before it go through first (the hook lowered Count), then fails; a
// lowered Count without an error is a short read or write.
template <class TRun>
int Moving(TFileCall Call, int Handle, std::uint64_t Offset, std::size_t Count, std::size_t &Moved,
           const TRun &Run) noexcept
{
  // Starts as the full request and is passed on for the seam to lower, so a seam that leaves it
  // alone changes nothing about the call.
  std::size_t Allowed = Count;
  const int Fault = FileFault(Call, Handle, Offset, Allowed);
  // Both tests are needed: a lowered count without an error must still take the path below. With
  // Count 100 and Allowed lowered to 40, no fault gives a success with at most 40 bytes moved;
  // with a fault, the same 40 are tried first and the fault is returned after them. A fault that
  // leaves Allowed at 100 lets the whole request through, then fails.
  if (Fault == 0 && Allowed >= Count)
    return Run(Count, Moved);
  // Run is skipped when Allowed is 0, so without this the caller would read a stale count beside
  // the fault.
  Moved = 0;
  if (Allowed != 0) {
    // The smaller of the two keeps Run within the caller's buffer even if Allowed came back above
    // Count. An error of the system's own ends the call here and takes precedence over the seam's.
    if (const int Error = Run(std::min(Allowed, Count), Moved))
      return Error;
  }
  // This is 0 when the count was only lowered. The caller then sees a success with Moved below
  // Count and has to ask again for the rest.
  return Fault;
}

} // namespace

// A fault returns before Handle is written, so its value counts only after a 0.
int Open(const std::string &Name, TOpenMode Mode, int &Handle) noexcept
{
  if (const int Fault = FileFault(TFileCall::Open))
    return Fault;
  return Platform::Open(Name, Mode, Handle);
}

int OpenListed(TFolderHandle Folder, const std::string &LastName, TOpenMode Mode, int &Handle, TStatus &Status) noexcept
{
  // Here NoHandle is also a regular answer, given with 0 for an entry that is no regular file.
  // Setting it on a fault keeps a caller that looks at Handle from taking an old descriptor for
  // the entry's. Status stays as it was.
  if (const int Fault = FileFault(TFileCall::OpenListed)) {
    Handle = NoHandle;
    return Fault;
  }
  return Platform::OpenListed(Folder, LastName, Mode, Handle, Status);
}

int StatusOf(int Handle, TStatus &Status) noexcept
{
  if (const int Fault = FileFault(TFileCall::StatusOf, Handle))
    return Fault;
  return Platform::StatusOf(Handle, Status);
}

// The seam is not asked: the answer is a bool with no room for an error number.
bool MayWrite(int Handle) noexcept
{
  return Platform::MayWrite(Handle);
}

int StatusOfName(const std::string &Name, TStatus &Status) noexcept
{
  if (const int Fault = FileFault(TFileCall::StatusOfName))
    return Fault;
  return Platform::StatusOfName(Name, Status);
}

// A close that fails still gives the handle back, as the system's does.
int Close(int Handle) noexcept
{
  // The fault is kept until the platform has closed the handle. Returning at once would leak the
  // descriptor, and with it a lock that is freed with the handle. When both fail, the fault is
  // what the caller gets.
  const int Fault = FileFault(TFileCall::Close, Handle);
  const int Error = Platform::Close(Handle);
  return Fault != 0 ? Fault : Error;
}

int CloseCopyOf(int Handle) noexcept
{
  // Unlike in Close, an early return leaks nothing: no duplicate has been made yet, and the caller
  // still owns Handle. RestoreFile turns a failure here into EWriteError before it touches the
  // mark or the journal.
  if (const int Fault = FileFault(TFileCall::CloseCopyOf, Handle))
    return Fault;
  return Platform::CloseCopyOf(Handle);
}

int ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, std::size_t &Read) noexcept
{
  // Only the count varies between the seam's cases; buffer and offset are captured as given, so a
  // shortened read fills the start of Buffer.
  return Moving(TFileCall::ReadAt, Handle, Offset, Count, Read, [&](std::size_t Allowed, std::size_t &Moved) {
    return Platform::ReadAt(Handle, Buffer, Allowed, Offset, Moved);
  });
}

int WriteAt(int Handle, const char *Bytes, std::size_t Count, std::uint64_t Offset, std::size_t &Written) noexcept
{
  return Moving(TFileCall::WriteAt, Handle, Offset, Count, Written, [&](std::size_t Allowed, std::size_t &Moved) {
    return Platform::WriteAt(Handle, Bytes, Allowed, Offset, Moved);
  });
}

int ReadStreamSome(int Handle, char *Buffer, std::size_t Count, std::size_t &Read) noexcept
{
  // A stream has no offset to give, so the seam is told 0 at each call, however far the stream has
  // come.
  return Moving(TFileCall::ReadStreamSome, Handle, 0, Count, Read, [&](std::size_t Allowed, std::size_t &Moved) {
    return Platform::ReadStreamSome(Handle, Buffer, Allowed, Moved);
  });
}

int WriteStreamSome(int Handle, const char *Bytes, std::size_t Count, std::size_t &Written) noexcept
{
  return Moving(TFileCall::WriteStreamSome, Handle, 0, Count, Written, [&](std::size_t Allowed, std::size_t &Moved) {
    return Platform::WriteStreamSome(Handle, Bytes, Allowed, Moved);
  });
}

int SetLength(int Handle, std::uint64_t Length) noexcept
{
  // The new length goes where other calls pass their offset, so a fault can depend on it.
  if (const int Fault = FileFault(TFileCall::SetLength, Handle, Length))
    return Fault;
  return Platform::SetLength(Handle, Length);
}

int Allocate(int Handle, std::uint64_t Length) noexcept
{
  if (const int Fault = FileFault(TFileCall::Allocate, Handle, Length))
    return Fault;
  return Platform::Allocate(Handle, Length);
}

int CopyInside(int From, std::uint64_t In, int To, std::uint64_t Out, std::size_t Count, std::size_t &Copied) noexcept
{
  // The seam sees the source side, From and In; To and Out go only to the platform.
  return Moving(TFileCall::CopyInside, From, In, Count, Copied, [&](std::size_t Allowed, std::size_t &Moved) {
    return Platform::CopyInside(From, In, To, Out, Allowed, Moved);
  });
}

int Clone(int From, int To) noexcept
{
  if (const int Fault = FileFault(TFileCall::Clone, From))
    return Fault;
  return Platform::Clone(From, To);
}

int Flush(int Handle) noexcept
{
  if (const int Fault = FileFault(TFileCall::Flush, Handle))
    return Fault;
  return Platform::Flush(Handle);
}

int SetModified(int Handle, const TStatus &Status) noexcept
{
  if (const int Fault = FileFault(TFileCall::SetModified, Handle))
    return Fault;
  return Platform::SetModified(Handle, Status);
}

int FirstHole(int Handle, std::uint64_t Offset, std::uint64_t Length, std::uint64_t &Hole) noexcept
{
  // Hole is not written on a fault, so it must not be used unless the result is 0.
  if (const int Fault = FileFault(TFileCall::FirstHole, Handle, Offset))
    return Fault;
  return Platform::FirstHole(Handle, Offset, Length, Hole);
}

int Lock(int Handle) noexcept
{
  if (const int Fault = FileFault(TFileCall::Lock, Handle))
    return Fault;
  return Platform::Lock(Handle);
}

void Unlock(int Handle) noexcept
{
  // Nothing is returned, so no fault could be reported; RestoreFile relies on this call in a
  // destructor.
  Platform::Unlock(Handle);
}

std::string FinalPath(const std::string &Name)
{
  return Platform::FinalPath(Name);
}

bool IsPlainPath(const std::string &Name) noexcept
{
  return Platform::IsPlainPath(Name);
}

int MakeFolder(const std::string &Name) noexcept
{
  if (const int Fault = FileFault(TFileCall::MakeFolder))
    return Fault;
  return Platform::MakeFolder(Name);
}

int OpenFolder(const std::string &Name, TFolderHandle &Folder) noexcept
{
  // A folder's handle is a type of its own that does not convert to a file's int, so the folder
  // calls tell the seam just which call it is.
  if (const int Fault = FileFault(TFileCall::OpenFolder))
    return Fault;
  return Platform::OpenFolder(Name, Folder);
}

int StatusIn(TFolderHandle Folder, const std::string &LastName, TStatus &Status) noexcept
{
  if (const int Fault = FileFault(TFileCall::StatusIn))
    return Fault;
  return Platform::StatusIn(Folder, LastName, Status);
}

int OpenIn(TFolderHandle Folder, const std::string &LastName, int &Handle) noexcept
{
  if (const int Fault = FileFault(TFileCall::OpenIn))
    return Fault;
  return Platform::OpenIn(Folder, LastName, Handle);
}

int FlushFolder(TFolderHandle Folder) noexcept
{
  if (const int Fault = FileFault(TFileCall::FlushFolder))
    return Fault;
  return Platform::FlushFolder(Folder);
}

// As Close.
int CloseFolder(TFolderHandle Folder) noexcept
{
  const int Fault = FileFault(TFileCall::CloseFolder);
  const int Error = Platform::CloseFolder(Folder);
  return Fault != 0 ? Fault : Error;
}

int CreateNameless(TFolderHandle Folder, const std::string &LastName, int Like, int &Handle,
                   std::string &VisibleName) noexcept
{
  // The new file has no handle yet, so the seam is given that of Like. After a fault nothing was
  // created, and neither Handle nor VisibleName is set.
  if (const int Fault = FileFault(TFileCall::CreateNameless, Like))
    return Fault;
  return Platform::CreateNameless(Folder, LastName, Like, Handle, VisibleName);
}

int Publish(int Handle, TFolderHandle Folder, const std::string &LastName, const std::string &VisibleName) noexcept
{
  // A fault comes before the name is given, so the file is still unpublished and its handle still
  // open.
  if (const int Fault = FileFault(TFileCall::Publish, Handle))
    return Fault;
  return Platform::Publish(Handle, Folder, LastName, VisibleName);
}

int Unpublish(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept
{
  if (const int Fault = FileFault(TFileCall::Unpublish, Handle))
    return Fault;
  return Platform::Unpublish(Handle, Folder, LastName);
}

int RemoveOpen(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept
{
  // After a fault the entry is still in its folder. RestoreFile counts on that: it puts the mark
  // back, so that the journal that stays can still be found.
  if (const int Fault = FileFault(TFileCall::RemoveOpen, Handle))
    return Fault;
  return Platform::RemoveOpen(Handle, Folder, LastName);
}

int ReadMark(int Handle, std::string &Mark) noexcept
{
  // An empty Mark means "no mark" only together with 0; after a fault Mark holds whatever the
  // caller had in it.
  if (const int Fault = FileFault(TFileCall::ReadMark, Handle))
    return Fault;
  return Platform::ReadMark(Handle, Mark);
}

int SetMark(int Handle, const std::string &Mark) noexcept
{
  if (const int Fault = FileFault(TFileCall::SetMark, Handle))
    return Fault;
  return Platform::SetMark(Handle, Mark);
}

int RemoveMark(int Handle) noexcept
{
  if (const int Fault = FileFault(TFileCall::RemoveMark, Handle))
    return Fault;
  return Platform::RemoveMark(Handle);
}

void BeginHold(void *Saved) noexcept
{
  // Like EndHold and EndBySignal, this returns nothing, so the seam has no way to make it fail.
  Platform::BeginHold(Saved);
}

void EndHold(void *Saved) noexcept
{
  Platform::EndHold(Saved);
}

void EndBySignal(int Signal) noexcept
{
  Platform::EndBySignal(Signal);
}

} // namespace Sys
