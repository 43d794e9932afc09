/*
 * Starts the helper program as a child whose standard input, output and error are non-blocking
 * pipes, and lets the parent feed, read, signal and reap it. The constructor spawns the child.
 * queueInput and flushInput push bytes without ever blocking. readOutputLines and readErrorLines
 * turn whatever has arrived into whole lines, keeping an unfinished tail per stream. wait and poll
 * record the exit once, and kill, later waits and the destructor reuse that record. sampleActivity
 * reads a process's per-thread kernel statistics, and defaultHelperPath picks the first executable
 * from a fixed list of places.
 */
#include "helper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "veskar_config.h"

// Passed to posix_spawnp so that the helper inherits this process's environment.
extern char** environ;

namespace veskar::tools {

// An exited process reports its exit status. Any other process reports its signal number, followed
// by strsignal's name when strsignal returns one.
std::string ExitInfo::describe() const {
  if (exited) return "exit status " + std::to_string(status);
  const char* name = strsignal(signal);
  return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

// Walks each thread folder under /proc/<pid>/task and sums user and system ticks.
// allThreadsSleeping is cleared as soon as one thread is not in state S, or one lists a child
// process. A thread whose stat cannot be read or parsed is skipped rather than failing the whole
// sample.
std::optional<ActivitySample> sampleActivity(pid_t pid) {
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (dir == nullptr) return std::nullopt;
  ActivitySample sample;
  sample.allThreadsSleeping = true;
  int threads = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(taskDir + "/" + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread just ended
    // The command name is in parentheses and may hold anything; the fields
    // after its closing one are: state (3), ..., utime (14), stime (15).
    const std::size_t close = line.rfind(')');
    // Searching from the end finds the real closing parenthesis even when the command name itself
    // contains one.
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    fields >> state;
    std::string skip;
    // The ten fields from 4 to 13 lie between state and utime; each one is read as a word and
    // dropped.
    for (int field = 4; field <= 13; ++field) fields >> skip;
    uint64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    // A short or malformed line leaves the stream failed, so this thread is neither counted nor
    // summed.
    if (!fields) continue;
    ++threads;
    sample.cpuTicks += utime + stime;
    // S: interruptible sleep, the state of a thread blocked on a pipe or a
    // condition variable. Anything else (running, in disk wait, stopped,
    // ...) may still have work in hand.
    if (state != "S") sample.allThreadsSleeping = false;
    // A thread waiting for a program it started (the helper's speaker
    // adaptation runs Sphinxtrain's tools) sleeps while the work goes on.
    std::ifstream children(taskDir + "/" + entry->d_name + "/children");
    std::string child;
    if (children >> child) sample.allThreadsSleeping = false;
  }
  ::closedir(dir);
  // With no thread parsed, the result is nullopt rather than a sample whose allThreadsSleeping is
  // still true from its initial value.
  if (threads == 0) return std::nullopt;
  return sample;
}

// Resolves selfPath through symlinks so that the candidates are relative to the real binary; if
// that fails, the given path is used as it is. The first candidate that access() reports as
// executable wins, lexically normalised. With none, the bare name is returned, and posix_spawnp
// then searches PATH for it.
std::string defaultHelperPath(const std::string& selfPath) {
  namespace fs = std::filesystem;
  const char* name = "veskar-speech-helper";
  std::error_code error;
  fs::path self = fs::canonical(selfPath, error);
  if (error) self = fs::path(selfPath);
  const fs::path candidates[] = {self.parent_path() / name, self.parent_path().parent_path() / name,
                                 self.parent_path() / config::kHelperFromToolFolder, config::kInstalledHelper};
  for (const fs::path& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal().string();
  }
  return name;
}

namespace {

// Adds O_NONBLOCK to the existing status flags; if reading the flags fails, the descriptor is left
// unchanged.
void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Resetting to -1 makes fd >= 0 mean "still open" everywhere, and makes a second close harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Each pipe is close-on-exec, so the child keeps only the three ends that are dup2'd onto its
// standard descriptors. Each failure closes every pipe end made so far before throwing.
HelperProcess::HelperProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw HelperProcessError("no helper program given");
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw HelperProcessError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw HelperProcessError(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw HelperProcessError(std::string("pipe: ") + std::strerror(errno));
  }

  // These actions run in the child. The read end of `in` becomes stdin, and the write ends of
  // `out` and `err` become stdout and stderr. dup2 clears close-on-exec on the copies, so they
  // survive the exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group; signals as the child expects them by default
  // (this tool ignores SIGPIPE, which the child must not inherit).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // Reset as well because an ignored disposition survives exec, while a handled one reverts on its
  // own.
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // An empty mask unblocks every signal in the child, whatever this thread had blocked.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The default set, mask and group above take effect only because their flags are set here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // posix_spawnp takes non-const char*, so the arguments are copied into strings it may point
  // into. The list ends with the null pointer that argv requires.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const int spawned = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns its error number rather than setting errno, hence strerror(spawned).
  if (spawned != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    pid_ = -1;
    throw HelperProcessError("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Every parent end is non-blocking, so a single loop can service all three without stalling on
  // any of them.
  for (int fd : {in_, out_, err_}) setNonBlocking(fd);
}

// Closing the pipes first lets a helper that is blocked on its input see end of file. If no exit
// has been recorded, the helper is sent SIGKILL and reaped, so it does not remain as a zombie.
HelperProcess::~HelperProcess() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

// Writes until the queue is empty or the pipe is full; a partial write erases only the bytes
// accepted. For example, with 100 KB queued, 64 KB accepted and then EAGAIN, 36 KB stay queued and
// the result is true. A zero write or any other error, such as EPIPE, drops the queue and closes
// the input.
bool HelperProcess::flushInput() {
  while (!pending_.empty() && in_ >= 0) {
    const ssize_t written = ::write(in_, pending_.data(), pending_.size());
    if (written > 0) {
      pending_.erase(0, static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    pending_.clear();
    closeFd(in_);
    return false;
  }
  // After the loop, the result is true while the input is open, or when it was closed earlier with
  // nothing left queued.
  return in_ >= 0 || pending_.empty();
}

// Drops whatever is not yet written, then closes, so the helper sees end of input.
void HelperProcess::closeInput() {
  pending_.clear();
  closeFd(in_);
}

// Drains fd until it would block, then cuts out each complete line; the unfinished tail stays in
// `partial` for the next call. For example, a partial of "ab" and a read of "c\nde" yield ["abc"]
// and leave "de". At end of file, the tail comes out as a last line. Once fd is -1, only buffered
// lines come out, and `ended` stays false.
std::vector<std::string> HelperProcess::readLines(int& fd, std::string& partial, bool& ended) {
  std::vector<std::string> lines;
  ended = false;
  char buffer[65536];
  while (fd >= 0) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      partial.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closeFd(fd);  // end of file, or an error that ends the stream all the same
    ended = true;
  }
  std::size_t start = 0;
  for (std::size_t newline; (newline = partial.find('\n', start)) != std::string::npos; start = newline + 1) {
    lines.push_back(partial.substr(start, newline - start));
  }
  // Removes only the consumed lines; a tail with no line feed is kept.
  partial.erase(0, start);
  if (ended && !partial.empty()) {
    lines.push_back(partial);  // a last line without its line feed
    partial.clear();
  }
  return lines;
}

std::vector<std::string> HelperProcess::readOutputLines(bool& ended) { return readLines(out_, outPartial_, ended); }
std::vector<std::string> HelperProcess::readErrorLines(bool& ended) { return readLines(err_, errPartial_, ended); }

// No signal is sent once an exit is recorded: the reaped pid may by then belong to another
// process.
void HelperProcess::kill(int signal) {
  if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

namespace {

// A status that is neither exited nor signalled leaves exited false and signal 0.
ExitInfo exitInfo(int status, const rusage& usage) {
  ExitInfo info;
  info.usage = usage;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  return info;
}

}  // namespace

// Retries wait4 when a signal interrupts it. Any other failure throws with errno's text. The
// result is cached in exit_, so later calls never wait on the reaped pid again.
ExitInfo HelperProcess::wait() {
  if (exit_) return *exit_;
  int status = 0;
  rusage usage{};
  pid_t got;
  do {
    got = ::wait4(pid_, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) throw HelperProcessError(std::string("wait: ") + std::strerror(errno));
  exit_ = exitInfo(status, usage);
  return *exit_;
}

// With WNOHANG, wait4 returns 0 while the helper still runs. Only a return equal to pid_ records
// the exit; anything else leaves exit_ empty.
std::optional<ExitInfo> HelperProcess::poll() {
  if (exit_) return exit_;
  int status = 0;
  rusage usage{};
  const pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
  if (got == pid_) exit_ = exitInfo(status, usage);
  return exit_;
}

}  // namespace veskar::tools
