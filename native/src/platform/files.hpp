#pragma once

// Replacing a file so that a crash or a power cut leaves either the old file or the whole new
// one: the new content goes to a staging file, which is synced to the disk before it is renamed
// over the old file, and the folder is synced after the rename so that the rename itself lasts.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::files {

// The system's text for an errno value.
std::string errno_text(int error);

// Where a replacement failed: writing or syncing the staging file, or the rename and the folder's
// sync after it.
enum class Step { Write, Commit };

struct Failure {
    Step step = Step::Write;
    std::string text{};  // the system's words
};

struct Replacement {
    std::filesystem::path staging{};  // on the target's file system, so that the rename is one step
    std::filesystem::path target{};
    mode_t new_file_mode = 0666;    // the umask applies, as for any new file
    bool keep_target_mode = false;  // an existing target's permission bits carry over as they are
};

// Writes `data` whole to the staging file (created, or truncated when one is left over), syncs it
// and renames it over the target, then syncs the target's folder. When the write, its sync or the
// rename fails, the staging file is removed. A failed sync of the folder leaves the target in
// place and is reported as a Commit failure.
std::expected<void, Failure> replace_file(const Replacement& replacement, std::string_view data);

}  // namespace velk::files
