// The cost of writing safely: a file rewritten in place by the file layer
// (the new length reserved first, the old bytes kept to put back on a
// failure, the file cut to length at the end) against the unsafe way, an
// open with O_TRUNC and a plain write of the same bytes; and a whole
// ConvertFile against read, convert and the plain write. Both write through
// the page cache only (no fsync), as the programs do. The file lives in
// $TMPDIR (or /tmp); each iteration starts from the same old bytes, put back
// outside the timing.
#include "Conversion.h"
#include "FileIO.h"
#include "SampleText.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t FileSize = std::size_t{64} << 20;
const TConversionOptions AllOptions{.UnWeb = true, .UnTab = true, .UnBlank = true};

const std::string &OldBytes()
{
  static const std::string Bytes = MakeSampleText(FileSize);
  return Bytes;
}

const std::string &NewBytes()
{
  static const std::string Bytes = ConvertText(OldBytes(), AllOptions);
  return Bytes;
}

// A scratch file removed at exit.
class TScratchFile {
public:
  TScratchFile()
  {
    std::string Template = (std::filesystem::temp_directory_path() / "ketra-bench-XXXXXX").string();
    const int Handle = ::mkstemp(Template.data());
    if (Handle < 0)
      throw std::runtime_error("no scratch file");
    ::close(Handle);
    FName = Template;
  }
  ~TScratchFile() { ::unlink(FName.c_str()); }
  const std::string &Name() const { return FName; }

private:
  std::string FName;
};

const std::string &ScratchFile()
{
  static const TScratchFile File;
  return File.Name();
}

// The unsafe way: the old bytes are gone the moment the file is opened.
void PlainWrite(const std::string &FileName, std::string_view Bytes)
{
  const int Handle = ::open(FileName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (Handle < 0)
    throw std::runtime_error("open failed");
  while (!Bytes.empty()) {
    const ssize_t Written = ::write(Handle, Bytes.data(), Bytes.size());
    if (Written <= 0)
      throw std::runtime_error("write failed");
    Bytes.remove_prefix(static_cast<std::size_t>(Written));
  }
  if (::close(Handle) != 0)
    throw std::runtime_error("close failed");
}

std::string ReadWhole(const std::string &FileName)
{
  const int Handle = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (Handle < 0)
    throw std::runtime_error("open failed");
  std::string Bytes(static_cast<std::size_t>(::lseek(Handle, 0, SEEK_END)), '\0');
  for (std::size_t Done = 0; Done < Bytes.size();) {
    const ssize_t Read = ::pread(Handle, Bytes.data() + Done, Bytes.size() - Done, static_cast<off_t>(Done));
    if (Read <= 0)
      throw std::runtime_error("read failed");
    Done += static_cast<std::size_t>(Read);
  }
  ::close(Handle);
  return Bytes;
}

// Puts the old bytes back, untimed, the way the benchmark it serves does not:
// plainly.
void ResetFile(benchmark::State &State)
{
  State.PauseTiming();
  PlainWrite(ScratchFile(), OldBytes());
  State.ResumeTiming();
}

void SetRate(benchmark::State &State)
{
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(NewBytes().size()));
}

// Writing the converted bytes over the old ones.
void BM_RewriteFile(benchmark::State &State)
{
  const std::string &Old = OldBytes();
  const std::string &New = NewBytes();
  for (auto _ : State) {
    ResetFile(State);
    RewriteFile(ScratchFile(), Old, New);
  }
  SetRate(State);
}

void BM_PlainTruncateAndWrite(benchmark::State &State)
{
  const std::string &New = NewBytes();
  for (auto _ : State) {
    ResetFile(State);
    PlainWrite(ScratchFile(), New);
  }
  SetRate(State);
}

// The whole conversion of a file, all three options.
void BM_ConvertFile(benchmark::State &State)
{
  NewBytes();
  for (auto _ : State) {
    ResetFile(State);
    ConvertFile(ScratchFile(), AllOptions);
  }
  SetRate(State);
}

// What a simple program would do: read the file, convert it in memory with
// ConvertText, truncate and write. ConvertText hands its output over in order
// on one thread where ConvertFile writes both halves of a large file side by
// side, so BM_ConvertTextInMemory is measured too, to tell the conversion's
// share from the file's.
void BM_ReadConvertPlainWrite(benchmark::State &State)
{
  NewBytes();
  for (auto _ : State) {
    ResetFile(State);
    const std::string Converted = ConvertText(ReadWhole(ScratchFile()), AllOptions);
    PlainWrite(ScratchFile(), Converted);
  }
  SetRate(State);
}

void BM_ConvertTextInMemory(benchmark::State &State)
{
  const std::string &Old = OldBytes();
  for (auto _ : State) {
    std::string Converted = ConvertText(Old, AllOptions);
    benchmark::DoNotOptimize(Converted.data());
  }
  SetRate(State);
}

} // namespace

BENCHMARK(BM_RewriteFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTruncateAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadConvertPlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertTextInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
