// The plan: the pages to ask for again, as requests a resend can take, and the run description
// for the rebuild after the resend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis.hpp"
#include "common/plan_file.hpp"
#include "photo.hpp"

namespace imgcover {

// One request of the plan: the plan file's own.
using companion::plan_text;
using companion::Request;

// The prefix that asks for the next round: "auto" gives rN for the N after the highest round
// already listed or on disk in the working folder (names rN_...; the first kFolderEntries
// entries of the folder looked at), r1 when there is none, so that no planned name is that
// of a file there; any other prefix is itself.
std::string round_prefix(const Analysis& a, const std::string& prefix);

// What planning tells the operator, once a plan.
struct PlanNotes {
    std::string asked;            // the prefix as round_prefix gives it
    std::string prefix;           // the prefix the names were made with
    int64_t unnameable_pages = 0; // pages past the last block a name can state (2^31 - 1)
    int64_t left_pages = 0;       // pages a cut (--max-pages) left for later contacts
    // With a photo that decoded: per request, the counted rows of the photo its holes spoil
    // (see rows_spoiled) and those it unblocks (see rows_unblocked), and their unit ("rows of
    // blocks", "rows"); empty without one.
    std::vector<int64_t> spoils;
    std::vector<int64_t> unblocks;
    std::string row_unit;
};

// Every page with an uncovered, unsettled or stale byte (and, when the analysis asks to
// confirm, one resting on one copy), runs of them (joined across at most `join` pages asked for
// by nothing) cut into requests of at most kMaxPages pages, named PREFIX_SSC_SP_ESC_EP.txt, in
// the order they matter: unsettled pages first (a value that may be wrong), then missing ones
// in the order of the image, then those from before a change of the memory, then with confirm
// the single-copy pages of captures where corruption was seen, then the other single-copy ones.
// With `photo` (the image decoded as a picture file), the runs of missing pages go in the order
// of the rows of the photo their holes spoil, most first; runs that spoil none, and every run
// without a photo, stay in the order of the image. Each page is asked for once, in the first of
// these it belongs to. Uncovered bytes within `leave_out` (ascending runs: bytes a pass may still
// bring) are not asked for. With `max_pages` (0: no bound) the plan is cut in that order to that
// many pages, the last request shortened; the pages it leaves are counted in `notes`. The prefix is
// the one round_prefix gives, or, when a name made with it is listed already, the first of PREFIX2,
// PREFIX3, ... that makes no listed name, so that no name is listed twice. Pages that no name can
// state are left out and counted in `notes`.
std::vector<Request> make_plan(const Analysis& a, int32_t join, const std::string& prefix,
                               PlanNotes* notes = nullptr,
                               const std::vector<Span>* leave_out = nullptr, int64_t max_pages = 0,
                               const Photo* photo = nullptr);

// The lines that tell what `notes` holds (a prefix taken instead of the one asked for, pages
// that cannot be asked for): one each, none when there is nothing to tell.
std::vector<std::string> plan_note_lines(const PlanNotes& notes);

// The parts of the ascending, disjoint `spans` outside the ascending, disjoint `cut`.
std::vector<Span> spans_without(const std::vector<Span>& spans, const std::vector<Span>& cut);

// Pages the plan asks for, all requests together.
int64_t planned_pages(const std::vector<Request>& plan);

// A run description for the rebuild after the resend: the head as it was, the captures that
// the rebuild can read, then the planned names. Lines left out are named in `warnings`. A
// capture marked in `pending` (per listing: the pass may still bring it) stays listed. With
// `refused`, the text is read back as the rebuild reads it: when a name line would read as
// another name, the text is empty and `refused` says which.
std::string next_info(const Analysis& a, const std::vector<Request>& plan,
                      std::vector<std::string>& warnings,
                      const std::vector<uint8_t>* pending = nullptr,
                      std::string* refused = nullptr);

} // namespace imgcover
