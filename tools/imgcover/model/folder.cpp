/*
 * Walks the entries directly in one folder with a directory iterator and stops after
 * kFolderEntries of them. It keeps the regular files whose names parse as a capture name line with
 * a range, and returns their names sorted.
 */
#include "folder.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "capture/range.hpp"
#include "limits.hpp"

namespace imgcover {

namespace fs = std::filesystem;

FolderCaptures captures_in_folder(const std::string& dir) {
    FolderCaptures found;
    std::error_code ec;
    int64_t looked = 0;
    char na[imgrebuild::kLineCap];
    fs::directory_iterator d(dir.empty() ? fs::path(".") : fs::path(dir), ec);
    for (const fs::directory_iterator end; !ec && d != end; d.increment(ec)) {
        // The count is checked before the entry is used, so `cut` is set only when an entry beyond
        // kFolderEntries exists.
        if (looked++ == kFolderEntries) {
            found.cut = true;
            break;
        }
        const std::string name = d->path().filename().string();
        imgrebuild::PageRange range{};
        if (name.size() >= static_cast<size_t>(imgrebuild::kLineCap) ||
            imgrebuild::parse_name_line(name.data(), name.data() + name.size(), na, range) !=
                imgrebuild::NameStatus::ok)
            continue;
        std::error_code kind;
        // An entry whose kind cannot be read counts as not regular: its error stays in `kind` and
        // does not end the walk.
        if (d->is_regular_file(kind))
            found.names.push_back(name);
    }
    std::sort(found.names.begin(), found.names.end());
    return found;
}

} // namespace imgcover
