// File access of the build-up record files, on plain POSIX calls.

#include "corvex/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvex {

namespace {

int write_all_at(int fd, std::string_view data, off_t offset) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t w = ::pwrite(fd, p, left, offset);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
        offset += w;
    }
    return 0;
}

// The rest of an open file, from its current offset.
int read_all(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return 0;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

// The directory part of a path, with its trailing slash ("" for a bare name).
std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a path names once symbolic links in its last component are
// followed, whether or not that file exists yet (open(path, "w") creates the
// target of a dangling link). ELOOP after as many links as the kernel allows.
int follow_links(std::string path, std::string& out) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = std::move(path);
            return 0;
        }
        std::vector<char> buf(256);
        ssize_t n;
        while ((n = ::readlink(path.c_str(), buf.data(), buf.size())) ==
               static_cast<ssize_t>(buf.size())) {
            buf.resize(buf.size() * 2);
        }
        if (n < 0) return errno;
        std::string link(buf.data(), static_cast<std::size_t>(n));
        path = link.starts_with('/') ? link : directory_of(path) + link;
    }
    return ELOOP;
}

// The process's umask, which new files honour as open() would.
mode_t current_umask() {
    // Linux reports it without changing it; elsewhere it is set and restored.
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // durability of the rename; the content is already safe
    ::close(fd);
}

// A new file beside `target`, to be renamed over it. -1 if the directory
// refuses it (errno set).
int make_temporary(const std::string& target, std::string& name) {
    name = directory_of(target) + ".corvex-save-XXXXXX";
    return ::mkostemp(name.data(), O_CLOEXEC);
}

// Write, flush and rename the temporary over the target; on any failure the
// temporary is removed and the target is untouched.
int finish_replacement(int fd, const std::string& tmp, const std::string& target,
                       std::string_view data) {
    int err = write_all_at(fd, data, 0);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    sync_directory(directory_of(target));
    return 0;
}

int write_new(const std::string& target, std::string_view data) {
    std::string tmp;
    const int fd = make_temporary(target, tmp);
    // Refused here (no such directory, no permission) is what a plain open
    // of the target would have reported.
    if (fd < 0) return errno;
    if (::fchmod(fd, 0666 & ~current_umask()) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    }
    return finish_replacement(fd, tmp, target, data);
}

// Rewrite an open regular file in place. Space for the new text is reserved
// before the first byte changes, so a full disk or a quota fails up front;
// should a write still fail, the old content (read first, when the file is
// readable) is put back. Not atomic against a crash, which is why this is
// only the fallback.
int overwrite(int fd, bool readable, std::string_view data) {
    std::string old;
    if (readable) {
        if (const int err = read_all(fd, old)) return err;
    }
#if defined(__linux__)
    if (!data.empty() &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0) {
        // Unsupported by the file system is no reason to stop.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return errno;
    }
#endif
    int err = write_all_at(fd, data, 0);
    if (!err && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (err && readable) {
        // The old bytes go back into blocks the file already had.
        if (write_all_at(fd, old, 0) == 0) {
            if (::ftruncate(fd, static_cast<off_t>(old.size())) == 0) ::fsync(fd);
        }
    }
    return err;
}

int write_existing(const std::string& target, const struct stat& st, std::string_view data) {
    // Writable by the caller exactly when a plain open for writing succeeds
    // (permission bits, ACLs, read-only mounts); its error is the one to report.
    bool readable = true;
    int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0) return errno;

    // A replacement is a new file: it would leave other hard links with the
    // old content, so those files are rewritten in place.
    if (st.st_nlink <= 1) {
        std::string tmp;
        const int tfd = make_temporary(target, tmp);
        if (tfd >= 0) {
            struct stat own;
            bool same_identity = ::fstat(tfd, &own) == 0;
            if (same_identity && (own.st_uid != st.st_uid || own.st_gid != st.st_gid)) {
                // Only root, or an owner giving one of its own groups, may.
                same_identity = ::fchown(tfd, st.st_uid, st.st_gid) == 0;
            }
            // After the owner: a change of owner clears set-id bits.
            if (same_identity) same_identity = ::fchmod(tfd, st.st_mode & 07777) == 0;
            if (same_identity) {
                ::close(fd);
                return finish_replacement(tfd, tmp, target, data);
            }
            ::close(tfd);
            ::unlink(tmp.c_str());
        }
        // No file can be made beside it (for example a directory the caller
        // may not write in, holding a file the caller may): in place.
    }
    const int err = overwrite(fd, readable, data);
    if (::close(fd) != 0 && !err) return errno;
    return err;
}

// Devices, pipes and the like: written as they are, as open(path, "w") would.
int write_direct(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = 0;
    for (const char* p = data.data(); !err && p < data.data() + data.size();) {
        const ssize_t w = ::write(fd, p, static_cast<std::size_t>(data.data() + data.size() - p));
        if (w < 0) {
            if (errno != EINTR) err = errno;
        } else {
            p += w;
        }
    }
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

}  // namespace

int read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = read_all(fd, out);
    ::close(fd);
    return err;
}

int write_file(const std::string& path, std::string_view data) {
    std::string target;
    if (const int err = follow_links(path, target)) return err;
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        return write_new(target, data);
    }
    if (S_ISREG(st.st_mode)) return write_existing(target, st, data);
    return write_direct(target, data);
}

}  // namespace corvex
