/*
 * Estimates a speaker's MLLR transform in four steps. It writes the kept utterances' cepstra, a
 * dictionary, a control list and transcripts into a fresh temporary folder. It runs bw there to
 * gather statistics, runs mllr_solve to turn them into a transform, and accepts the result only
 * when isUsableTransform does. PrivateFolder owns that folder for the whole estimate, so every
 * written file and tool log goes when estimateMllr returns or throws. Both tools run with the
 * folder as their working directory, which is why the dictionary, control, transcripts and
 * features are named relatively. It also checks that a model's files and tools are present, and
 * finds the prepared files.
 */
#include "engines/pocketsphinx/mllr_estimation.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "basics/child_process.h"
#include "engine/speech_engine.h"
#include "engines/pocketsphinx/decoder_settings.h"
#include "veskar_config.h"

namespace veskar {
namespace {

namespace fs = std::filesystem;

// The settings of feat.params that say how bw turns cepstra into features,
// as the decoder does.
// The cepstra come normalised already (see RecordedUtterance).
constexpr const char* kFeatureSettings[] = {"-feat", "-svspec", "-agc", "-varnorm"};

// A folder of its own under the system's temporary folder, removed with
// everything in it when this goes.
class PrivateFolder {
 public:
  PrivateFolder() {
    // An empty TMPDIR counts as unset and falls back to /tmp. mkdtemp rewrites the XXXXXX in the
    // pattern in place and creates the folder with owner-only access.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veskar-adaptation-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw SpeechEngineError("no temporary folder for speaker adaptation: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    // Removal errors are swallowed because a destructor must not throw, so a folder that cannot be
    // removed stays behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The stream keeps its error state, so a false flush covers a failed open as well as a failed
  // write.
  if (!out.flush()) throw SpeechEngineError("speaker adaptation could not write " + path.string());
}

// A cepstra file as Sphinx reads it: the count of numbers, then the
// numbers, in this machine's byte order (the reader tells the order from
// the count).
void writeFeatures(const fs::path& path, const std::vector<float>& features) {
  // Example: 2 frames of 13 cepstra are 26 floats, giving a file of 4 + 104 = 108 bytes whose
  // count field is 26.
  std::string bytes(sizeof(int32_t) + features.size() * sizeof(float), '\0');
  const auto count = static_cast<int32_t>(features.size());
  std::memcpy(bytes.data(), &count, sizeof count);
  std::memcpy(bytes.data() + sizeof count, features.data(), features.size() * sizeof(float));
  writeFile(path, bytes);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string instead of an error. A missing transform
  // therefore fails isUsableTransform rather than throwing.
  text << in.rdbuf();
  return text.str();
}

// The "-name value" pairs of feat.params that bw takes.
std::vector<std::string> featureSettings(const fs::path& acousticModel) {
  // feat.params is in the same "-name value" form, so it is parsed the same way and throws when
  // malformed. Only the names in kFeatureSettings are kept; bw is given "-cmn none" separately
  // because the cepstra were mean-subtracted when recorded.
  const std::vector<std::string> all = parseDecoderSettings(readFile(acousticModel / "feat.params"));
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
    for (const char* name : kFeatureSettings) {
      if (all[i] == name) {
        chosen.push_back(all[i]);
        chosen.push_back(all[i + 1]);
      }
    }
  }
  return chosen;
}

void run(const AdaptationModel& model, const fs::path& folder, std::vector<std::string> argv,
         const std::atomic<bool>& cancelled) {
  // The program path is copied before argv is moved into ChildRun, because its file name is still
  // needed for the log name (for example "bw.log" in the folder) and for the error text.
  const std::string program = argv.front();
  const int status = runChild(ChildRun{std::move(argv), folder, folder / (fs::path(program).filename().string() + ".log"),
                                       model.timeLimit},
                              cancelled);
  if (status != 0) {
    throw SpeechEngineError(fs::path(program).filename().string() + " failed with status " + std::to_string(status));
  }
}

}  // namespace

fs::path AdaptationModel::defaultPreparedFolder() {
  constexpr const char* kFolder = "adaptation-model";
  std::error_code error;
  // When /proc/self/exe cannot be read, or no adaptation-model folder sits beside the executable,
  // the installed data folder is returned without checking that it exists.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    fs::path beside = executable.parent_path() / kFolder;
    if (fs::is_directory(beside, error)) return beside;
  }
  return fs::path(std::string(config::kInstalledDataDirectory)) / kFolder;
}

bool AdaptationModel::isComplete() const {
  std::error_code error;
  for (const fs::path& file : {acousticModel / "means", acousticModel / "variances",
                               acousticModel / "transition_matrices", acousticModel / "noisedict",
                               acousticModel / "feat.params", prepared / "mdef", prepared / "mixture_weights"}) {
    if (!fs::is_regular_file(file, error)) return false;
  }
  return ::access((tools / "bw").c_str(), X_OK) == 0 && ::access((tools / "mllr_solve").c_str(), X_OK) == 0;
}

std::optional<std::string> estimateMllr(const AdaptationModel& model, const SpeakerAdaptation::Utterances& utterances,
                                        const std::atomic<bool>& cancelled) {
  PrivateFolder folder;
  const fs::path& dir = folder.path();
  fs::create_directory(dir / "features");
  // Each distinct pronunciation is a word of its own, so that bw aligns the
  // one the decoder chose.
  std::map<std::string, std::string> tokens;
  std::string dictionary, control, transcripts;
  int used = 0;
  for (const auto& utterance : utterances) {
    const auto* recorded = dynamic_cast<const RecordedUtterance*>(utterance.get());
    // Skipped utterances take no id, so the ids of the kept ones stay consecutive: u0, u1, and so
    // on.
    if (recorded == nullptr || recorded->words.empty() || recorded->features.empty()) continue;
    std::string id = "u";
    id += std::to_string(used++);
    writeFeatures(dir / "features" / (id + ".mfc"), recorded->features);
    control += id + "\n";
    transcripts += "<s>";
    for (const RecordedUtterance::Word& word : recorded->words) {
      std::string token = "w";
      token += std::to_string(tokens.size());
      // A token's name comes from the map's size before insertion, so the first distinct
      // pronunciation is w0 and the next w1. A repeated pronunciation reuses its token and adds no
      // dictionary line. Example: "HH AH L OW", then "W ER L D", gives the line "<s> w0 w1 </s>
      // (u0)".
      auto [entry, added] = tokens.try_emplace(word.phones, std::move(token));
      if (added) dictionary += entry->second + " " + word.phones + "\n";
      transcripts += " " + entry->second;
    }
    transcripts += " </s> (" + id + ")\n";
  }
  // With nothing usable, no tools run; the empty folder is still created and then removed.
  if (used == 0) return std::nullopt;
  writeFile(dir / "dictionary", dictionary);
  writeFile(dir / "control", control);
  writeFile(dir / "transcripts", transcripts);

  std::vector<std::string> bw = {(model.tools / "bw").string(),
                                 "-hmmdir", model.acousticModel.string(),
                                 "-moddeffn", (model.prepared / "mdef").string(),
                                 "-mixwfn", (model.prepared / "mixture_weights").string(),
                                 "-ts2cbfn", ".ptm.",
                                 "-dictfn", "dictionary",
                                 "-fdictfn", (model.acousticModel / "noisedict").string(),
                                 "-ctlfn", "control",
                                 "-lsnfn", "transcripts",
                                 "-cepdir", "features",
                                 "-cepext", "mfc",
                                 "-accumdir", ".",
                                 "-timing", "no",
                                 "-cmn", "none"};
  const std::vector<std::string> settings = featureSettings(model.acousticModel);
  bw.insert(bw.end(), settings.begin(), settings.end());
  // bw must finish first, because mllr_solve reads the statistics bw accumulated into the folder
  // through its own "-accumdir .". A nonzero status from either throws, and the folder is removed.
  run(model, dir, std::move(bw), cancelled);
  run(model, dir,
      {(model.tools / "mllr_solve").string(), "-meanfn", (model.acousticModel / "means").string(), "-varfn",
       (model.acousticModel / "variances").string(), "-accumdir", ".", "-outmllrfn", "transform"},
      cancelled);
  // The transform is read while the folder still exists; it is deleted when `folder` goes out of
  // scope.
  std::string transform = readFile(dir / "transform");
  if (!isUsableTransform(transform)) return std::nullopt;
  return transform;
}

bool isUsableTransform(std::string_view text) {
  std::istringstream in{std::string(text)};
  int classes = 0, streams = 0;
  // Exactly one class and 1 to 8 streams are accepted. A read that fails, for example on empty
  // text, rejects.
  if (!(in >> classes >> streams) || classes != 1 || streams < 1 || streams > 8) return false;
  for (int stream = 0; stream < streams; ++stream) {
    int dimension = 0;
    if (!(in >> dimension) || dimension < 1 || dimension > 128) return false;
    // The matrix, then the bias, then the variance scale.
    for (int row = 0; row < dimension + 2; ++row) {
      for (int column = 0; column < dimension; ++column) {
        double value = 0;
        if (!(in >> value) || !std::isfinite(value)) return false;
        if (row == column && (value < 0.25 || value > 4.0)) return false;
      }
    }
  }
  std::string rest;
  // Any token left over rejects the text, so a transform with extra classes or trailing data is
  // not used.
  return !(in >> rest);
}

}  // namespace veskar
