#include "ingest/pdf_isolation.hpp"

#include "ingest/errors.hpp"
#include "ingest/raw_extract.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

namespace tolvane {

namespace {
std::mutex helper_mutex;
std::string helper_path;
}  // namespace

void set_pdf_helper(const std::string& path) {
  std::lock_guard g(helper_mutex);
  helper_path = path;
}

const std::string& pdf_helper() {
  std::lock_guard g(helper_mutex);
  return helper_path;
}

json::value extract_pdf_isolated(const std::string& path, const std::optional<std::string>& page_range,
                                 const PdfLimits& limits) {
  std::string helper = pdf_helper();
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw UnreadableFile("cannot start the PDF reader: " + std::string(std::strerror(errno)));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw UnreadableFile("cannot start the PDF reader: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::string cpu = std::to_string(limits.cpu_seconds), mem = std::to_string(limits.memory_bytes);
  std::vector<std::string> args = {helper, cpu, mem, path};
  if (page_range) args.push_back(*page_range);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw UnreadableFile("cannot start the PDF reader: " + std::string(std::strerror(rc)));
  }
  std::string out, err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.wall_seconds);
  bool timed_out = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) throw UnreadableFile("PDF reading took longer than " + std::to_string(limits.wall_seconds) + " s");
  if (WIFSIGNALED(status))
    throw UnreadableFile("PDF reader stopped by signal " + std::to_string(WTERMSIG(status)) +
                         " (time or memory limit, or a damaged file)");
  if (WEXITSTATUS(status) != 0) {
    auto nl = err.find('\n');
    std::string kind = err.substr(0, nl);
    std::string msg = nl == std::string::npos ? std::string("PDF reader failed") : err.substr(nl + 1);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    if (kind == "page_range") throw InvalidPageRange(msg);
    throw UnreadableFile(msg.empty() ? "PDF reader failed" : msg);
  }
  try {
    return parse_json(out);
  } catch (const std::exception& e) {
    throw UnreadableFile(std::string("PDF reader answered garbage: ") + e.what());
  }
}

int pdf_helper_main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "unreadable\nusage: tolvane-pdf <cpu-seconds> <memory-bytes> <file> [page-range]\n");
    return 2;
  }
  rlimit cpu{};
  cpu.rlim_cur = cpu.rlim_max = static_cast<rlim_t>(std::strtoull(argv[1], nullptr, 10));
  setrlimit(RLIMIT_CPU, &cpu);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space up front, so the
  // memory cap only applies to ordinary builds.
  rlimit mem{};
  mem.rlim_cur = mem.rlim_max = static_cast<rlim_t>(std::strtoull(argv[2], nullptr, 10));
  setrlimit(RLIMIT_AS, &mem);
#endif
  std::optional<std::string> range;
  if (argc > 4) range = argv[4];
  try {
    json::value raw = _extract_pdf(argv[3], range);
    std::string text = dump_answer(raw);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const InvalidPageRange& e) {
    std::fprintf(stderr, "page_range\n%s\n", e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "unreadable\nPDF needs more memory than allowed\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unreadable\n%s\n", e.what());
  }
  return 1;
}

}  // namespace tolvane
