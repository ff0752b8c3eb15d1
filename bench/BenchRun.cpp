// The run over many small files (run/): the window's run in order against
// the run of ketra-cli, at several numbers of workers, over files that all
// change and files that are all converted already. Each iteration starts
// from the same bytes, put back outside the timing. The files live in a
// scratch folder in $TMPDIR (or /tmp), through the page cache only.
#include "Run.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t FileCount = 5000;
const std::string Changing = std::string(2000, 'a') + "\n";
const std::string Converted = std::string(2000, 'a') + "\r\n";

class TScratchFiles {
public:
  TScratchFiles()
  {
    std::string Template = (std::filesystem::temp_directory_path() / "ketra-bench-XXXXXX").string();
    if (::mkdtemp(Template.data()) == nullptr)
      throw std::runtime_error("no scratch folder");
    FFolder = Template;
    for (std::size_t Index = 0; Index < FileCount; ++Index)
      FNames.push_back((std::filesystem::path(FFolder) / (std::to_string(Index) + ".txt")).string());
  }
  ~TScratchFiles() { std::filesystem::remove_all(FFolder); }
  void Fill(const std::string &Bytes) const
  {
    for (const std::string &Name : FNames)
      std::ofstream(Name, std::ios::binary | std::ios::trunc) << Bytes;
  }
  const std::vector<std::string> &Names() const { return FNames; }

private:
  std::string FFolder;
  std::vector<std::string> FNames;
};

const TScratchFiles &Files()
{
  static const TScratchFiles Scratch;
  return Scratch;
}

class TNoReport : public TRunReport {
public:
  void Outcome(TRunOutcome &) override {}
};

// Arguments: workers, in order (0 or 1), the files change (0 or 1).
void BM_RunSmallFiles(benchmark::State &State)
{
  TRunSettings Settings;
  Settings.Jobs = static_cast<std::int32_t>(State.range(0));
  Settings.InOrder = State.range(1) != 0;
  const bool Change = State.range(2) != 0;
  TRunInput Input;
  Input.FileNames = Files().Names();
  Files().Fill(Change ? Changing : Converted);
  for (auto _ : State) {
    if (Change) {
      State.PauseTiming();
      Files().Fill(Changing);
      State.ResumeTiming();
    }
    TNoReport Report;
    TRun Run(Input, Settings, Report);
    Run.Execute();
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * FileCount));
}

BENCHMARK(BM_RunSmallFiles)
    ->ArgNames({"jobs", "in_order", "change"})
    ->ArgsProduct({{1, 2, 4, 15}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
