#pragma once

#include <cstddef>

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
