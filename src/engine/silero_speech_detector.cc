#include "engine/silero_speech_detector.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/speech_engine.h"
#include "veskar_config.h"

namespace veskar {
namespace {

// The network's input: the last kContext samples of the previous frame,
// then the frame, as floats in [-1, 1).
constexpr int kContext = 64;
constexpr int kInputWidth = kContext + static_cast<int>(SpeechDetector::kFrameSamples);
constexpr std::array<int, 3> kStateShape = {2, 1, 128};

void configureOpenCvOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each source's analysis thread runs its own network; OpenCV's own
    // worker threads would only contend with the other source's.
    cv::setNumThreads(1);
    // OpenCV logs to stderr, which is the host's only for a failed start.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  });
}

}  // namespace

std::filesystem::path SileroSpeechDetector::defaultModelFile() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::filesystem::path beside = executable.parent_path() / kModelFileName;
    if (std::filesystem::is_regular_file(beside, error)) return beside;
  }
  return std::filesystem::path(std::string(config::kInstalledDataDirectory)) / kModelFileName;
}

struct SileroSpeechDetector::Network {
  cv::dnn::Net net;
  cv::Mat input{1, kInputWidth, CV_32F, cv::Scalar(0)};
  cv::Mat state{static_cast<int>(kStateShape.size()), kStateShape.data(), CV_32F, cv::Scalar(0)};
  std::vector<cv::Mat> outputs;
  const std::vector<cv::String> outputNames{"output", "stateN"};

  float run() {
    net.setInput(input, "input");
    net.setInput(state, "state");
    net.forward(outputs, outputNames);
    if (outputs.size() != 2 || outputs[0].total() != 1 || outputs[1].total() != state.total()) {
      throw SpeechEngineError("The speech detector's network gave results of an unexpected shape");
    }
    outputs[1].copyTo(state);
    return outputs[0].at<float>(0);
  }
};

std::unique_ptr<SpeechDetector> SileroSpeechDetector::load(const std::filesystem::path& modelFile) {
  const std::string failure = "The speech detector's model " + modelFile.string();
  std::error_code error;
  if (!std::filesystem::is_regular_file(modelFile, error)) {
    throw SpeechEngineError(failure + " is missing (it is made by scripts/setup, or installed with the package)");
  }
  configureOpenCvOnce();
  auto network = std::make_unique<Network>();
  // OpenCV builds its registry of layer kinds on first use without making
  // that safe for two threads at once, and each source loads its detector
  // on a thread of its own: one load at a time (a few milliseconds each).
  static std::mutex loading;
  std::lock_guard lock(loading);
  try {
    network->net = cv::dnn::readNetFromONNX(modelFile.string());
    network->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    network->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // One frame of silence: a file that loads but is not the network fails
    // here, at start, and not in the middle of a session.
    const float probability = network->run();
    if (!(probability >= 0.0F && probability <= 1.0F)) {
      throw SpeechEngineError(failure + " is damaged: it gave " + std::to_string(probability) +
                              " for the probability of speech");
    }
  } catch (const cv::Exception& exception) {
    throw SpeechEngineError(failure + " is damaged or not the speech detector's network: " + exception.msg);
  }
  network->state.setTo(cv::Scalar(0));
  network->input.setTo(cv::Scalar(0));
  return std::unique_ptr<SpeechDetector>(new SileroSpeechDetector(std::move(network)));
}

SileroSpeechDetector::SileroSpeechDetector(std::unique_ptr<Network> network) : network_(std::move(network)) {}

SileroSpeechDetector::~SileroSpeechDetector() = default;

float SileroSpeechDetector::speechProbability(std::span<const int16_t, kFrameSamples> frame) {
  float* input = network_->input.ptr<float>(0);
  // The previous frame's last samples lead this one.
  std::copy(input + kInputWidth - kContext, input + kInputWidth, input);
  std::transform(frame.begin(), frame.end(), input + kContext,
                 [](int16_t sample) { return static_cast<float>(sample) / 32768.0F; });
  try {
    return network_->run();
  } catch (const cv::Exception& exception) {
    throw SpeechEngineError("The speech detector failed: " + exception.msg);
  }
}

}  // namespace veskar
