// A cupsd of the test's own, on a local socket in a temporary folder, with
// queues that keep each job's document in the spool. CUPS_SERVER points the
// process at it while it lives; the machine's own CUPS is never touched.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

namespace brevol_testing {

struct CupsJob {
  int id = 0;
  int state = 0;  // IPP_JSTATE_*
  int copies = 0;
  std::string color_mode;
  std::filesystem::path document;  // as the queue received it
};

class PrivateCups {
 public:
  // `queue_options` are given to every queue, as lpadmin's -o.
  explicit PrivateCups(const std::vector<std::string>& queues, const std::string& queue_options = "")
      : socket_(dir_ / "cups.sock") {
    namespace fs = std::filesystem;
    // Filters and the spool run as the print service's own user.
    fs::permissions(dir_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"spool", "tmp", "cache", "state", "log", "ppd"}) fs::create_directories(dir_ / sub);
    std::ofstream(dir_ / "cupsd.conf") << "Listen " << socket_.string() << "\nLogLevel warn\n"
                                       << "PreserveJobFiles Yes\n<Location />\n  Order allow,deny\n  Allow all\n"
                                       << "</Location>\n";
    const std::string root = dir_.root().string();
    std::ofstream(dir_ / "cups-files.conf")
        << "ServerRoot " << root << "\nRequestRoot " << root << "/spool\nTempDir " << root << "/tmp\nCacheDir "
        << root << "/cache\nStateDir " << root << "/state\nAccessLog " << root << "/log/access_log\nErrorLog "
        << root << "/log/error_log\nPageLog " << root << "/log/page_log\nFileDevice Yes\n"
        << "ServerBin /usr/lib/cups\nDataDir /usr/share/cups\nSandboxing relaxed\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its cupsd along
      ::execlp("cupsd", "cupsd", "-f", "-c", (dir_ / "cupsd.conf").c_str(), "-s", (dir_ / "cups-files.conf").c_str(),
               nullptr);
      ::_exit(127);
    }
    env_.set("CUPS_SERVER", socket_.string());
    cupsSetServer(socket_.c_str());  // libcups keeps the server it first read, per thread
    env_.set("HOME", (dir_ / "tmp").string());  // no per-user printer options
    if (!wait_until_serving()) {
      ADD_FAILURE() << "cupsd did not come up";
      return;
    }
    for (const std::string& queue : queues) {
      std::string command = "lpadmin -p " + queue + " -E -v file:///dev/null -m raw 2>/dev/null";
      if (!queue_options.empty()) command += " && lpadmin -p " + queue + " -o " + queue_options;
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
  }

  ~PrivateCups() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The jobs of a queue that ended, waiting up to `limit` for `count` of them.
  std::vector<CupsJob> completed_jobs(const std::string& queue, std::size_t count,
                                      std::chrono::seconds limit = std::chrono::seconds(120)) const {
    std::vector<CupsJob> jobs;
    brevol_testing::wait_until(
        [&] {
          jobs = jobs_of(queue);
          return jobs.size() >= count;
        },
        limit, std::chrono::milliseconds(100));
    return jobs;
  }

  std::vector<CupsJob> jobs_of(const std::string& queue) const {
    std::vector<CupsJob> out;
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_COMPLETED);
    for (int i = 0; i < count; ++i) out.push_back(attributes_of(jobs[i].id));
    cupsFreeJobs(count, jobs);
    return out;
  }

 private:
  bool wait_until_serving() const {
    return brevol_testing::wait_until(
        [&] {
          http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 100, nullptr);
          if (http != nullptr) httpClose(http);
          return http != nullptr;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(50));
  }

  CupsJob attributes_of(int id) const {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    CupsJob job{.id = id};
    if (response == nullptr) return job;
    if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) job.state = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(response, "copies", IPP_TAG_INTEGER)) job.copies = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(response, "print-color-mode", IPP_TAG_ZERO))
      job.color_mode = ippGetString(a, 0, nullptr);
    ippDelete(response);
    char name[32];
    std::snprintf(name, sizeof name, "d%05d-001", id);
    job.document = dir_ / "spool" / name;
    return job;
  }

  TempDir dir_;
  std::filesystem::path socket_;
  ScopedEnv env_;
  pid_t pid_ = -1;
};

inline std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// The text a PDF document shows, as poppler reads it.
inline std::string document_text(const std::filesystem::path& document) {
  return command_output("pdftotext -q '" + document.string() + "' - 2>/dev/null");
}

// poppler's "Page size:" line of a PDF document, in points.
inline std::string page_size(const std::filesystem::path& document) {
  const std::string info = command_output("pdfinfo '" + document.string() + "' 2>/dev/null");
  const auto at = info.find("Page size:");
  return at == std::string::npos ? "" : info.substr(at, info.find('\n', at) - at);
}

}  // namespace brevol_testing
