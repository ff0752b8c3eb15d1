#pragma once

#include <cstdint>
#include <string>

// "1,204": Number in decimal with a comma between groups of three digits, as
// both front ends count files.
inline std::string GroupedNumber(std::uint64_t Number)
{
  const std::string Digits = std::to_string(Number);
  std::string Text;
  for (std::size_t At = 0; At < Digits.size(); ++At) {
    if (At != 0 && (Digits.size() - At) % 3 == 0)
      Text.push_back(',');
    Text.push_back(Digits[At]);
  }
  return Text;
}
