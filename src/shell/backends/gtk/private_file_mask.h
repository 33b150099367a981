// WebKit's helper processes write pages' data (session tokens among it) with
// the file mode mask they were started with, and they start while the web
// context is set up and while a view is made and loads its first page. While
// one of these is alive the process's mask keeps every new file to the user;
// the mask it had is back when it goes. Main thread only.
#pragma once

#include <sys/stat.h>

namespace brevol::shell {

class PrivateFileMask {
 public:
  PrivateFileMask() : before_(::umask(077)) {}
  ~PrivateFileMask() { ::umask(before_); }
  PrivateFileMask(const PrivateFileMask&) = delete;
  PrivateFileMask& operator=(const PrivateFileMask&) = delete;

 private:
  mode_t before_;
};

}  // namespace brevol::shell
