// The uplink file: the plan written a second time, one request a line in the form a station's
// uplink takes, made from a template of fields. Its template reader and its writer side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plan.hpp"

namespace imgcover {

// What a template's piece puts on the line.
enum class UplinkField { text, SSC, SP, ESC, EP, NAME, PAGES, OFFSET, BYTES };

// A piece of a template: literal text, or one field of the request.
struct UplinkPiece {
    UplinkField field = UplinkField::text;
    std::string text; // the literal text, braces already undoubled
};

// A template read: its pieces, in order.
struct UplinkTemplate {
    std::vector<UplinkPiece> pieces;
};

// The fields a template may name, as the help and the errors list them.
inline constexpr const char* kUplinkFields =
    "{SSC} {SP} {ESC} {EP} {NAME} {PAGES} {OFFSET} {BYTES}";

// Reads a template: text with fields in braces, {{ and }} for a brace. False, with a message
// that names the fault and the fix, for an empty template, an unknown field, a brace that
// opens or closes no field, or a control character (a request is one line).
bool parse_uplink_template(const std::string& text, UplinkTemplate& t, std::string& error);

// The plan as the uplink takes it: one line a request, the template's fields filled in.
// {PAGES} is the pages asked for, {OFFSET} the image offset of the request's first byte
// (counted from block `SC_S`), {BYTES} the pages times 256, not cut at the image's end.
std::string uplink_text(const std::vector<Request>& plan, const UplinkTemplate& t, int32_t SC_S);

} // namespace imgcover
