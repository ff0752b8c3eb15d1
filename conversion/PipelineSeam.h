#pragma once

// The seam through which tests reach the hand-over of ConvertInPieces
// (Pipeline.h): the number of workers, and a hook called at each step where
// two workers meet, so that a test can hold one worker at that step until
// another has reached its own. Without a seam it costs one atomic load per
// conversion.

#include <atomic>
#include <cstdint>

// The steps of the hand-over that the hook sees, with the piece they are
// about.
enum class TPipelineStep {
  // The piece's worker has all of its output and has found that its turn
  // has not come yet; next it marks the piece ready, unless the turn comes
  // meanwhile.
  Delivering,
  Ready, // it marked the piece ready: its output waits for the one whose turn it is
  // The worker whose turn it is, done with the piece before, has looked at
  // this one's slot; next it takes the piece's output over when it is ready,
  // or else gives it the turn.
  Passing,
  TurnGiven, // that worker gave the turn to this piece, which was not ready
  Claimed,   // that worker took this ready piece's output over, to hand it on itself
};

struct TPipelineSeam {
  unsigned Workers = 0; // 0: as many as the machine's layout has
  void (*Hook)(TPipelineStep Step, std::uint64_t Piece) = nullptr;
};

// The seam in force; null outside the tests that set it.
inline std::atomic<const TPipelineSeam *> PipelineSeam{nullptr};
