// Whole-file reads and writes for the JSON record files, with what a cache of
// expensive Monte Carlo results needs from them: a save never destroys the
// previous file, whatever fails (a full disk, a quota, a permission), and
// never leaves a partial file behind.
//
// Failures are reported as the errno value of the system call that failed
// (0 for success), which the caller turns into its own error.
#pragma once

#include <string>
#include <string_view>

namespace corvex {

// The whole content of the file at `path`.
int read_file(const std::string& path, std::string& out);

// Make `data` the content of the file at `path`, following symbolic links,
// with the permission rules of a plain open(path, "w"): a file the caller may
// not write is refused with that PermissionError; a new file gets mode
// 0666 minus the umask.
//
// A regular file is replaced through a complete copy written beside it,
// flushed and renamed over it, keeping its mode, owner and group. Where that
// copy cannot be made or would change the file's identity (a directory the
// caller may not write in, hard links, a group the caller cannot give), the
// file is rewritten in place: space is reserved first, and a failed write
// puts the old content back. Devices and pipes are written directly.
int write_file(const std::string& path, std::string_view data);

}  // namespace corvex
