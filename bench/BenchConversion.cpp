// Throughput of the conversion core on sample texts held in memory: each
// converter path on one core, and the line functions.
#include "Conversion.h"
#include "Converter.h"
#include "SampleText.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

namespace {

// The dense sample: a TAB, "=" or line end every few bytes.
const std::string &DenseSample()
{
  static const std::string Text = MakeSampleText(32u << 20);
  return Text;
}

// Real text: headers and documentation of this system, some with CR LF.
const std::string &RealSample()
{
  static const std::string Text = MakeRealText(32u << 20);
  return Text;
}

// A sample as UTF-16 LE text (without its byte-order mark): each byte of its
// first half as the unit of its value, as the same text in Latin-1 would be.
std::string Widened(const std::string &Sample)
{
  std::string Units;
  Units.reserve(Sample.size());
  for (std::size_t Index = 0; Index < Sample.size() / 2; ++Index) {
    Units += Sample[Index];
    Units += '\0';
  }
  return Units;
}

const std::string &DenseSample16()
{
  static const std::string Text = Widened(DenseSample());
  return Text;
}

const std::string &RealSample16()
{
  static const std::string Text = Widened(RealSample());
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

// One converter path on one core, as a file's conversion runs it: pieces of
// input into an output buffer of 1 MiB that is handed on (here to nothing)
// whenever it is full. Rates are of input bytes per second of CPU time.
void BM_Convert(benchmark::State &State, TConverterPath Path, const std::string *Input, TConversionOptions Options,
                TTextForm Form = TTextForm::Bytes)
{
  const TConverterPath Saved = SelectedConverterPath();
  SelectConverterPath(Path);
  const TConverter Converter(Options, true, Form);
  SelectConverterPath(Saved);
  std::size_t Written = 0;
  TOutput Output(std::size_t{1} << 20, [&](std::string_view Piece) { Written += Piece.size(); });
  for (auto _ : State) {
    Converter.Run(*Input, Output);
    Output.Flush();
    benchmark::DoNotOptimize(Written);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Input->size()));
  State.counters["out/in"] =
      static_cast<double>(Written) / static_cast<double>(State.iterations()) / static_cast<double>(Input->size());
}

// The whole conversion into a string, as ConvertText gives it.
void BM_ConvertText(benchmark::State &State, TConversionOptions Options)
{
  KeepFreedMemory();
  const std::string &Input = DenseSample();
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

// Convert/PATH/SAMPLE/OPTIONS for each path this processor has: no option,
// all three, and each alone.
const bool Registered = [] {
  const TConversionOptions None{};
  const TConversionOptions All{.UnWeb = true, .UnTab = true, .UnBlank = true};
  for (const TConverterPath Path : AvailableConverterPaths()) {
    for (const auto &[SampleName, Sample] : {std::pair{"dense", &DenseSample}, std::pair{"real", &RealSample}}) {
      for (const auto &[OptionsName, Options] :
           {std::pair{"none", None}, std::pair{"all", All}, std::pair{"web", TConversionOptions{.UnWeb = true}},
            std::pair{"tab", TConversionOptions{.UnTab = true}},
            std::pair{"blank", TConversionOptions{.UnBlank = true}}}) {
        const std::string Name =
            std::string("Convert/") + ConverterPathName(Path) + "/" + SampleName + "/" + OptionsName;
        const auto Make = Sample;
        benchmark::RegisterBenchmark(Name.c_str(), [Path, Make, Options = Options](benchmark::State &State) {
          BM_Convert(State, Path, &Make(), Options);
        });
      }
    }
  }
  // The same texts as UTF-16 LE, of the same size in bytes (half as many
  // characters): Convert16/PATH/SAMPLE/OPTIONS.
  for (const TConverterPath Path : AvailableConverterPaths()) {
    for (const auto &[SampleName, Sample] : {std::pair{"dense", &DenseSample16}, std::pair{"real", &RealSample16}}) {
      for (const auto &[OptionsName, Options] : {std::pair{"none", None}, std::pair{"all", All}}) {
        const std::string Name =
            std::string("Convert16/") + ConverterPathName(Path) + "/" + SampleName + "/" + OptionsName;
        const auto Make = Sample;
        benchmark::RegisterBenchmark(Name.c_str(), [Path, Make, Options = Options](benchmark::State &State) {
          BM_Convert(State, Path, &Make(), Options, TTextForm::Utf16Le);
        });
      }
    }
  }
  return true;
}();

} // namespace

BENCHMARK_CAPTURE(BM_ConvertText, NoOption, TConversionOptions{});
BENCHMARK_CAPTURE(BM_ConvertText, All, TConversionOptions{.UnWeb = true, .UnTab = true, .UnBlank = true});
BENCHMARK(BM_UnWebLine);
