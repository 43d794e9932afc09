/*
 * Runs a program in a child process with empty input and its output and errors in one file, and
 * returns its exit code. The child is polled, so a time limit or the cancellation flag can kill
 * it; failures to start or wait, a signal ending it, a timeout and a cancellation are all thrown
 * as ChildProcessError.
 */
#include "basics/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace veskar {
namespace {

// posix_spawn's objects, destroyed on every path.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// Returns the raw wait status, or -1 while the child is still running and `wait` is false;
// interrupted waits are retried.
int reap(pid_t pid, bool wait) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) throw ChildProcessError(std::string("waiting for a child process failed: ") + std::strerror(errno));
  return done == 0 ? -1 : status;
}

}  // namespace

int runChild(const ChildRun& run, const std::atomic<bool>& cancelled) {
  if (run.argv.empty()) throw ChildProcessError("no program to run");
  const std::string& name = run.argv.front();
  SpawnSettings settings;
  posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in order in the child. The output file is opened before the directory change,
  // so a relative outputFile resolves against this process's directory, and stderr is duplicated
  // from it afterwards.
  posix_spawn_file_actions_addopen(&settings.actions, STDOUT_FILENO, run.outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&settings.actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&settings.actions, run.workingDirectory.c_str());
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The child starts with no signal blocked and every signal at its default action, whatever this
  // process has set.
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  posix_spawnattr_setsigdefault(&settings.attributes, &all);
  posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(run.argv.size() + 1);
  for (const std::string& argument : run.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as the path as given, with no search of PATH, and the child gets this
  // process's environment.
  const int failed = ::posix_spawn(&pid, argv[0], &settings.actions, &settings.attributes, argv.data(), environ);
  if (failed != 0) throw ChildProcessError(name + " could not be started: " + std::strerror(failed));

  const auto deadline = std::chrono::steady_clock::now() + run.timeLimit;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    const int status = reap(pid, false);
    if (status >= 0) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      throw ChildProcessError(name + " ended with signal " + std::to_string(WTERMSIG(status)));
    }
    const bool late = std::chrono::steady_clock::now() >= deadline;
    // After the kill, a blocking wait reaps the child before the error is thrown.
    if (late || cancelled.load()) {
      ::kill(pid, SIGKILL);
      (void)reap(pid, true);
      throw ChildProcessError(name + (late ? " did not finish within its time limit" : " was cancelled"));
    }
    std::this_thread::sleep_for(pause);
    // Polls after 1, 2, 4, 8 and 16 ms, then every 20 ms, so the deadline and the cancellation
    // flag are checked at least that often.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace veskar
