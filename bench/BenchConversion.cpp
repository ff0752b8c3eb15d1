// Throughput of the conversion core on a sample text held in memory, per option set.
#include "Conversion.h"
#include "SampleText.h"

#include <benchmark/benchmark.h>

namespace {

const std::string &Sample()
{
  static const std::string Text = MakeSampleText(32u << 20);
  return Text;
}

void BM_ConvertText(benchmark::State &State, TConversionOptions Options)
{
  const std::string &Input = Sample();
  for (auto _ : State) {
    std::string Output = ConvertText(Input, Options);
    benchmark::DoNotOptimize(Output.data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Input.size()));
}

void BM_UnWebLine(benchmark::State &State)
{
  const std::string Line = "a line with =3D escapes =E9t=E9 and a broken one x=4 and more text after it";
  for (auto _ : State)
    benchmark::DoNotOptimize(UnWebLine(Line));
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Line.size()));
}

} // namespace

BENCHMARK_CAPTURE(BM_ConvertText, NoOption, TConversionOptions{});
BENCHMARK_CAPTURE(BM_ConvertText, UnWeb, TConversionOptions{.UnWeb = true});
BENCHMARK_CAPTURE(BM_ConvertText, UnTab, TConversionOptions{.UnTab = true});
BENCHMARK_CAPTURE(BM_ConvertText, UnBlank, TConversionOptions{.UnBlank = true});
BENCHMARK_CAPTURE(BM_ConvertText, All, TConversionOptions{.UnWeb = true, .UnTab = true, .UnBlank = true});
BENCHMARK(BM_UnWebLine);
