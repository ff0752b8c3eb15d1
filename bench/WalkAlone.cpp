// The walk alone over a folder, as a run's producer takes it: every thing
// found is taken in order and nothing is opened, so that the time is the
// serial part a run cannot spread over its workers. Prints the seconds of
// each round and what was found.
//   ketra_walk_alone FOLDER [ROUNDS] [READ_AHEAD_THREADS] [ask|later|none]
// ask: git's attributes asked by the walk; later: left to the caller (as
// ketra-cli with several jobs); none: not read (--no-attributes).
#include "ReadAheadSeam.h"
#include "Walk.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [ROUNDS] [READ_AHEAD_THREADS] [ask|later|none]\n", argv[0]);
    return 2;
  }
  const int Rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (argc > 3)
    ReadAheadThreads = std::atoi(argv[3]);
  const std::string Attributes = argc > 4 ? argv[4] : "later";
  TWalkRules Rules;
  Rules.GitAttributes = Attributes != "none";
  Rules.GitAttributesLater = Attributes == "later";
  for (int Round = 0; Round < Rounds; ++Round) {
    const auto Start = std::chrono::steady_clock::now();
    std::size_t Files = 0;
    std::size_t Others = 0;
    {
      TFolderWalk Walk(argv[1], Rules);
      TFound Found;
      while (Walk.Next(Found))
        ++(Found.Kind == TFound::TKind::File ? Files : Others);
    }
    const std::chrono::duration<double> Taken = std::chrono::steady_clock::now() - Start;
    std::printf("%.4f s  %zu files, %zu others\n", Taken.count(), Files, Others);
  }
  return 0;
}
