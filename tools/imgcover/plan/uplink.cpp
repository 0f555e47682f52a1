/*
 * Turns a plan into the lines a station's uplink takes, following a template the operator gives.
 * parse_uplink_template splits the template once into pieces, literal runs and named fields, and
 * stops at the first fault with a message. uplink_text then walks every request and fills each
 * piece in order, so the template must be read before anything is written. field_named is the one
 * lookup from a brace's name to a field, and its text result marks an unknown name.
 */
#include "uplink.hpp"

#include <string_view>

#include "limits.hpp"

namespace imgcover {

namespace {

// The field named `name`, or text when there is none of that name.
UplinkField field_named(std::string_view name) {
    // The names are matched exactly and case-sensitively, by a linear scan of these eight entries.
    static const struct {
        const char* name;
        UplinkField field;
    } fields[] = {{"SSC", UplinkField::SSC},       {"SP", UplinkField::SP},
                  {"ESC", UplinkField::ESC},       {"EP", UplinkField::EP},
                  {"NAME", UplinkField::NAME},     {"PAGES", UplinkField::PAGES},
                  {"OFFSET", UplinkField::OFFSET}, {"BYTES", UplinkField::BYTES}};
    for (const auto& f : fields) {
        if (name == f.name)
            return f.field;
    }
    // text is never a real field name here, so the caller takes it to mean no such field; an empty
    // name, as in "{}", also ends up here.
    return UplinkField::text;
}

} // namespace

// The pieces are cleared first, but on false `t` may still hold the pieces read before the fault,
// so it should only be used after a true result.
bool parse_uplink_template(const std::string& text, UplinkTemplate& t, std::string& error) {
    t.pieces.clear();
    if (text.empty()) {
        error = std::string("--uplink-format is empty: give the line a request takes, such as "
                            "'SEND {SSC} {SP} {ESC} {EP}' (fields: ") +
                kUplinkFields + ")";
        return false;
    }
    std::string literal;
    // Consecutive literal characters build up in `literal`, and flush turns each run into a single
    // text piece placed just before the next field or at the end.
    const auto flush = [&] {
        if (!literal.empty())
            t.pieces.push_back({UplinkField::text, literal});
        literal.clear();
    };
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const std::string at = " at character " + std::to_string(k + 1);
        // Tab is the only control character let through, and DEL (0x7f) is refused too; bytes of
        // 0x80 and above pass, so UTF-8 text is kept.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            if (c != '\t') {
                error = "--uplink-format holds a control character" + at +
                        ": a request is one line; write the template without it";
                return false;
            }
        }
        // A doubled brace becomes one literal brace, so "a}}b" gives the literal "a}b".
        if (c == '}') {
            if (k + 1 < text.size() && text[k + 1] == '}') {
                literal += '}';
                ++k;
                continue;
            }
            error = "--uplink-format: the '}'" + at + " closes no field; write }} for a brace";
            return false;
        }
        if (c != '{') {
            literal += c;
            continue;
        }
        if (k + 1 < text.size() && text[k + 1] == '{') {
            literal += '{';
            ++k;
            continue;
        }
        // The nearest '}' closes the field. A '{' before it means the name would hold a brace, so
        // "{SS{C}" is refused at its first '{'.
        const size_t close = text.find('}', k + 1);
        const size_t open = text.find('{', k + 1);
        if (close == std::string::npos || (open != std::string::npos && open < close)) {
            error = "--uplink-format: the '{'" + at + " opens no field; write {{ for a brace";
            return false;
        }
        const std::string name = text.substr(k + 1, close - k - 1);
        const UplinkField field = field_named(name);
        if (field == UplinkField::text) {
            error = "--uplink-format: unknown field {" + name + "}; the fields are " +
                    kUplinkFields + ", and {{ and }} give a brace";
            return false;
        }
        flush();
        t.pieces.push_back({field, {}});
        // Setting k to the closing brace lets the loop's ++k resume just past it.
        k = close;
    }
    flush();
    return true;
}

// Each request becomes exactly one line ending in '\n', and an empty plan gives an empty string.
std::string uplink_text(const std::vector<Request>& plan, const UplinkTemplate& t, int32_t SC_S) {
    using imgrebuild::kBlockPages;
    using imgrebuild::kPageBytes;
    std::string s;
    for (const Request& q : plan) {
        const int64_t pages = imgrebuild::page_count(q.range);
        // SSC is widened to 64 bits before the arithmetic, so large block numbers do not overflow
        // int32. For a request starting 2 blocks after SC_S at page 3, the offset is (2 *
        // kBlockPages + 3) * kPageBytes.
        const int64_t offset =
            ((int64_t{q.range.SSC} - SC_S) * kBlockPages + q.range.SP) * kPageBytes;
        for (const UplinkPiece& p : t.pieces) {
            switch (p.field) {
            case UplinkField::text:
                s += p.text;
                break;
            case UplinkField::SSC:
                s += std::to_string(q.range.SSC);
                break;
            case UplinkField::SP:
                s += std::to_string(q.range.SP);
                break;
            case UplinkField::ESC:
                s += std::to_string(q.range.ESC);
                break;
            case UplinkField::EP:
                s += std::to_string(q.range.EP);
                break;
            case UplinkField::NAME:
                s += q.name;
                break;
            case UplinkField::PAGES:
                s += std::to_string(pages);
                break;
            case UplinkField::OFFSET:
                s += std::to_string(offset);
                break;
            case UplinkField::BYTES:
                s += std::to_string(pages * kPageBytes);
                break;
            }
        }
        s += '\n';
    }
    return s;
}

} // namespace imgcover
