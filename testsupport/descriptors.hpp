// Using up every file descriptor of the process, for tests of what a server does when accept or
// socket fails. Not on Windows.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "testsupport/sanitizers.hpp"

namespace kt::testing {

// While this lives, the process cannot open another descriptor.
class noDescriptorsLeft {
 public:
  noDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      closedir(d);
    }
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);  // the holes
  }
  noDescriptorsLeft(const noDescriptorsLeft&) = delete;
  noDescriptorsLeft& operator=(const noDescriptorsLeft&) = delete;
  ~noDescriptorsLeft() {
    for (int fd : fillers_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> fillers_;
};

}  // namespace kt::testing
