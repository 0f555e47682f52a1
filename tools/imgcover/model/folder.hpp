// The capture files in a working folder itself, looked at a bounded number of entries: to tell
// captures the run description does not list, and the rounds of resends already on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imgcover {

// Entries of a folder looked at, at most: a folder of a million files costs no more.
inline constexpr int64_t kFolderEntries = 100000;

struct FolderCaptures {
    std::vector<std::string> names; // regular files whose names state a page range, sorted
    bool cut = false;               // the folder holds more entries than were looked at
};

// The capture files directly in folder `dir` (empty: the current folder), at most
// kFolderEntries entries looked at.
FolderCaptures captures_in_folder(const std::string& dir);

} // namespace imgcover
