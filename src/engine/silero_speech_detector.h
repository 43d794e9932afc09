// The speech detector over Silero VAD (MIT licence), a small recurrent
// network for 16 kHz audio, run with OpenCV's DNN module from an ONNX file
// that scripts/speech-detector-model prepares at build time. The only file
// that includes OpenCV is its implementation.
#ifndef VESKAR_ENGINE_SILERO_SPEECH_DETECTOR_H_
#define VESKAR_ENGINE_SILERO_SPEECH_DETECTOR_H_

#include <filesystem>
#include <memory>

#include "engine/speech_detector.h"

namespace veskar {

class SileroSpeechDetector final : public SpeechDetector {
 public:
  // The model file's name, beside the helper in a build folder and in the
  // installed data folder.
  static constexpr const char* kModelFileName = "speech_detector.onnx";

  // Where the helper finds the model: beside its own executable (a build
  // folder), else in the installed data folder.
  static std::filesystem::path defaultModelFile();

  // Loads the network from `modelFile`. Throws SpeechEngineError, naming the
  // file, when it is missing, unreadable or not the expected network.
  static std::unique_ptr<SpeechDetector> load(const std::filesystem::path& modelFile);

  ~SileroSpeechDetector() override;
  float speechProbability(std::span<const int16_t, kFrameSamples> frame) override;

 private:
  struct Network;
  explicit SileroSpeechDetector(std::unique_ptr<Network> network);

  std::unique_ptr<Network> network_;
};

}  // namespace veskar

#endif  // VESKAR_ENGINE_SILERO_SPEECH_DETECTOR_H_
