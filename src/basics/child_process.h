// Runs another program to completion, with a time limit: for work the
// helper hands to a tool of another package (speaker adaptation's
// statistics). The child gets no standard input and no inherited file
// descriptors; its output goes to a file.
#ifndef VESKAR_BASICS_CHILD_PROCESS_H_
#define VESKAR_BASICS_CHILD_PROCESS_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "basics/described_error.h"

namespace veskar {

class ChildProcessError : public DescribedError {
 public:
  using DescribedError::DescribedError;
};

struct ChildRun {
  // argv[0] is the program's path.
  std::vector<std::string> argv;
  std::filesystem::path workingDirectory;
  // Standard output and standard error, replaced.
  std::filesystem::path outputFile;
  std::chrono::milliseconds timeLimit{60000};
};

// Runs the program and returns its exit status. Throws ChildProcessError
// when it cannot be started, is killed by a signal, outlives its time limit
// or `cancelled` becomes true (it is then killed and reaped first). Runs
// with no signal blocked and default signal handling whatever the calling
// thread's mask.
int runChild(const ChildRun& run, const std::atomic<bool>& cancelled);

}  // namespace veskar

#endif  // VESKAR_BASICS_CHILD_PROCESS_H_
