#pragma once

#include "LineConversion.h"
#include "TextForm.h"

#include <cstdint>
#include <functional>
#include <string_view>

// The conversion of a whole source in one pass on the processors the
// process may use (as many as the work needs, up to a few): the source is cut
// right after line ends into pieces that are converted side by side, each
// into a buffer of its own, and handed over in order. A piece whose output
// outgrows its buffer waits for its turn and then hands its output over as it
// is made. Memory stays bounded (ConversionMemory) for any source, a line
// longer than a piece aside.

// Reads the source: Count bytes at Offset into Buffer, or a view of them when
// the source is in memory. May be called from several threads at once.
using TPipelineRead = std::function<std::string_view(std::uint64_t Offset, std::size_t Count, char *Buffer)>;

// Takes the output in order: Piece belongs at output offset Offset. Called
// from one thread at a time (never two at once), in order of Offset.
using TPipelineSink = std::function<void(std::string_view Piece, std::uint64_t Offset)>;

// Told how far Sink has got in the source: it has taken all the output of
// the source's first Done bytes. Called once a piece has all been taken (a
// piece ends at a line end; pieces grow from a few hundred KiB at the
// source's start to 2 MiB, unless a line is longer),
// rising, from one thread at a time, in the same order as Sink; the last call
// is with the source's size (none for an empty source).
using TPipelineTaken = std::function<void(std::uint64_t Done)>;

// Converts the Size bytes that Read gives with Options and hands the output
// to Sink, and how far that has got to Taken (when given); returns the
// output's length. With CheckText, a NUL byte anywhere raises ENotText (found
// while converting: output before it may have been handed over); never for
// 16-bit units. Form: the source's units (TConverter), Size a multiple of a
// unit; pieces and blocks start and end on units. When a
// piece fails or Sink or Taken throws, the others stop at their next step and
// the first failure is thrown once all have stopped. Throws EOutOfMemory when
// memory runs out.
std::uint64_t ConvertInPieces(std::uint64_t Size, const TPipelineRead &Read, const TConversionOptions &Options,
                              bool CheckText, const TPipelineSink &Sink, const TPipelineTaken &Taken = {},
                              TTextForm Form = TTextForm::Bytes);

// The most memory ConvertInPieces holds, a line longer than a piece aside.
std::size_t ConversionMemory() noexcept;
