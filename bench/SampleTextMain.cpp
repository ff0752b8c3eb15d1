// ketra_sample_text [--real] SIZE_MIB FILE: writes a sample text of about SIZE_MIB MiB to
// FILE, the dense generated one or, with --real, one made of this system's text files.
#include "SampleText.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

int main(int argc, char **argv)
{
  const bool Real = argc == 4 && std::string_view(argv[1]) == "--real";
  if (Real) {
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::cerr << "usage: ketra_sample_text [--real] SIZE_MIB FILE\n";
    return 2;
  }
  const std::size_t MiB = std::strtoull(argv[1], nullptr, 10);
  std::ofstream Out(argv[2], std::ios::binary | std::ios::trunc);
  // Written in slices so that a large file never needs its whole size in memory.
  constexpr std::size_t SliceMiB = 16;
  // Real text is made once, 64 MiB at most, and repeated.
  const std::string RealText = Real ? MakeRealText(std::min<std::size_t>(MiB, 64) << 20) : std::string();
  if (Real && RealText.empty()) {
    std::cerr << "ketra_sample_text: no text files found\n";
    return 1;
  }
  for (std::size_t Done = 0; Real && Done < (MiB << 20); Done += RealText.size())
    Out.write(RealText.data(), static_cast<std::streamsize>(std::min(RealText.size(), (MiB << 20) - Done)));
  for (std::size_t Done = 0, Seed = 1; !Real && Done < MiB; Done += SliceMiB, ++Seed) {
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
