// veskar-transcribe's command line.
#ifndef VESKAR_TOOLS_COMMAND_LINE_H_
#define VESKAR_TOOLS_COMMAND_LINE_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veskar::tools {

// Files go to the helper as fast as it takes them: the send gate holds the
// audio back whenever decoding falls behind, so no pacing is needed to keep
// the helper's queue from dropping chunks. --speed caps the rate (a multiple
// of real time); 0 stands for no cap.
inline constexpr double kUnpaced = 0.0;

// Live capture sends smaller chunks than files: the words show sooner.
inline constexpr int kDefaultLiveChunkMs = 50;

struct Options {
  std::string file;
  // Live capture instead of a file.
  bool live = false;
  bool listDevices = false;
  std::string mic;      // empty: the default input
  std::string meeting;  // empty: the default output's monitor
  std::vector<int> liveSources{0, 1};
  std::optional<double> seconds;  // stop after this much audio
  bool echoCancellation = true;   // asked of the helper when both sources are live
  // Transcript files, the format by extension.
  std::vector<std::string> outputs;
  // An existing transcript (a non-empty file) named by -o may be replaced.
  bool overwrite = false;
  std::string helper;  // empty: the default one
  std::string locale = "en_US";
  std::string vocabulary;  // a vocabulary file for the helper; empty: none
  double speed = kUnpaced;  // a multiple of real time; 1 with --realtime
  bool stereoSources = false;
  int source = 0;  // where a mono mix goes
  double windowSeconds = 5.0;
  int chunkMs = 100;  // kDefaultLiveChunkMs with --live
  bool progress = true;
  bool stats = false;  // the summary's figures: speed, CPU, lag, queue
  bool help = false;
  bool version = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `args` without the program name. Throws UsageError.
Options parseCommandLine(const std::vector<std::string>& args);

std::string usageText(const std::string& program);

}  // namespace veskar::tools

#endif  // VESKAR_TOOLS_COMMAND_LINE_H_
