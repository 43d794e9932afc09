// A speaker's transform of the acoustic model, estimated from the source's
// own final utterances: global MLLR of the Gaussian means (one affine
// transform per feature stream), the statistics collected by Sphinxtrain's
// `bw` against the model with the decoder's words as transcripts, the
// transform solved by `mllr_solve`. Both run as child processes in a private
// temporary folder, removed after, each with a time limit.
//
// `bw` needs two files the model's package does not ship: the model
// definition as text and the mixture weights unquantised. They are made at
// build time (scripts/prepare-adaptation-model) and installed with the
// helper.
#ifndef VESKAR_ENGINES_POCKETSPHINX_MLLR_ESTIMATION_H_
#define VESKAR_ENGINES_POCKETSPHINX_MLLR_ESTIMATION_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/speaker_adaptation.h"

namespace veskar {

// What a decoder keeps of one final utterance for adaptation: its cepstra
// and the words of its best path, each with the pronunciation the decoder
// chose.
struct RecordedUtterance final : SpeakerAdaptation::Utterance {
  static constexpr int kCepstra = 13;
  // frames x kCepstra, less the decoder's cepstral mean at the time.
  std::vector<float> features;
  struct Word {
    std::string phones;  // "HH AH L OW"
  };
  std::vector<Word> words;
};

struct AdaptationModel {
  // The acoustic model's folder: means, variances, transition_matrices,
  // noisedict, feat.params.
  std::filesystem::path acousticModel;
  // The prepared mdef (text) and mixture_weights.
  std::filesystem::path prepared;
  // Where bw and mllr_solve are.
  std::filesystem::path tools;
  std::chrono::milliseconds timeLimit{60000};

  // The prepared files beside the running executable (a build folder), or
  // else where the package installs them.
  static std::filesystem::path defaultPreparedFolder();
  // Whether every file and program is there.
  bool isComplete() const;
};

// The transform's text (as mllr_solve writes it and ps_mllr_read reads it)
// from the utterances, or nullopt when they hold no words or the result is
// not usable (see isUsableTransform). Throws ChildProcessError or
// SpeechEngineError when a tool fails, outlives its limit or is cancelled.
std::optional<std::string> estimateMllr(const AdaptationModel& model, const SpeakerAdaptation::Utterances& utterances,
                                        const std::atomic<bool>& cancelled);

// A transform of one class whose every number is finite and whose
// matrices stay near enough to the identity (diagonal within 0.25..4) to be
// a speaker's, not an estimate gone astray.
bool isUsableTransform(std::string_view text);

}  // namespace veskar

#endif  // VESKAR_ENGINES_POCKETSPHINX_MLLR_ESTIMATION_H_
