#pragma once

// The seam of a walk's read-ahead (Walk.h), for tests and benchmarks: how
// many threads list folders ahead of the walk, and a hook that sees each
// point where the walk and those threads meet, so that a test can hold one
// side there and take each order of events in turn. Without a hook it costs
// one atomic load per point.

#include <atomic>
#include <string>

// The points of the read-ahead that a hook sees.
enum class TReadAheadPoint {
  Picking, // a read-ahead thread is about to take the nearest folder waiting
  Taken,   // a read-ahead thread took the folder Relative and lists it now
  Listed,  // a read-ahead thread listed the folder Relative
  Waiting, // the walk reached the folder Relative while a read-ahead thread
           // lists it, and waits for that listing
  Itself,  // the walk reached the folder Relative before any read-ahead
           // thread took it, and lists it itself
};

// Relative is the folder's path inside the folder walked ("a/b"); "" for
// Picking.
using TReadAheadHook = void (*)(TReadAheadPoint Point, const std::string &Relative);

// The hook in force; null outside tests.
inline std::atomic<TReadAheadHook> ReadAheadHook{nullptr};

// The threads of a walk's read-ahead, taken when the walk begins: 0 lists
// each folder when it is reached, on the walk's own thread; below 0, the
// default (one per processor that this process may run on, at most
// DefaultReadAheadThreads).
inline std::atomic<int> ReadAheadThreads{-1};
constexpr int DefaultReadAheadThreads = 4;

inline void ReadAheadAt(TReadAheadPoint Point, const std::string &Relative)
{
  if (const TReadAheadHook Hook = ReadAheadHook.load(std::memory_order_acquire))
    Hook(Point, Relative);
}
