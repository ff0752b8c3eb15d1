#include "Failure.h"

#include "Errors.h"

#include <exception>
#include <new>
#include <utility>

namespace {

// The failure of a file in work: the file's name, with the failure itself
// nested (std::throw_with_nested).
class EInFile : public std::exception {
public:
  explicit EInFile(std::string FileName) : FFileName(std::move(FileName)) {}
  const char *what() const noexcept override { return "failure in a file"; }
  const std::string &FileName() const noexcept { return FFileName; }

private:
  std::string FFileName;
};

// The message of the exception being handled.
std::string CurrentMessage()
{
  try {
    throw;
  } catch (const std::bad_alloc &) {
    return EOutOfMemory().what();
  } catch (const std::exception &Error) {
    return Error.what();
  } catch (...) {
    return "Unknown error";
  }
}

} // namespace

void ThrowInFile(const std::string &FileName)
{
  std::throw_with_nested(EInFile(FileName));
}

TFailure CurrentFailure() noexcept
{
  TFailure Failure;
  try {
    try {
      throw;
    } catch (const EInFile &InFile) {
      Failure.FileName = InFile.FileName();
      try {
        std::rethrow_if_nested(InFile);
        Failure.Message = "Unknown error";
      } catch (...) {
        Failure.Message = CurrentMessage();
      }
    } catch (...) {
      Failure.Message = CurrentMessage();
    }
  } catch (...) {
    // Not even the message could be had (no memory left for it).
    Failure.Message.clear();
  }
  return Failure;
}
