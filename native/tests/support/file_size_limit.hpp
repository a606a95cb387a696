#pragma once

// A disk that fills up, without root and without a file system of its own: while a limit is in
// place, every write of this process that would take a file past `bytes` fails with EFBIG ("File
// too large"), after writing what fits, as a write to a full disk fails with ENOSPC. The signal
// that such a write raises is ignored meanwhile. Lifting the limit is the space being freed.

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace velk::testing {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::size_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        struct rlimit limit = before_;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        ::signal(SIGXFSZ, SIG_IGN);
        active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // false when the process may not lower its limit (then no write fails).
    bool active() const { return active_; }

    void lift() {
        if (!active_) return;
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::signal(SIGXFSZ, SIG_DFL);
        active_ = false;
    }

  private:
    struct rlimit before_ {};
    bool active_ = false;
};

}  // namespace velk::testing
