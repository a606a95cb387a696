#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace velk::files {
namespace {

std::unexpected<Failure> failure(Step step, int error) {
    return std::unexpected(Failure{step, errno_text(error)});
}

// A file system that has nothing to sync for this kind of file says EINVAL; that is no failure.
int sync_fd(int fd) {
    if (::fsync(fd) == 0 || errno == EINVAL) return 0;
    return errno;
}

std::optional<mode_t> permission_bits(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mode & 0777;
}

// 0 or the errno value of the first step that failed.
int write_synced(const std::filesystem::path& path, std::string_view data, mode_t new_file_mode,
                 std::optional<mode_t> exact_mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_file_mode);
    if (fd < 0) return errno;
    int error = 0;
    // Set before the data, so that the file is never readable to more than it will be.
    if (exact_mode && ::fchmod(fd, *exact_mode) != 0) error = errno;
    std::size_t written = 0;
    while (error == 0 && written < data.size()) {
        const auto put = ::write(fd, data.data() + written, data.size() - written);
        if (put < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        written += static_cast<std::size_t>(put);
    }
    if (error == 0) error = sync_fd(fd);
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

int sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = sync_fd(fd);
    ::close(fd);
    return error;
}

}  // namespace

std::string errno_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::expected<void, Failure> replace_file(const Replacement& replacement, std::string_view data) {
    const auto exact_mode = replacement.keep_target_mode ? permission_bits(replacement.target) : std::nullopt;
    if (const int error = write_synced(replacement.staging, data, replacement.new_file_mode, exact_mode)) {
        ::unlink(replacement.staging.c_str());
        return failure(Step::Write, error);
    }
    if (::rename(replacement.staging.c_str(), replacement.target.c_str()) != 0) {
        const int error = errno;
        ::unlink(replacement.staging.c_str());
        return failure(Step::Commit, error);
    }
    if (const int error = sync_folder(replacement.target.parent_path())) return failure(Step::Commit, error);
    return {};
}

}  // namespace velk::files
