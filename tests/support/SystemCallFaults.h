#pragma once

// Faults injected into the file layer's system calls. A test program that
// compiles SystemCallFaults.cpp defines open, pread, pwrite, ftruncate,
// fallocate, linkat, unlink, fsync, close and copy_file_range itself; each calls the real one (through
// dlsym(RTLD_NEXT)) unless a fault is armed here. Arm a fault just before the call under test and call ResetFaults
// afterwards (a fixture's TearDown). Faults hold for this process and the children it forks, never for a program it
// executes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The next open with O_CREAT (an open for writing) of exactly FileName fails
// with Error. One-shot.
void FailOpenForWriting(const std::string &FileName, int Error);

// The next pwrite that covers file offset Offset writes the bytes before it
// (a short write) and fails with Error when it reaches it; writes to a file
// without a name (a journal being made) pass. One-shot.
void FailWriteAt(std::int64_t Offset, int Error);

// True once the armed write fault has fired.
bool WriteFaultFired();

// Every open of a nameless file (O_TMPFILE) fails with EOPNOTSUPP until
// ResetFaults, as on a file system without them.
void FailNamelessFiles();

// Every open that would make a file (O_CREAT, O_TMPFILE) fails with Error
// until ResetFaults, as in a folder that may not be written (EACCES).
void FailFileCreation(int Error);

// Every fallocate fails with Error until ResetFaults (EOPNOTSUPP stands for a
// file system that cannot reserve).
void FailReservation(int Error);

// The next ftruncate fails with Error. One-shot.
void FailTruncation(int Error);

// What happens to the file FileName around the first read of it: Before runs
// just before that read, After just after it, and the read itself returns at
// most FirstReadLimit bytes (a short read, as a slow device gives), so that
// the reader has to ask again. Either action may be empty. One-shot; the
// actions run with the faults above disarmed for their own calls.
void OnFirstRead(const std::string &FileName, std::function<void()> Before, std::function<void()> After,
                 std::size_t FirstReadLimit = SIZE_MAX);

// Just before the Count-th call (counting from 1) of the function Name, one
// of "linkat", "fallocate", "pwrite", "ftruncate", "unlink" or
// "copy_file_range", the process sends itself Signal (kill, so that any of
// its threads may take it). One-shot. For crash tests: SIGKILL there stands
// for a process that dies at that point, whatever it is doing.
void SignalAtCall(const std::string &Name, int Count, int Signal);

// Just before the Count-th call of the function Name (as SignalAtCall, and
// "fsync" too), runs Action, with the faults disarmed for its own calls: for
// what another program does to a file at that moment. One-shot.
void RunAtCall(const std::string &Name, int Count, std::function<void()> Action);

// The next close of a descriptor of the file FileName (that inode) closes it
// and then reports Error, as a network file system reports a write that
// failed. One-shot.
void FailCloseOf(const std::string &FileName, int Error);

// From now on, the calls fsync, pwrite, fallocate, ftruncate and unlink are
// written to a log in order: "fsync <inode>", "pwrite <inode>", ... and
// "unlink <name>". CallLog returns it; ResetFaults stops it.
void StartCallLog();
std::vector<std::string> CallLog();

// From the Count-th call of copy_file_range on (counting from 1), every call
// fails with Error until ResetFaults.
void FailCopyFrom(int Count, int Error);

// Disarms everything.
void ResetFaults();
