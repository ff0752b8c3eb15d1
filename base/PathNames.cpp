#include "PathNames.h"

bool IsPathSeparator(char Char) noexcept
{
  return PathSeparators.find(Char) != std::string_view::npos;
}

bool EndsFolderPart(char Char) noexcept
{
#ifdef _WIN32
  if (Char == ':')
    return true;
#endif
  return IsPathSeparator(Char);
}

std::string FolderNameOf(std::string_view Name)
{
  const std::size_t Separator = Name.find_last_of(PathSeparators);
  if (Separator == std::string_view::npos)
    return ".";
  // A root keeps its separator: "/", "C:\" ("C:" alone is the drive's
  // current folder).
  if (Separator == 0 || Name[Separator - 1] == ':')
    return std::string(Name.substr(0, Separator + 1));
  return std::string(Name.substr(0, Separator));
}

std::string FolderPartOf(std::string_view Name)
{
  for (std::size_t Index = Name.size(); Index > 0; --Index)
    if (EndsFolderPart(Name[Index - 1]))
      return std::string(Name.substr(0, Index));
  return {};
}

std::string_view LastNameOf(std::string_view Name)
{
  const std::size_t Separator = Name.find_last_of(PathSeparators);
  return Separator == std::string_view::npos ? Name : Name.substr(Separator + 1);
}

std::string_view WithoutLastName(std::string_view Name)
{
  return Name.substr(0, Name.size() - LastNameOf(Name).size());
}

std::string WithEndSeparator(std::string_view Folder)
{
  std::string Result(Folder);
  if (!Result.empty() && !EndsFolderPart(Result.back()))
    Result += PreferredSeparator;
  return Result;
}

std::string WithoutEndSeparator(std::string_view Folder)
{
  if (Folder.size() < 2 || !IsPathSeparator(Folder.back()) || EndsFolderPart(Folder[Folder.size() - 2]))
    return std::string(Folder);
  return std::string(Folder.substr(0, Folder.size() - 1));
}

std::string WithoutEndSeparators(std::string_view Name)
{
  while (Name.size() > 1 && IsPathSeparator(Name.back()))
    Name.remove_suffix(1);
  return std::string(Name);
}

std::string WithoutEndSeparatorsButRoot(std::string_view Name)
{
  while (Name.size() > 1 && IsPathSeparator(Name.back()) && Name[Name.size() - 2] != ':')
    Name.remove_suffix(1);
  return std::string(Name);
}

std::string JoinedWithSlash(std::string_view Folder, std::string_view Name)
{
  std::string Result(Folder);
  if (Result.empty() || Result.back() != '/')
    Result += '/';
  Result += Name;
  return Result;
}
