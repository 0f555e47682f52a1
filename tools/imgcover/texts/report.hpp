// What imgcover tells of an analysis: the report for a person and the JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis.hpp"
#include "checks.hpp"
#include "look.hpp"
#include "photo.hpp"
#include "plan.hpp"

namespace imgcover {

// The files a command writes that the report's next steps name (empty: not written), and the
// pages a cut of the plan left for later contacts.
struct ReportFiles {
    std::string plan, next_info, uplink;
};

// The report for a person, every line within 80 columns but a next step's command that names a
// longer file (names in commands are never shortened): one row per capture, the coverage
// and missing spans, the plan, and after a plan or a next run description was written, the
// operator's next steps; how the rebuild will end when `check` is given and it will not
// succeed; what the photo shows when `photo` is given.
std::string human_report(const Analysis& a, const Look& look, const ReportFiles& files = {},
                         const Photo* photo = nullptr);
// The same, of a plan and a check made by the caller.
std::string human_report(const Analysis& a, const std::vector<Request>& plan,
                         const ReportFiles& files = {}, const RunCheck* check = nullptr);

// The whole analysis as one JSON object (its captures left out, as an empty list, when not
// `with_captures`), with the rebuild's outcome and the run description's warnings when
// `check` is given, the pages a cut of the plan left for later contacts, and the photo (see
// photo_json) when `photo` is.
nlohmann::json to_json(const Analysis& a, const Look& look, bool with_captures = true,
                       const Photo* photo = nullptr);
nlohmann::json to_json(const Analysis& a, const std::vector<Request>& plan,
                       bool with_captures = true, const RunCheck* check = nullptr);

// The photo as the JSON's "photo" object: format, size, rows and rows decodable, the first
// hole and the spans that spoil the most rows; a problem instead when it did not decode.
nlohmann::json photo_json(const Photo& p);

// The same object as text, as to_json(...).dump(2) and a line feed, made capture by capture so
// that memory holds the text but never the tree of every capture.
std::string json_text(const Analysis& a, const Look& look, const Photo* photo = nullptr);
std::string json_text(const Analysis& a, const std::vector<Request>& plan,
                      const RunCheck* check = nullptr);

} // namespace imgcover
