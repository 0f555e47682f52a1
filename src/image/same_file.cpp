/*
 * Gives a file an identity (device, file number, link count, and whether it is a regular file),
 * read from the system's record of an open handle on Windows and from stat elsewhere. identify
 * follows links to the file a name leads to, and identify_open looks at a stream that is already
 * open. has_other_names looks at the name itself without following a link, so only a plain file
 * that has more than one name counts.
 */
#include "image/same_file.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace imgrebuild {

#ifdef _WIN32

namespace {

// The identity of an open handle: its volume and file index, as the system keeps them.
bool identify_handle(HANDLE h, FileIdentity& id) {
    BY_HANDLE_FILE_INFORMATION info{};
    // _get_osfhandle gives INVALID_HANDLE_VALUE for a stream with no handle, so identify_open
    // returns false here instead of querying a bad handle.
    if (h == INVALID_HANDLE_VALUE || GetFileInformationByHandle(h, &info) == 0)
        return false;
    id.device = info.dwVolumeSerialNumber;
    // The file index comes in two 32-bit halves; for example, high 1 and low 2 join to 4294967298.
    id.number = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    id.links = info.nNumberOfLinks;
    // A folder, or a handle that is not on disk such as a pipe or a console, is not regular.
    id.regular =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(h) == FILE_TYPE_DISK;
    return true;
}

} // namespace

bool identify(const char* name, FileIdentity& id) {
    // Access 0 asks only for attributes, the sharing flags let the open succeed while others hold
    // the file, and backup semantics lets a folder be opened too.
    const HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = identify_handle(h, id);
    CloseHandle(h);
    return ok;
}

bool identify_open(std::FILE* file, FileIdentity& id) {
    return identify_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), id);
}

bool has_other_names(const char* name) {
    // Opening the reparse point itself keeps a link from being followed, as lstat does below.
    const HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FileIdentity id;
    const bool more = identify_handle(h, id) && id.regular && id.links > 1;
    CloseHandle(h);
    return more;
}

#else

namespace {

void take(const struct stat& st, FileIdentity& id) {
    id.device = static_cast<uint64_t>(st.st_dev);
    id.number = static_cast<uint64_t>(st.st_ino);
    id.links = static_cast<uint64_t>(st.st_nlink);
    id.regular = S_ISREG(st.st_mode);
}

} // namespace

bool identify(const char* name, FileIdentity& id) {
    struct stat st {};
    if (::stat(name, &st) != 0)
        return false;
    take(st, id);
    return true;
}

bool identify_open(std::FILE* file, FileIdentity& id) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0)
        return false;
    take(st, id);
    return true;
}

bool has_other_names(const char* name) {
    struct stat st {};
    // lstat reports a symbolic link as a link, not a regular file, so a link answers false here
    // even when its target has many names.
    return ::lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

#endif

} // namespace imgrebuild
