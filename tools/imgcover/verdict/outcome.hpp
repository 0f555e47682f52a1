// What imgrebuild will make of a working directory, told before it runs: the run description
// read line by line with the rebuild's own head reader, name parser and range arithmetic, and
// the first step at which the rebuild will stop (leaving output.bin blank).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis.hpp"
#include "capture/range.hpp"
#include "run/run_info.hpp"
#include "run_walk.hpp"

namespace imgcover {

// How the rebuild will end.
enum class Verdict {
    succeeds, // it reads every listed capture and writes the image
    fails,    // it stops with a message and exit status 255, leaving output.bin blank
    unsure,   // it may wait or read something no one can tell in advance (a pipe, a device)
};

struct Outcome {
    Verdict verdict = Verdict::succeeds;
    std::string log;  // the rebuild's last log line when it fails, as "range error."
    int64_t line = 0; // the line of file_info.txt where it stops; 0 when no line is to blame
    std::string name; // the capture the line names, when there is one
    std::string why;  // what the rebuild will find, for a person
    std::string todo; // what to do about it
    bool keeps_nothing = false; // unsure: the rebuild ends as if it succeeded, but the image
                                // goes nowhere (output.bin leads to /dev/null)
};

// Foretells the rebuild in `dir` step by step, in the rebuild's order: the run description,
// output.bin (as far as this user can tell it will be writable), then every listed capture.
// A capture the analysis could open but not read to its end is a read error there too.
Outcome predict_rebuild(const std::string& dir, const RunWalk& walk, const Analysis& a);

// The outcome for a person: empty when the rebuild succeeds; else lines saying where and why
// the rebuild will stop, that output.bin will be left blank, and what to do.
std::string outcome_text(const Outcome& o);

} // namespace imgcover
