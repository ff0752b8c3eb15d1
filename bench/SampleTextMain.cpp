// ketra_sample_text SIZE_MIB FILE: writes a sample text of about SIZE_MIB MiB to FILE.
#include "SampleText.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char **argv)
{
  if (argc != 3) {
    std::cerr << "usage: ketra_sample_text SIZE_MIB FILE\n";
    return 2;
  }
  const std::size_t MiB = std::strtoull(argv[1], nullptr, 10);
  std::ofstream Out(argv[2], std::ios::binary | std::ios::trunc);
  // Written in slices so that a large file never needs its whole size in memory.
  constexpr std::size_t SliceMiB = 16;
  for (std::size_t Done = 0, Seed = 1; Done < MiB; Done += SliceMiB, ++Seed) {
    const std::size_t Slice = (MiB - Done < SliceMiB ? MiB - Done : SliceMiB) << 20;
    const std::string Text = MakeSampleText(Slice, static_cast<std::uint32_t>(Seed));
    Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
  }
  Out.close();
  if (!Out) {
    std::cerr << "ketra_sample_text: cannot write " << argv[2] << '\n';
    return 1;
  }
  return 0;
}
