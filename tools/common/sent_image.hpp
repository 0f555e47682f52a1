// Line 1 of the run description framesim writes for a run sent from an image file: the file's
// absolute path, quoted for a shell, so that the next steps can send the same image again. Its
// writer and its reader side by side, and the quoting a command line shown to a person takes.
#pragma once

#include <string>
#include <string_view>

namespace companion {

// What line 1 begins with for a run sent from a file.
inline constexpr std::string_view kFromAFile = "framesim image from a file";

// Line 1 for a run sent from the file at `absolute`: "framesim image from a file 'PATH'", the
// path single-quoted ('\'' for a quote). A path with a control character, or longer than
// kMaxSentPath bytes, is left out: the line is then kFromAFile alone.
std::string sent_file_line(std::string_view absolute);
inline constexpr size_t kMaxSentPath = 4096;

// The path line 1 names, unquoted: false when the line is not one sent_file_line writes with a
// path (an absolute path, one quoted word, no control character).
bool sent_file_of(std::string_view line, std::string& path);

// `word` as one word of this platform's console: as it is when it needs no quoting, else
// single-quoted for a POSIX shell ('\'' for a quote), double-quoted on Windows.
std::string console_word(std::string_view word);

} // namespace companion
