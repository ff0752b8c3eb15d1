#pragma once

// A journal as an interrupted run leaves it beside a file, for the Windows
// tests that meet one.

#include "JournalRecord.h"
#include "Sandbox.h"

#include <windows.h>

#include <fstream>
#include <string>

// A journal of Bytes for the file FileName, as an interrupted run leaves it
// (the bytes, then the record naming the file).
inline void PlantJournal(const std::string &FileName, const std::string &JournalName, const std::string &Bytes)
{
  const HANDLE File = ::CreateFileW(WideOf(FileName).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(File, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION Information{};
  ASSERT_TRUE(::GetFileInformationByHandle(File, &Information));
  ::CloseHandle(File);
  TJournalRecord Record;
  Record.Device = Information.dwVolumeSerialNumber;
  Record.Inode = (std::uint64_t{Information.nFileIndexHigh} << 32) | Information.nFileIndexLow;
  Record.Size = Bytes.size();
  TByteHash Hash;
  Hash.Add(Bytes);
  Record.Hash = Hash.Value();
  Record.FileName = NameOf(PathOf(FileName).filename());
  std::ofstream(FilePathOf(JournalName), std::ios::binary) << Bytes << EncodeJournalRecord(Record);
}
