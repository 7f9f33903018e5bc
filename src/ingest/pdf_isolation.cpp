/*
 * Runs PDF extraction in helper processes that have CPU and address-space limits and share one
 * wall-clock deadline. Their exit status and stderr are turned back into the exceptions the
 * in-process reader throws. The parent spawns one child per slice with stdout and stderr pipes and
 * drains all the pipes together with poll until they close or the deadline passes. It kills every
 * child on timeout, reaps each one, then joins their JSON records in slice order. pdf_helper_main
 * is the child's side, and its "<kind>\n<message>" stderr is what throw_failure reads. The helper
 * path is one process-wide setting behind a mutex.
 */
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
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

namespace {

// One spawned helper: its pid, the read ends of its stdout and stderr pipes (-1 once closed), the
// bytes read from each, and the status filled in by waitpid.
struct Child {
  pid_t pid = 0;
  int out = -1, err = -1;
  std::string out_text, err_text;
  int status = 0;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes a second call on the same field do nothing, which collect and both
  // cleanup loops rely on.
  fd = -1;
}

Child spawn_child(const std::string& helper, std::vector<std::string> args) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of any other program exec'd meanwhile; dup2 onto fds 1 and
  // 2 clears the flag in the child.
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
  std::vector<char*> argv;
  // The pointers refer into `args`, which outlives posix_spawn; args[0] is the helper path itself.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, helper.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's write ends are closed whatever the outcome; only then does read() report end of
  // file once the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn returns its error number rather than setting errno.
    throw UnreadableFile("cannot start the PDF reader: " + std::string(std::strerror(rc)));
  }
  c.out = out_pipe[0];
  c.err = err_pipe[0];
  return c;
}

// Collects every child's output until all have closed it or the deadline
// passes; false on the deadline.
bool collect(std::vector<Child>& children, std::chrono::steady_clock::time_point deadline) {
  char buf[65536];
  for (;;) {
    // The poll set is rebuilt on each pass from the pipes still open, so it is empty exactly when
    // every child has closed both outputs.
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, bool>> owners;  // (child, is stdout)
    for (auto& c : children) {
      if (c.out >= 0) fds.push_back({c.out, POLLIN, 0}), owners.push_back({&c, true});
      if (c.err >= 0) fds.push_back({c.err, POLLIN, 0}), owners.push_back({&c, false});
    }
    if (fds.empty()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    // Waits at most one second per pass, less when the deadline is nearer.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
    // A poll error other than EINTR ends collecting as finished, not as a timeout.
    if (n < 0 && errno != EINTR) return true;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP or POLLERR also leads to a read, which returns 0 or fails and so closes that pipe.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto [c, is_out] = owners[i];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) (is_out ? c->out_text : c->err_text).append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) close_fd(is_out ? c->out : c->err);
    }
  }
}

// The child's failure as the in-process reader would have thrown it.
[[noreturn]] void throw_failure(const Child& c) {
  // A child stopped by a signal, such as SIGXCPU from RLIMIT_CPU, wrote no kind line to read.
  if (WIFSIGNALED(c.status))
    throw UnreadableFile("PDF reader stopped by signal " + std::to_string(WTERMSIG(c.status)) +
                         " (time or memory limit, or a damaged file)");
  const std::string& err = c.err_text;
  // An stderr of "page_range\n<message>\n" gives the kind "page_range" and the message without the
  // trailing line feed. An empty stderr gives an empty kind and "PDF reader failed".
  auto nl = err.find('\n');
  std::string kind = err.substr(0, nl);
  std::string msg = nl == std::string::npos ? std::string("PDF reader failed") : err.substr(nl + 1);
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  if (kind == "page_range") throw InvalidPageRange(msg);
  throw UnreadableFile(msg.empty() ? "PDF reader failed" : msg);
}

json::value parse_child(const Child& c) {
  try {
    return parse_json(c.out_text);
  } catch (const std::exception& e) {
    // Decoding failures surface as UnreadableFile, so callers meet only the reader's exception
    // types.
    throw UnreadableFile(std::string("PDF reader answered garbage: ") + e.what());
  }
}

}  // namespace

unsigned pdf_slices_for_this_machine() {
  // A second core helps only when it is idle: under load two children
  // share the cores one would have had. The kernel's count of threads
  // running right now tells (the load averages lag by a minute); it counts
  // this thread and often the event loop that has just handed it the work.
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown, which also gives one slice.
  if (cores < 2) return 1;
  unsigned running = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    // The line reads "avg avg avg running/total ...", and the format skips the three averages.
    // With 8 cores, 3 running gives two slices and 9 gives one. An unreadable file leaves 0, which
    // gives two.
    if (std::fscanf(f, "%*s %*s %*s %u/", &running) != 1) running = 0;
    std::fclose(f);
  }
  return running <= cores ? 2 : 1;
}

json::value extract_pdf_isolated(const std::string& path, const std::optional<std::string>& page_range,
                                 const PdfLimits& limits) {
  std::string helper = pdf_helper();
  const unsigned slices = std::max(1u, limits.slices);
  std::string cpu = std::to_string(limits.cpu_seconds), mem = std::to_string(limits.memory_bytes);
  std::vector<Child> children;
  try {
    for (unsigned i = 0; i < slices; ++i) {
      std::vector<std::string> args = {helper, cpu, mem, path};
      // The argument counts match the helper's checks. A single child gets four arguments, or five
      // with a range (argc > 4). Several children always get seven, so argc > 6 holds.
      if (slices == 1) {
        if (page_range) args.push_back(*page_range);
      } else {
        args.push_back(page_range.value_or(""));  // empty selects every page, as absent does
        args.push_back(std::to_string(i));
        args.push_back(std::to_string(slices));
      }
      children.push_back(spawn_child(helper, std::move(args)));
    }
  } catch (...) {
    for (auto& c : children) {
      ::kill(c.pid, SIGKILL);
      close_fd(c.out);
      close_fd(c.err);
      while (::waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {
      }
    }
    throw;
  }
  // One deadline covers all the children together.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.wall_seconds);
  const bool timed_out = !collect(children, deadline);
  for (auto& c : children) {
    // Closing the pipes before waiting makes a child that is still writing fail its write instead
    // of blocking; on timeout each child is also killed.
    close_fd(c.out);
    close_fd(c.err);
    if (timed_out) ::kill(c.pid, SIGKILL);
    while (::waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) throw UnreadableFile("PDF reading took longer than " + std::to_string(limits.wall_seconds) + " s");
  // The earliest pages' failure is the one a single reader would have met.
  for (const auto& c : children)
    if (WIFSIGNALED(c.status) || WEXITSTATUS(c.status) != 0) throw_failure(c);
  // With one slice, the child's record is returned as printed, without checking its shape.
  if (slices == 1) return parse_child(children[0]);
  json::array tables, text_pages;
  for (const auto& c : children) {
    json::value part = parse_child(c);
    const json::object* o = part.if_object();
    const json::value* t = o ? find_key(*o, "tables") : nullptr;
    const json::value* p = o ? find_key(*o, "text_pages") : nullptr;
    // One malformed record fails the whole read instead of dropping that slice's pages.
    if (!t || !t->is_array() || !p || !p->is_array()) throw UnreadableFile("PDF reader answered garbage: no page record");
    for (auto& v : t->get_array()) tables.push_back(v);
    for (auto& v : p->get_array()) text_pages.push_back(v);
  }
  json::object o;
  o["file_type"] = "pdf";
  o["tables"] = std::move(tables);
  o["text_pages"] = std::move(text_pages);
  return o;
}

// Exit status is 2 for bad arguments and 1 for a failed read. It is 0 only when the whole record
// was written and flushed.
int pdf_helper_main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "unreadable\nusage: tolvane-pdf <cpu-seconds> <memory-bytes> <file> [page-range]\n");
    return 2;
  }
  rlimit cpu{};
  // Soft and hard limits are equal, so the child cannot raise them again.
  cpu.rlim_cur = cpu.rlim_max = static_cast<rlim_t>(std::strtoull(argv[1], nullptr, 10));
  setrlimit(RLIMIT_CPU, &cpu);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space up front, so the
  // memory cap only applies to ordinary builds.
  rlimit mem{};
  mem.rlim_cur = mem.rlim_max = static_cast<rlim_t>(std::strtoull(argv[2], nullptr, 10));
  // Past the cap, allocations fail and arrive below as std::bad_alloc.
  setrlimit(RLIMIT_AS, &mem);
#endif
  std::optional<std::string> range;
  if (argc > 4) range = argv[4];
  std::size_t slice = 0, slices = 1;
  if (argc > 6) {
    // For example, slice 1 of 2 over 10 selected pages makes _extract_pdf_slice read pages[5] to
    // pages[9].
    slice = std::strtoull(argv[5], nullptr, 10);
    slices = std::strtoull(argv[6], nullptr, 10);
    if (slices == 0 || slice >= slices) {
      std::fprintf(stderr, "unreadable\nbad page slice\n");
      return 2;
    }
  }
  try {
    json::value raw = _extract_pdf_slice(argv[3], range, slice, slices);
    std::string text = dump_answer(raw);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A failed flush exits with status 1 and leaves stderr empty, which the parent reports as "PDF
    // reader failed".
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
