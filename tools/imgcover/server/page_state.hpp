// What the served page shows of a watch, kept between looks: the header's figures, one row per
// capture with its bar and marks, the texts to download, and which parts changed at which
// version, so that a client is sent only what changed since the version it has.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis.hpp"
#include "look.hpp"
#include "report.hpp"
#include "view.hpp"

namespace imgcover {

// Cells of a capture's bar on the page.
inline constexpr int kPageBarCells = 120;

// One part of the page as JSON text, and the version at which it last changed.
struct PagePart {
    std::string json;
    uint64_t changed = 0;
};

// The texts the page offers as downloads, as of one look.
struct PageTexts {
    std::string plan;         // plan_text of the plan
    std::string next_info;    // the run description for the rebuild after the resend
    std::string report;       // the report for a person
    bool provisional = false; // made while the pass had not ended
};

// The state of the page. Not thread-safe: the server guards it.
class PageState {
  public:
    // Takes in a look: the figures, the captures' rows, the pass's state, the photo's line (a
    // look without a photo keeps the last one), and, when `fresh`, the texts, the report as the
    // console gives it (with `files` as its next steps name).
    // Bumps the version when anything differs from what the page showed.
    void update(const Analysis& a, const Look& look, const Header& h, bool analysed, bool fresh,
                const ReportFiles& files = {});
    // Marks the watch as ended: the page keeps its last state and says so.
    void end();
    // Says whether the page will have a picture of the image (a map it always has).
    void picture_enabled(bool on);
    // Notes that new pictures of the page were drawn; the picture scaled 1:`scale`.
    void pictures_drawn(bool map, bool picture, int64_t scale);
    // Notes that the photo was drawn anew, scaled 1:`scale`; or, when not `drawn`, that the page
    // has no photo to show (the image is no picture file, or it did not decode).
    void photo_drawn(bool drawn, int64_t scale);

    uint64_t version() const { return version_; }
    // Everything that changed after `since` (0: all of it), as one JSON object with "v", the
    // version it brings the client to.
    std::string changes_since(uint64_t since) const;
    const PageTexts& texts() const { return texts_; }
    // True once the texts were made from an analysis.
    bool has_texts() const { return has_texts_; }
    bool ended() const { return ended_; }

  private:
    uint64_t version_ = 1;
    uint64_t pending_ = 0; // the version the current update is writing
    PagePart header_, report_, pictures_, photo_;
    std::vector<PagePart> rows_;
    uint64_t count_changed_ = 0; // when the number of rows last changed
    PageTexts texts_;
    bool ended_ = false;
    bool has_texts_ = false;
    int receiving_ = -1;                // the capture being received at the last update
    std::vector<uint8_t> pending_rows_; // and which captures were pending
    uint64_t map_drawn_ = 0, picture_drawn_ = 0;
    int64_t scale_ = 1;
    uint64_t photo_drawn_ = 0; // 0: no photo to show
    int64_t photo_scale_ = 1;
    bool picture_enabled_ = false;
    void put_pictures();

    // Puts `json` into `part`, marking it changed when it differs.
    void put(PagePart& part, std::string json);
    void begin() { pending_ = version_ + 1; }
    void commit(bool changed) {
        if (changed)
            version_ = pending_;
    }
};

} // namespace imgcover
