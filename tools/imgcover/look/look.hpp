// One look at a run: everything a tick of a watch (or a one-shot run, which is one look) tells,
// made once, which every output and view only reads: the plan, the rebuild's outcome and the
// run description's checks, and what the pass is doing (the capture being received, which
// bytes are still to come, whether the pass has ended).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis.hpp"
#include "checks.hpp"
#include "photo.hpp"
#include "plan.hpp"

namespace imgcover {

// A capture that grew within this many seconds is being received.
inline constexpr double kGrowingSeconds = 5.0;
// The pass has ended once every listed capture is there and none has grown for this many
// seconds (--pass-ends) and this many looks, whichever is longer.
inline constexpr double kPassEndSeconds = 10.0;
inline constexpr int kPassEndLooks = 10;
// A listed capture that is not there ends the pass only after this many times as long.
inline constexpr double kAbsentEnds = 3.0;

// What the pass is doing.
enum class Pass {
    receiving, // a capture grew within kGrowingSeconds
    idle,      // nothing grew lately, but a listed capture is not there yet or may still grow
    ended,     // every listed capture is there and none grew for a while; or the watch ended
};

// "receiving", "idle" or "ended".
const char* pass_name(Pass p);

struct Activity {
    Pass pass = Pass::ended;
    int receiving = -1;      // the capture (listing) that last grew; -1: none
    bool growing = false;    // it grew within kGrowingSeconds
    double idle_seconds = 0; // since a capture last grew (or the watch began)
    double since = 0;        // when that was, in seconds into the watch
    // Per listing: 1 while what it lacks is still to come (it is not there yet, or it may still
    // grow); all 0 once the pass has ended.
    std::vector<uint8_t> pending;
};

// Follows the captures' frame counts from look to look.
class ActivityTracker {
  public:
    // `pass_ends`: the seconds without growth after which the pass has ended.
    explicit ActivityTracker(double pass_ends = kPassEndSeconds) : pass_ends_(pass_ends) {}
    // Notes a look at `now` seconds into the watch; what the pass is doing.
    Activity update(const Analysis& a, double now);

  private:
    double pass_ends_;
    std::vector<int64_t> frames_;         // per listing, at the last look
    std::vector<double> capture_grew_at_; // per listing, when it last grew
    std::vector<uint8_t> there_;          // per listing, its file was there at the last look
    int receiving_ = -1;                  // the capture that last grew
    double grew_at_ = 0;                  // when a capture last grew, or the watch began
    int quiet_looks_ = 0;                 // looks since then
    bool seen_ = false;                   // a look was noted
};

// The activity of a run that is not followed: the pass has ended.
Activity ended_activity(const Analysis& a);

// What a look is made with.
struct LookSettings {
    std::string dir;
    int32_t join = 0;
    std::string prefix;
    int64_t max_pages = 0; // the plan cut to this many pages (0: not cut)
};

struct Look {
    Activity activity;
    // The photo as last decoded, without its pixels (a watch decodes it at most every few
    // seconds); none: the report and JSON leave it out unless given one.
    std::shared_ptr<const Photo> photo;
    // The same decode with its pixels, for a view that draws the photo (the served page); none
    // for other views. A watch frees it before it decodes the next.
    std::shared_ptr<const Photo> photo_pixels;
    // Uncovered bytes that the pass may still bring (in a capture not there yet, or after the
    // last slot of one that may still grow): not missing yet. Empty once the pass has ended.
    std::vector<Span> pending;
    int64_t pending_bytes = 0;
    std::vector<Span> missing; // uncovered and not pending, as ascending maximal runs
    int64_t missing_bytes = 0; // bytes of `missing`
    std::vector<Request> plan; // leaves the pending bytes out
    PlanNotes notes;
    // The photo the plan was ordered by: a look whose photo is another plans again.
    std::shared_ptr<const Photo> planned_with;
    RunCheck check;        // how the rebuild will end, the run description's slips
    bool checked = false;  // `check` was made from the run as it stands
    bool complete = false; // the image is complete and the rebuild will make it
    // The plan is provisional: the pass has not ended, so what is pending may still come.
    bool provisional() const { return activity.pass != Pass::ended; }
};

// Makes `look` from the analysis and the activity, its plan ordered by the photo the look holds
// (the latest one decoded). A look that is not `fresh` (it found nothing new) keeps the last
// check, and the last plan too while the same bytes are pending and the photo is the same: an
// idle watch plans nothing and walks the run description not at all.
void make_look(const Analysis& a, const LookSettings& s, Activity activity, bool fresh, Look& look);

// The look of a run that is not followed (a one-shot run): the pass has ended. Its plan is
// ordered by `photo` when given (the image decoded once, by the caller, for every output).
Look one_look(const Analysis& a, const LookSettings& s, const Photo* photo = nullptr);

// A look made of a plan and a check already made, for callers that made them themselves.
Look look_of(const Analysis& a, std::vector<Request> plan, const RunCheck* check);

// Counts for tests: how many plans and run checks looks have made.
struct LookCounts {
    std::atomic<int64_t> plans{0};
    std::atomic<int64_t> checks{0};
};
LookCounts& look_counts();

} // namespace imgcover
