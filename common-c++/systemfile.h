// Reading and replacing the small files of the system (settings, sysfs).
#ifndef COMMON_SYSTEMFILE_H
#define COMMON_SYSTEMFILE_H

#include <string>
#include <sys/types.h>

// Reads at most limit bytes of a file into content; false when it cannot be
// opened or read.
bool ReadSmallFile(const std::string& path, std::string& content, size_t limit = 65536);

// Replaces a file so that readers see either the old or the whole new
// content: a temporary file in the same directory is written, synced and
// renamed over the target. A symbolic link at the target is replaced, never
// written through. The temporary is named "." + the target's name +
// kTemporaryMarker + six characters, so that one left behind by a writer that
// was killed can be told from everything else in the directory.
class AtomicFile {
public:
    static constexpr const char* kTemporaryMarker = ".station-tmp.";

    // Creates the temporary file; ErrnoError "Unable to create temporary file for " + path.
    explicit AtomicFile(const std::string& path, mode_t mode = 0644);
    ~AtomicFile();   // removes the temporary file unless committed

    // Both throw ErrnoError "Unable to write " + path.
    void Write(const void* data, size_t length);
    void Write(const std::string& data) { Write(data.data(), data.size()); }
    // Syncs, closes and renames over the target; ErrnoError "Unable to write " + path.
    void Commit();

    const std::string& Path() const { return path_; }

    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

private:
    [[noreturn]] void Fail(int error_number);   // drops the temporary file and throws

    std::string path_;
    std::string temp_path_;
    int fd_;
};

// Removes the temporaries that AtomicFile writers left in a directory when
// they were killed before renaming; nothing else. Only for a time when no
// writer runs (a program's start). Answers how many were removed.
size_t RemoveStaleTemporaries(const std::string& directory);

// The whole content in one replacement.
void WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0644);

#endif
