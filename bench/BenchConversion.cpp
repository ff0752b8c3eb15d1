// Throughput of the conversion core on a sample text held in memory, per option set.
#include "Conversion.h"
#include "SampleText.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

const std::string &Sample()
{
  static const std::string Text = MakeSampleText(32u << 20);
  return Text;
}

// Keeps freed blocks in the heap, so that each iteration's output reuses the
// memory of the one before: fresh memory costs more than the conversion on
// some machines (first touch of a page), and the file layer pays it once per
// file, not once per pass.
void KeepFreedMemory()
{
  static const bool Done = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
  }();
  (void)Done;
}

// The whole conversion: the measuring run and the writing run into a string.
void BM_ConvertText(benchmark::State &State, TConversionOptions Options)
{
  KeepFreedMemory();
  const std::string &Input = Sample();
  for (auto _ : State) {
    std::string Output = ConvertText(Input, Options);
    benchmark::DoNotOptimize(Output.data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Input.size()));
}

// The measuring run alone.
void BM_ConvertedLength(benchmark::State &State, TConversionOptions Options)
{
  const std::string &Input = Sample();
  for (auto _ : State)
    benchmark::DoNotOptimize(ConvertedLength(Input, Options));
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

// Inputs this large are converted on two threads: rates from wall time.
BENCHMARK_CAPTURE(BM_ConvertText, NoOption, TConversionOptions{})->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertText, UnWeb, TConversionOptions{.UnWeb = true})->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertText, UnTab, TConversionOptions{.UnTab = true})->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertText, UnBlank, TConversionOptions{.UnBlank = true})->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertText, All, TConversionOptions{.UnWeb = true, .UnTab = true, .UnBlank = true})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertedLength, NoOption, TConversionOptions{})->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertedLength, All, TConversionOptions{.UnWeb = true, .UnTab = true, .UnBlank = true})
    ->UseRealTime();
BENCHMARK(BM_UnWebLine);
