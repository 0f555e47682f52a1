// Whether two names lead to one file: the device and file number, links followed. The rebuild
// checks output.bin against its inputs before it writes anything, and imgcover tells the same.
#pragma once

#include <cstdint>
#include <cstdio>

namespace imgrebuild {

// The identity of a file: its device (volume) and its number on it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t number = 0;
    uint64_t links = 0;   // names the file has in its file system
    bool regular = false; // a regular file (not a folder, device, pipe or socket)
};

// The identity of the file `name` leads to, links followed. False when there is none (nothing
// is there, a link leads nowhere or in a loop, or the file cannot be looked at).
bool identify(const char* name, FileIdentity& id);

// The identity of an open file. False when it cannot be looked at.
bool identify_open(std::FILE* file, FileIdentity& id);

// Whether two identities are of one file.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.number == b.number;
}

// Whether `name` itself, not followed, is a regular file that has other names besides
// (a hard link): writing over it in place would change the file under every name.
bool has_other_names(const char* name);

} // namespace imgrebuild
