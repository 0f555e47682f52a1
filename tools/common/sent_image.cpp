#include "common/sent_image.hpp"

namespace companion {

namespace {

// A control character, which no line of a run description and no shown command may hold.
bool control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// `word` single-quoted for a POSIX shell.
std::string single_quoted(std::string_view word) {
    std::string s = "'";
    for (const char c : word) {
        if (c == '\'')
            s += "'\\''";
        else
            s += c;
    }
    return s + "'";
}

} // namespace

std::string sent_file_line(std::string_view absolute) {
    std::string line(kFromAFile);
    if (absolute.empty() || absolute.size() > kMaxSentPath)
        return line;
    for (const char c : absolute) {
        if (control(c))
            return line;
    }
    return line + " " + single_quoted(absolute);
}

bool sent_file_of(std::string_view line, std::string& path) {
    if (line.substr(0, kFromAFile.size()) != kFromAFile)
        return false;
    std::string_view rest = line.substr(kFromAFile.size());
    if (rest.size() < 3 || rest[0] != ' ' || rest[1] != '\'')
        return false;
    rest.remove_prefix(2);
    std::string out;
    // Quoted text up to a quote; after it, the line ends or '\'' carries on.
    for (;;) {
        const size_t close = rest.find('\'');
        if (close == std::string_view::npos)
            return false;
        out += rest.substr(0, close);
        rest.remove_prefix(close + 1);
        if (rest.empty())
            break;
        if (rest.substr(0, 3) != "\\''")
            return false;
        out += '\'';
        rest.remove_prefix(3);
    }
    for (const char c : out) {
        if (control(c))
            return false;
    }
    // Absolute on either platform: /..., or a drive letter and a separator.
    const bool absolute = (!out.empty() && out[0] == '/') ||
                          (out.size() > 2 && out[1] == ':' && (out[2] == '\\' || out[2] == '/'));
    if (!absolute || out.size() > kMaxSentPath)
        return false;
    path = std::move(out);
    return true;
}

std::string console_word(std::string_view word) {
    bool plain = !word.empty();
    for (const char c : word) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/' || c == '-' ||
                          c == '+' || c == ',' || c == ':' || c == '=' || c == '@' || c == '%'
#ifdef _WIN32
                          || c == '\\'
#endif
            ;
        plain = plain && safe;
    }
    if (plain)
        return std::string(word);
#ifdef _WIN32
    return "\"" + std::string(word) + "\"";
#else
    return single_quoted(word);
#endif
}

} // namespace companion
