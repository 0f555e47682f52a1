// The rebuild's failure messages, one table: the driver prints them, and imgcover's foretelling
// of the rebuild names them, so that both always say the same words.
#pragma once

namespace imgrebuild {

// Why a run stops.
enum class Failure {
    read_open,   // file_info.txt or a capture cannot be opened
    read_read,   // a read failed
    read_format, // file_info.txt's head or a name line is not as it must be
    range,       // a name's range holds no page or too many
    imagesize,   // imagesize is out of bounds
    write_open,  // output.bin cannot be opened for writing
    write_write, // output.bin cannot be written
};

// The message of `f`, as the log ends with it (without its line end).
constexpr const char* failure_text(Failure f) {
    switch (f) {
    case Failure::read_open:
        return "read file open error.";
    case Failure::read_read:
        return "read file read error.";
    case Failure::read_format:
        return "read file format error.";
    case Failure::range:
        return "range error.";
    case Failure::imagesize:
        return "imagesize error.";
    case Failure::write_open:
        return "write file open error.";
    case Failure::write_write:
        break;
    }
    return "write file write error.";
}

} // namespace imgrebuild
