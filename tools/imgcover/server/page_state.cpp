/*
 * Keeps the served page as a set of JSON parts, each stamped with the version at which its text
 * last changed. Every change follows the same steps: begin sets the version being written, put
 * stamps only the parts whose text differs, and commit moves version_ forward only if something
 * was stamped. changes_since sends a client just the parts stamped after the version it has.
 * update rebuilds the header, photo, per-capture rows and download texts from a look, but skips
 * rows that cannot have changed.
 */
#include "page_state.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "photo.hpp"
#include "report.hpp"
#include "text.hpp"

namespace imgcover {

namespace {

using nlohmann::json;

// JSON text that never throws: bytes that are no UTF-8 become U+FFFD.
std::string dumped(const json& j) {
    // Compact output with non-ASCII characters kept as UTF-8, and invalid bytes replaced instead
    // of raising an exception.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Why a capture shows no bar, or empty when it has one.
const char* no_bar_reason(const Capture& c, bool pending) {
    // An empty string means the capture gets a bar, and row_of checks for that by its first
    // character.
    if (c.status == CaptureStatus::bad_name)
        return "not a capture name";
    if (c.status == CaptureStatus::bad_range)
        return "range too large or empty";
    if (c.status == CaptureStatus::unreadable)
        return pending ? "not received yet" : "not there";
    return "";
}

json row_of(const Analysis& a, const Capture& c, bool receiving, bool pending) {
    json r;
    r["name"] = utf8_clean(c.name);
    r["receiving"] = receiving;
    r["repeat"] = c.repeat;
    // Only a capture with a range is looked up in the analysis, and the others show 0 frames.
    r["frames"] = c.has_range() ? a.read_of(c).frames : 0;
    if (c.status != CaptureStatus::bad_name)
        r["range"] = format("%d %d %d %d", c.range.SSC, c.range.SP, c.range.ESC, c.range.EP);
    r["pending"] = pending;
    const char* why = no_bar_reason(c, pending);
    if (*why != '\0') {
        r["note"] = why;
        return r;
    }
    // got is the sum of the received entries, shown against slots, the capture's mcomsize.
    int64_t got = 0;
    for (const uint8_t s : a.read_of(c).received)
        got += s;
    r["got"] = got;
    r["slots"] = c.math.mcomsize;
    r["bar"] = bar_of(a, c, bar_cells(a, c, kPageBarCells), pending);
    return r;
}

// What the page says of the photo: its line as the report has it, and its figures.
json photo_part(const Photo& p) {
    json j;
    j["format"] = format_name(p.format);
    j["line"] = photo_line(p);
    j["decoded"] = p.decoded();
    j["width"] = p.width;
    j["height"] = p.height;
    j["rows"] = p.rows;
    j["rows_decodable"] = p.rows_decodable;
    return j;
}

} // namespace

// A part whose stamp is still 0 is stamped even if its text matches, so every part is sent once
// after its first put. Unchanged text keeps its old stamp, so the client is not sent it again.
void PageState::put(PagePart& part, std::string text) {
    if (part.json == text && part.changed != 0)
        return;
    part.json = std::move(text);
    part.changed = pending_;
}

void PageState::update(const Analysis& a, const Look& look, const Header& h, bool analysed,
                       bool fresh, const ReportFiles& files) {
    const std::vector<Request>& plan = look.plan;
    const int receiving = look.activity.receiving;
    begin();
    // Row stamps are not in this maximum, so row changes are followed separately in rows_changed;
    // a change elsewhere shows up as a larger maximum after the puts.
    const uint64_t before =
        std::max({header_.changed, report_.changed, photo_.changed, count_changed_});
    json head;
    head["dir"] = utf8_clean(a.dir);
    head["analysed"] = analysed;
    head["problem"] = utf8_clean(h.problem);
    head["ended"] = ended_;
    if (analysed) {
        head["imagesize"] = a.head.imagesize;
        head["covered"] = a.covered_bytes;
        head["missing"] = look.missing_bytes;
        head["pending"] = look.pending_bytes;
        head["pass"] = pass_name(look.activity.pass);
        head["since"] = look.activity.since; // the page counts the idle time on from it
        head["percent"] = h.percent;
        head["unsettled"] = a.unsettled_bytes;
        head["single_copy"] = a.single_copy_bytes;
        head["stale"] = a.stale_bytes;
        head["changes"] = a.changes.size();
        head["contested"] = a.contested_bytes;
        head["frames"] = total_frames(a);
        head["rate"] = h.frames; // "frames N (R/s)"
        head["requests"] = plan.size();
        head["pages"] = planned_pages(plan);
        head["complete"] = look.complete;
        head["confirm"] = a.confirm;
        head["provisional"] = look.provisional();
        head["captures"] = a.captures.size();
        head["receiving"] = receiving;
    }
    put(header_, dumped(head));
    if (analysed && look.photo)
        put(photo_, dumped(photo_part(*look.photo)));

    bool rows_changed = false;
    const size_t n = analysed ? a.captures.size() : 0;
    // A change in the number of captures stamps the count and forces every row to be redrawn,
    // since the indices may now point to other captures.
    if (rows_.size() != n) {
        rows_.resize(n);
        count_changed_ = pending_;
        rows_changed = true;
    }
    // A look that found nothing new changes at most the rows of the capture being received,
    // when that one or whether it still grows changed: the bars of the others stay as they
    // were, and are not drawn again.
    const std::vector<uint8_t>& pending = look.activity.pending;
    const auto pending_at = [](const std::vector<uint8_t>& v, size_t k) {
        return k < v.size() && v[k] != 0;
    };
    for (size_t k = 0; k < n; ++k) {
        const int i = static_cast<int>(k);
        // A row is redrawn when it gains or loses the receiving mark, or when its pending flag
        // flips, even if nothing else is new.
        const bool moved = (i == receiving) != (i == receiving_) ||
                           pending_at(pending, k) != pending_at(pending_rows_, k);
        if (!fresh && !rows_changed && !moved)
            continue;
        const uint64_t was = rows_[k].changed;
        put(rows_[k], dumped(row_of(a, a.captures[k], i == receiving, pending_at(pending, k))));
        // A redrawn row whose JSON came out the same keeps its stamp, so only rows that really
        // differ count as a change.
        rows_changed = rows_changed || rows_[k].changed != was;
    }
    receiving_ = receiving;
    pending_rows_ = pending;
    // The texts are remade only on a fresh look or when provisional flips, so the download texts
    // stay as of the last full look. A look without an analysis clears them and empties the
    // report.
    if (analysed && (fresh || texts_.provisional != look.provisional())) {
        texts_.plan = plan_text(plan);
        std::vector<std::string> warnings;
        texts_.next_info = next_info(a, plan, warnings, &look.activity.pending);
        texts_.report = human_report(a, look, files);
        texts_.provisional = look.provisional();
        has_texts_ = true;
        put(report_, dumped(json(texts_.report)));
    } else if (!analysed) {
        texts_ = PageTexts{};
        has_texts_ = false;
        put(report_, dumped(json("")));
    }
    const uint64_t after =
        std::max({header_.changed, report_.changed, photo_.changed, count_changed_});
    commit(rows_changed || after != before);
}

void PageState::end() {
    begin();
    ended_ = true;
    // The header is read back so that only "ended" changes; if it is empty or does not parse as an
    // object, it starts from {}. commit(true) always bumps the version.
    json head = json::parse(header_.json.empty() ? "{}" : header_.json, nullptr, false);
    if (head.is_discarded() || !head.is_object())
        head = json::object();
    head["ended"] = true;
    put(header_, dumped(head));
    commit(true);
}

void PageState::put_pictures() {
    json p;
    // map and picture hold the version at which each was last drawn, so their values change with
    // every redraw and the client can tell that a new drawing exists.
    p["map"] = map_drawn_;
    p["picture"] = picture_drawn_;
    p["scale"] = scale_;
    p["enabled"] = picture_enabled_;
    p["photo"] = photo_drawn_;
    p["photo_scale"] = photo_scale_;
    put(pictures_, dumped(p));
}

void PageState::picture_enabled(bool on) {
    begin();
    picture_enabled_ = on;
    put_pictures();
    commit(true);
}

void PageState::pictures_drawn(bool map, bool picture, int64_t scale) {
    begin();
    if (map)
        map_drawn_ = pending_;
    if (picture) {
        picture_drawn_ = pending_;
        scale_ = scale;
    }
    put_pictures();
    commit(true);
}

void PageState::photo_drawn(bool drawn, int64_t scale) {
    begin();
    // 0 means there is no photo, so a version stamp here, which is at least 2, also tells the
    // client a photo exists.
    photo_drawn_ = drawn ? pending_ : 0;
    photo_scale_ = drawn ? scale : 1;
    put_pictures();
    commit(true);
}

std::string PageState::changes_since(uint64_t since) const {
    std::string out = "{\"v\":" + std::to_string(version_);
    const auto add = [&](const char* key, const PagePart& part) {
        if (part.changed > since && !part.json.empty())
            out += std::string(",\"") + key + "\":" + part.json;
    };
    add("header", header_);
    add("report", report_);
    add("pictures", pictures_);
    add("photo", photo_);
    // The row count is sent when it changed after `since`, and always on a full request (since 0),
    // even if it never changed.
    if (count_changed_ > since || since == 0)
        out += ",\"count\":" + std::to_string(rows_.size());
    bool first = true;
    for (size_t k = 0; k < rows_.size(); ++k) {
        if (rows_[k].changed <= since)
            continue;
        // Changed rows go out as one object keyed by row index; for example, with since 5 and only
        // row 2 stamped 6, this gives ,"rows":{"2":...}, and the key is left out when no row
        // changed.
        out += first ? ",\"rows\":{" : ",";
        first = false;
        out += "\"" + std::to_string(k) + "\":" + rows_[k].json;
    }
    if (!first)
        out += "}";
    out += "}";
    return out;
}

} // namespace imgcover
