#include "look.hpp"

#include <algorithm>
#include <utility>

namespace imgcover {

namespace {

// Whether every listed capture that states a range is there to be read.
bool all_there(const Analysis& a) {
    return std::all_of(a.captures.begin(), a.captures.end(), [](const Capture& c) {
        return !c.has_range() || c.status == CaptureStatus::ok;
    });
}

// The bytes capture `c` may still bring: all of its range when it is not there yet, else the
// slots after the last one it received. Cut to the image.
Span still_to_come(const Analysis& a, const Capture& c) {
    const int64_t size = a.head.imagesize;
    const int64_t end = std::min(imgrebuild::range_end(c.math), size) - 1;
    if (c.status != CaptureStatus::ok)
        return {c.math.base, end};
    const std::vector<uint8_t>& received = a.read_of(c).received;
    int64_t last = -1;
    for (size_t s = received.size(); s-- > 0;) {
        if (received[s] != 0) {
            last = static_cast<int64_t>(s);
            break;
        }
    }
    if (last + 1 >= c.math.mcomsize)
        return {0, -1};
    const Span next = imgrebuild::frame_span(c.math, static_cast<int32_t>(last + 1),
                                             static_cast<int64_t>(a.coverage.size()));
    return {next.first, end};
}

// The parts of the ascending, disjoint `spans` that lie within the ascending, disjoint `within`.
std::vector<Span> intersect(const std::vector<Span>& spans, const std::vector<Span>& within) {
    std::vector<Span> out;
    size_t j = 0;
    for (const Span& s : spans) {
        while (j < within.size() && within[j].last < s.first)
            ++j;
        for (size_t k = j; k < within.size() && within[k].first <= s.last; ++k) {
            const int64_t first = std::max(s.first, within[k].first);
            const int64_t last = std::min(s.last, within[k].last);
            if (first <= last)
                out.push_back({first, last});
        }
    }
    return out;
}

// The uncovered bytes that the captures still to come may bring, as ascending maximal runs.
std::vector<Span> pending_spans(const Analysis& a, const Activity& act) {
    std::vector<Span> regions;
    for (size_t k = 0; k < a.captures.size() && k < act.pending.size(); ++k) {
        const Capture& c = a.captures[k];
        if (act.pending[k] == 0 || !c.has_range())
            continue;
        const Span s = still_to_come(a, c);
        if (s.first <= s.last)
            regions.push_back(s);
    }
    std::sort(regions.begin(), regions.end(),
              [](const Span& x, const Span& y) { return x.first < y.first; });
    std::vector<Span> merged;
    for (const Span& s : regions) {
        if (!merged.empty() && s.first <= merged.back().last + 1)
            merged.back().last = std::max(merged.back().last, s.last);
        else
            merged.push_back(s);
    }
    return intersect(merged, a.missing);
}

} // namespace

const char* pass_name(Pass p) {
    switch (p) {
    case Pass::receiving:
        return "receiving";
    case Pass::idle:
        return "idle";
    case Pass::ended:
        break;
    }
    return "ended";
}

Activity ActivityTracker::update(const Analysis& a, double now) {
    const size_t n = a.captures.size();
    // What the first look finds was there before the watch began: no sign of a pass going on.
    const bool first = !seen_;
    seen_ = true;
    if (first)
        grew_at_ = now;
    const size_t known = frames_.size();
    frames_.resize(n, 0);
    capture_grew_at_.resize(n, -1e300);
    there_.resize(n, 0);
    bool grew = false;
    for (size_t k = 0; k < n; ++k) {
        const Capture& c = a.captures[k];
        const int64_t frames = c.has_range() ? a.read_of(c).frames : 0;
        const bool there = c.status == CaptureStatus::ok;
        if (frames > frames_[k] && !first) {
            receiving_ = static_cast<int>(k);
            capture_grew_at_[k] = now;
            grew = true;
        } else if (first || (there && (k >= known || there_[k] == 0))) {
            // It may be growing (at the first look), or it is listed or there only now, still
            // empty: pending until it shows it is not growing.
            capture_grew_at_[k] = now;
        }
        frames_[k] = frames;
        there_[k] = there ? 1 : 0;
    }
    if (receiving_ >= static_cast<int>(n))
        receiving_ = -1;
    if (grew) {
        grew_at_ = now;
        quiet_looks_ = 0;
    } else if (!first) {
        ++quiet_looks_;
    }
    Activity act;
    act.receiving = receiving_;
    act.idle_seconds = now - grew_at_;
    act.since = grew_at_;
    act.growing = receiving_ >= 0 &&
                  now - capture_grew_at_[static_cast<size_t>(receiving_)] < kGrowingSeconds;
    // A listed capture that is not there keeps the pass open, until nothing has grown for
    // kAbsentEnds times as long: then it is not coming in this pass, and what it lacks is missing.
    const double silent = now - grew_at_;
    const bool quiet = silent >= pass_ends_ && quiet_looks_ >= kPassEndLooks;
    const bool ended = quiet && (all_there(a) || silent >= kAbsentEnds * pass_ends_);
    act.pass = act.growing ? Pass::receiving : ended ? Pass::ended : Pass::idle;
    if (act.pass != Pass::ended) {
        act.pending.assign(n, 0);
        for (size_t k = 0; k < n; ++k) {
            const Capture& c = a.captures[k];
            act.pending[k] = c.has_range() && (c.status != CaptureStatus::ok ||
                                               now - capture_grew_at_[k] < pass_ends_);
        }
    }
    return act;
}

Activity ended_activity(const Analysis&) {
    return Activity{};
}

namespace {

// Whether a plan ordered by `photo` may differ from one without it: it decoded with a hole that
// spoils a row.
bool orders_plan(const Photo* photo) {
    return photo != nullptr && photo->decoded() && !photo->hole_rows.empty();
}

// make_look, the plan ordered by `photo`.
void make_look_with(const Analysis& a, const LookSettings& s, Activity activity, bool fresh,
                    Look& look, const Photo* photo) {
    look.activity = std::move(activity);
    std::vector<Span> pending = pending_spans(a, look.activity);
    // A look that found nothing new, with the same bytes pending and the same photo, keeps its
    // plan and check.
    const bool same_photo =
        look.planned_with == look.photo ||
        (!orders_plan(look.planned_with.get()) && !orders_plan(look.photo.get()));
    const bool same = !fresh && look.checked && same_photo &&
                      pending.size() == look.pending.size() &&
                      std::equal(pending.begin(), pending.end(), look.pending.begin(),
                                 [](const Span& x, const Span& y) {
                                     return x.first == y.first && x.last == y.last;
                                 });
    if (same)
        return;
    look.pending = std::move(pending);
    look.pending_bytes = 0;
    for (const Span& p : look.pending)
        look.pending_bytes += p.last - p.first + 1;
    look.missing = spans_without(a.missing, look.pending);
    look.missing_bytes = a.head.imagesize - a.covered_bytes - look.pending_bytes;
    look.plan = make_plan(a, s.join, s.prefix, &look.notes, &look.pending, s.max_pages, photo);
    look.planned_with = look.photo;
    ++look_counts().plans;
    if (fresh || !look.checked) {
        look.check = check_all(s.dir, a);
        look.checked = true;
        ++look_counts().checks;
    }
    look.complete = a.complete() && look.check.rebuild.verdict == Verdict::succeeds;
}

} // namespace

void make_look(const Analysis& a, const LookSettings& s, Activity activity, bool fresh,
               Look& look) {
    make_look_with(a, s, std::move(activity), fresh, look, look.photo.get());
}

Look one_look(const Analysis& a, const LookSettings& s, const Photo* photo) {
    Look look;
    make_look_with(a, s, ended_activity(a), true, look, photo);
    return look;
}

Look look_of(const Analysis& a, std::vector<Request> plan, const RunCheck* check) {
    Look look;
    look.missing = a.missing;
    look.missing_bytes = a.head.imagesize - a.covered_bytes;
    look.plan = std::move(plan);
    if (check != nullptr) {
        look.check = *check;
        look.checked = true;
    }
    look.complete = a.complete() && look.check.rebuild.verdict == Verdict::succeeds;
    return look;
}

LookCounts& look_counts() {
    static LookCounts counts;
    return counts;
}

} // namespace imgcover
