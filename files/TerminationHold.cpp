// The termination hold: the signals that ask the program to end are held
// back while a file is rewritten.
#include "FileIO.h"

#include "SystemFile.h"

TTerminationHold::TTerminationHold() noexcept
{
  Sys::BeginHold(FSaved);
}

TTerminationHold::~TTerminationHold()
{
  Sys::EndHold(FSaved);
}

void EndBySignal(int Signal) noexcept
{
  Sys::EndBySignal(Signal);
}
