// The entry of every call of SystemFile.h, once for both platforms: each
// passes on to the platform's implementation (SystemFilePlatform.h).
#include "SystemFile.h"

#include "SystemFilePlatform.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Sys {

int Open(const std::string &Name, TOpenMode Mode, int &Handle) noexcept
{
  return Platform::Open(Name, Mode, Handle);
}

int OpenListed(TFolderHandle Folder, const std::string &LastName, TOpenMode Mode, int &Handle, TStatus &Status) noexcept
{
  return Platform::OpenListed(Folder, LastName, Mode, Handle, Status);
}

int StatusOf(int Handle, TStatus &Status) noexcept
{
  return Platform::StatusOf(Handle, Status);
}

bool MayWrite(int Handle) noexcept
{
  return Platform::MayWrite(Handle);
}

int StatusOfName(const std::string &Name, TStatus &Status) noexcept
{
  return Platform::StatusOfName(Name, Status);
}

int Close(int Handle) noexcept
{
  return Platform::Close(Handle);
}

int CloseCopyOf(int Handle) noexcept
{
  return Platform::CloseCopyOf(Handle);
}

int ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, std::size_t &Read) noexcept
{
  return Platform::ReadAt(Handle, Buffer, Count, Offset, Read);
}

int WriteAt(int Handle, const char *Bytes, std::size_t Count, std::uint64_t Offset, std::size_t &Written) noexcept
{
  return Platform::WriteAt(Handle, Bytes, Count, Offset, Written);
}

int ReadStreamSome(int Handle, char *Buffer, std::size_t Count, std::size_t &Read) noexcept
{
  return Platform::ReadStreamSome(Handle, Buffer, Count, Read);
}

int WriteStreamSome(int Handle, const char *Bytes, std::size_t Count, std::size_t &Written) noexcept
{
  return Platform::WriteStreamSome(Handle, Bytes, Count, Written);
}

int SetLength(int Handle, std::uint64_t Length) noexcept
{
  return Platform::SetLength(Handle, Length);
}

int Allocate(int Handle, std::uint64_t Length) noexcept
{
  return Platform::Allocate(Handle, Length);
}

int CopyInside(int From, std::uint64_t In, int To, std::uint64_t Out, std::size_t Count, std::size_t &Copied) noexcept
{
  return Platform::CopyInside(From, In, To, Out, Count, Copied);
}

int Clone(int From, int To) noexcept
{
  return Platform::Clone(From, To);
}

int Flush(int Handle) noexcept
{
  return Platform::Flush(Handle);
}

int SetModified(int Handle, const TStatus &Status) noexcept
{
  return Platform::SetModified(Handle, Status);
}

int FirstHole(int Handle, std::uint64_t Offset, std::uint64_t Length, std::uint64_t &Hole) noexcept
{
  return Platform::FirstHole(Handle, Offset, Length, Hole);
}

int Lock(int Handle) noexcept
{
  return Platform::Lock(Handle);
}

void Unlock(int Handle) noexcept
{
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

int OpenFolder(const std::string &Name, TFolderHandle &Folder) noexcept
{
  return Platform::OpenFolder(Name, Folder);
}

int StatusIn(TFolderHandle Folder, const std::string &LastName, TStatus &Status) noexcept
{
  return Platform::StatusIn(Folder, LastName, Status);
}

int OpenIn(TFolderHandle Folder, const std::string &LastName, int &Handle) noexcept
{
  return Platform::OpenIn(Folder, LastName, Handle);
}

int FlushFolder(TFolderHandle Folder) noexcept
{
  return Platform::FlushFolder(Folder);
}

int CloseFolder(TFolderHandle Folder) noexcept
{
  return Platform::CloseFolder(Folder);
}

int CreateNameless(TFolderHandle Folder, const std::string &LastName, int Like, int &Handle,
                   std::string &VisibleName) noexcept
{
  return Platform::CreateNameless(Folder, LastName, Like, Handle, VisibleName);
}

int Publish(int Handle, TFolderHandle Folder, const std::string &LastName, const std::string &VisibleName) noexcept
{
  return Platform::Publish(Handle, Folder, LastName, VisibleName);
}

int Unpublish(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept
{
  return Platform::Unpublish(Handle, Folder, LastName);
}

int RemoveOpen(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept
{
  return Platform::RemoveOpen(Handle, Folder, LastName);
}

int ReadMark(int Handle, std::string &Mark) noexcept
{
  return Platform::ReadMark(Handle, Mark);
}

int SetMark(int Handle, const std::string &Mark) noexcept
{
  return Platform::SetMark(Handle, Mark);
}

int RemoveMark(int Handle) noexcept
{
  return Platform::RemoveMark(Handle);
}

void BeginHold(void *Saved) noexcept
{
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
