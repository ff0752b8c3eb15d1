/*
 * Hands out raw memory from one of two sources, chosen by size: the heap below 2 MiB, the system
 * from there on. FMapped records the source, and Release picks the matching way to free it, so the
 * three fields must change together. Moving passes them on and leaves the other block empty.
 */
#include "MemoryBlock.h"

#include "Errors.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {

constexpr std::size_t LargePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t Size, std::size_t Unit)
{
  return (Size + Unit - 1) / Unit * Unit;
}

} // namespace

TMemoryBlock::TMemoryBlock(std::size_t Size)
{
  if (Size < LargePage) {
    // At least one byte, so that data() is not null even for Size 0, while capacity() still says
    // 0.
    FData = new (std::nothrow) char[std::max<std::size_t>(Size, 1)];
    if (FData == nullptr)
      throw EOutOfMemory();
    FCapacity = Size;
    return;
  }
  // Leaves room for both additions below, the rounding up and the extra large page, so neither can
  // wrap round to a small size.
  if (Size > std::numeric_limits<std::size_t>::max() - 2 * LargePage)
    throw EOutOfMemory();
  const std::size_t Capacity = RoundUp(Size, LargePage);
#ifdef _WIN32
  // Reserved and committed at once, zero pages the system hands out on first
  // touch, as mmap's.
  void *Memory = ::VirtualAlloc(nullptr, Capacity, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (Memory == nullptr)
    throw EOutOfMemory();
  FData = static_cast<char *>(Memory);
  FCapacity = Capacity;
  FMapped = true;
#else
  // Map one large page more and give back the ends, so that the rest starts
  // on a large-page boundary.
  const std::size_t Mapped = Capacity + LargePage;
  void *Memory = ::mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Memory == MAP_FAILED)
    throw EOutOfMemory();
  const auto Start = reinterpret_cast<std::uintptr_t>(Memory);
  const std::uintptr_t Aligned = RoundUp(Start, LargePage);
  // For 3 MiB, Capacity is 4 and Mapped 6. If the mapping starts at 5 MiB, Aligned is 6: the 1 MiB
  // before it goes back here, and the 1 MiB after 10 below.
  if (Aligned != Start)
    ::munmap(Memory, Aligned - Start);
  if (const std::size_t Tail = Start + Mapped - (Aligned + Capacity); Tail != 0)
    ::munmap(reinterpret_cast<void *>(Aligned + Capacity), Tail);
  // Large pages: a page fault per 2 MiB instead of one per 4 KiB.
  ::madvise(reinterpret_cast<void *>(Aligned), Capacity, MADV_HUGEPAGE);
  FData = reinterpret_cast<char *>(Aligned);
  FCapacity = Capacity;
  FMapped = true;
#endif
}

TMemoryBlock::TMemoryBlock(TMemoryBlock &&Other) noexcept
    : FData(std::exchange(Other.FData, nullptr)), FCapacity(std::exchange(Other.FCapacity, 0)),
      FMapped(std::exchange(Other.FMapped, false))
{
}

TMemoryBlock &TMemoryBlock::operator=(TMemoryBlock &&Other) noexcept
{
  // Releasing first on self-assignment would free the very memory to be kept.
  if (this != &Other) {
    Release();
    FData = std::exchange(Other.FData, nullptr);
    FCapacity = std::exchange(Other.FCapacity, 0);
    FMapped = std::exchange(Other.FMapped, false);
  }
  return *this;
}

TMemoryBlock::~TMemoryBlock()
{
  Release();
}

void TMemoryBlock::Release() noexcept
{
  // The ends were given back already, so FCapacity is the exact length still mapped. An empty
  // block takes the delete[] branch, which does nothing for null.
  if (FMapped)
#ifdef _WIN32
    ::VirtualFree(FData, 0, MEM_RELEASE);
#else
    ::munmap(FData, FCapacity);
#endif
  else
    delete[] FData;
  FData = nullptr;
  FCapacity = 0;
  FMapped = false;
}
