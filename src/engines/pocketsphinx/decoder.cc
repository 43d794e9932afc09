#include "engines/pocketsphinx/decoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <type_traits>
#include <utility>

#include "engines/pocketsphinx/decoder_settings.h"
#include "engines/pocketsphinx/functions.h"
#include "engines/pocketsphinx/hypothesis_text.h"
#include "engines/pocketsphinx/model_files.h"

namespace veskar {
namespace {

// Decoder settings beyond the model files. -maxhmmpf 5000 (default 30000)
// caps the active HMMs per frame and -fwdflat no skips the second, flat
// lexicon pass, which otherwise runs when an utterance ends: about 0.1 of
// real time instead of 0.15, no loss of accuracy on read speech (3000 is
// cheaper still but loses words on short recordings, before the feature
// normalisation has adapted), and a few milliseconds of work at the end of
// an utterance instead of a few hundred. Narrower beams lose accuracy,
// except the word-exit ones: -wbeam 1e-25 (default 7e-29) and -maxwpf 10
// (default -1, unlimited) let fewer words end per frame, which shrinks the
// language-model lookups and the lattice the final hypothesis is searched
// in: 9 % fewer instructions on a round of the LibriVox clips (callgrind,
// 14.8 -> 13.4 G for 31 s, start-up included). Word errors
// (bench/decoder_settings, 100 ms chunks), held-out: the Allison prompts of
// asterisk-core-sounds-en, 254 sentences, 527 -> 523 of 1926 words (-0.21
// points, 95 % interval -0.74..+0.32); tuned on: the LibriVox clips six
// times over, 113 -> 116 of 426 (+0.70, 0.00..+2.14). -maxhmmpf 4000 on top
// made 529 of the held-out 1926 (+0.10 against today's, -0.47..+0.74).
// Instructions of the phone-loop lookahead's settings (callgrind, the same
// round of the clips; 13.90 G with these settings while OpenCV ran the
// speech detector's graph): -pl_window 0 (no lookahead) 17.82 G, 3
// 12.66 G, 10 14.77 G (default 5); -pl_beam and -pl_pbeam 1e-8 (default
// 1e-10) 13.90 G; -maxhmmpf 4000 13.48 G; -pl_weight 5 (default 3: the
// lookahead's penalty weighs more, so the tree search enters fewer phones)
// 11.35 G. -pl_weight 5 with -maxhmmpf 4000: about 11.8 G; on bench/e2e's
// long stream it made 123 of 426 words wrong against 120. Not adopted
// until the held-out prompts show it harms nothing.
// The voice activity settings stay at their defaults: -vad_postspeech 50
// ends an utterance half a second into the pause after speech; 40 and 30
// are quicker but cut sentences at their inner pauses, which costs more
// words than the latency is worth, and the non-final results show the words
// meanwhile.
constexpr std::array<const char*, 8> kDecoderSettings = {"-maxhmmpf", "5000", "-fwdflat", "no",
                                                         "-wbeam",    "1e-25", "-maxwpf",  "10"};

// The first utterance is decoded again once it has this much speech with
// words. Measured on the LibriVox clips as the first utterance of a stream
// (mean word error rate of the five clips, after 3 s of pink noise at
// -40 dBFS in brackets): the generic mean 29.3 % (54.1 %), decoded again
// 31.0 % (51.3 %), the engine's own tool 40.1 % (51.3 %); in a smaller
// experiment outside the helper, 1 s gave fewer errors than 2 s, and
// decoding it again only after it ended did about as well but made its
// final late by the decoding time.
constexpr int64_t kSpeechBeforeRedecoding = StreamingDecoder::kSampleRate;
// How much the estimate the first utterance began with counts, in frames,
// against that utterance's own frames when it is decoded again. Measured
// (bench/quality: read speech clean / pooled over six noises; first
// utterances clean / after noise, mean WER of five clips): the own frames
// alone 28.9 % / 68.0 %; 31.0 % / 44.8 %; with 100 frames 26.1 % / 68.6 %;
// 24.3 % / 45.2 %; with 300, 27.5 % / 68.9 %; 24.2 % / 46.6 %; not decoding
// again 27.5 % / 70.1 %; 29.3 % / 54.2 %.
constexpr int kPriorFrames = 100;
// Audio kept from before the detector heard speech, so that the decoder
// hears the same start of speech again.
constexpr std::size_t kLeadIn = 2 * StreamingDecoder::kSampleRate;
constexpr std::size_t kRedecodeBlock = 320;

// Speaker adaptation keeps an utterance's audio from this long before the
// decoder heard its speech begin (its detector reports speech a few tenths
// of a second in), and no utterance longer than kLongestRecorded: the
// policy cuts speech at about 22 s, and a longer one is mostly not speech.
constexpr std::size_t kRecordedLeadIn = StreamingDecoder::kSampleRate;
constexpr std::size_t kLongestRecorded = 30 * StreamingDecoder::kSampleRate;

static_assert(std::is_same_v<mfcc_t, float>, "the library's cepstra are written to bw as 32-bit floats");

// ": <what the library logged>" when it logged something.
std::string libraryDetail() {
  const std::string error = PocketSphinxLibrary::loggedErrors();
  return error.empty() ? std::string() : ": " + error;
}

}  // namespace

std::unique_ptr<PocketSphinxDecoder> PocketSphinxDecoder::load(std::shared_ptr<const PocketSphinxLibrary> library,
                                                               const std::string& modelDirectory,
                                                               std::string_view settings,
                                                               const std::optional<std::string>& dictionary,
                                                               std::shared_ptr<const Spellings> spellings,
                                                               const std::optional<AdaptationModel>& adaptation) {
  const std::string failure = "PocketSphinx could not load the speech model from " + modelDirectory;
  if (std::optional<std::string> missing = findMissingModelFile(modelDirectory)) {
    throw SpeechEngineError(failure + ": " + *missing);
  }
  if (std::optional<std::string> damaged = findDamagedModelFile(modelDirectory)) {
    throw SpeechEngineError(failure + ": " + *damaged);
  }
  const ModelPaths paths = modelPaths(modelDirectory);
  std::vector<std::string> arguments = {"-hmm",  paths.acousticModel.string(), "-lm", paths.languageModel.string(),
                                        "-dict", dictionary.value_or(paths.dictionary.string())};
  const std::vector<std::string> defaults(kDecoderSettings.begin(), kDecoderSettings.end());
  const std::vector<std::string> merged = mergeDecoderSettings(defaults, parseDecoderSettings(settings));
  arguments.insert(arguments.end(), merged.begin(), merged.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());

  std::unique_ptr<PocketSphinxDecoder> decoder(new PocketSphinxDecoder(std::move(library)));
  decoder->spellings_ = std::move(spellings);
  const PocketSphinxFunctions& f = decoder->functions();
  PocketSphinxLibrary::clearLoggedErrors();
  try {
    decoder->config_ =
        f.cmd_ln_parse_r(nullptr, f.ps_args(), static_cast<int32>(argv.size()), argv.data(), /*strict=*/1);
    if (decoder->config_ == nullptr) throw SpeechEngineError("PocketSphinx rejected its settings" + libraryDetail());
    decoder->decoder_ = f.ps_init(decoder->config_);
    if (decoder->decoder_ == nullptr) throw SpeechEngineError(failure + libraryDetail());
    if (adaptation) decoder->startAdaptation(*adaptation);
  } catch (const PocketSphinxFatalError& error) {
    // What the library had built of the decoder is lost; the configuration
    // is still ours to free.
    const std::string logged = PocketSphinxLibrary::loggedErrors();
    throw SpeechEngineError(failure + ": " + (logged.empty() ? "" : logged + "; ") + error.what());
  }
  return decoder;
}

// The live cepstral mean normalisation of the decoder's features (see the
// header).
struct PocketSphinxDecoder::Normalisation {
  // The estimate when the open utterance began, to go back to.
  std::vector<mfcc_t> mean;
  std::vector<mfcc_t> sum;
  int32 frames = 0;
  // An utterance was decoded again on its own mean, and was speech:
  // nothing more to do.
  bool settled = false;
  // The open utterance is the one decoded again.
  bool settledHere = false;
  // Until settled: the open utterance's audio, from kLeadIn before its
  // speech, and how much of it is speech.
  std::vector<int16_t> kept;
  int64_t speechSamples = 0;
  // Frames the decoder counted twice, for audio it was given again.
  int frameOffset = 0;
};

// Speaker adaptation's state (see speaker_adaptation.h): the audio of the
// open utterance, the words of the one just closed, and the schedule.
struct PocketSphinxDecoder::Adaptation {
  // Cepstra like the decoder's, but of every frame: the decoder's front end
  // drops the silent ones, bw aligns silence itself.
  ::fe_t* features = nullptr;
  std::unique_ptr<SpeakerAdaptation> schedule;
  // Samples decoded since the stream began (audio decoded again not
  // counted): the audio time the schedule runs on.
  int64_t position = 0;
  // The open utterance's audio, from kRecordedLeadIn before its speech.
  std::vector<int16_t> audio;
  bool speechHeard = false;
  bool tooLong = false;
  // The utterance just closed, until the policy accepts or forgets it.
  std::vector<int16_t> closedAudio;
  std::vector<RecordedUtterance::Word> closedWords;
  int applied = 0;

  void dropClosed() {
    closedAudio.clear();
    closedWords.clear();
  }
};

PocketSphinxDecoder::PocketSphinxDecoder(std::shared_ptr<const PocketSphinxLibrary> library)
    : library_(std::move(library)), normalisation_(std::make_unique<Normalisation>()) {}

PocketSphinxDecoder::~PocketSphinxDecoder() {
  if (abandoned_) return;
  try {
    if (adaptation_) {
      // The estimate's thread first: it does not use the library, but its
      // tools are cancelled sooner.
      adaptation_->schedule.reset();
      if (adaptation_->features != nullptr) functions().fe_free(adaptation_->features);
    }
    if (decoder_ != nullptr) functions().ps_free(decoder_);
    if (config_ != nullptr) functions().cmd_ln_free_r(config_);
  } catch (const PocketSphinxFatalError&) {
    // Nothing more can be done for it.
  }
}

template <typename Call>
auto PocketSphinxDecoder::guarded(Call&& call) {
  try {
    return call();
  } catch (const PocketSphinxFatalError& error) {
    abandoned_ = true;
    throw SpeechEngineError(std::string("PocketSphinx failed while decoding: ") + error.what());
  }
}

void PocketSphinxDecoder::check(int status, const char* what) {
  if (status < 0) throw SpeechEngineError(std::string("PocketSphinx failed to ") + what + libraryDetail());
  PocketSphinxLibrary::clearLoggedErrors();
}

void PocketSphinxDecoder::startStream() {
  guarded([&] {
    PocketSphinxLibrary::clearLoggedErrors();
    check(functions().ps_start_stream(decoder_), "start the stream");
  });
}

void PocketSphinxDecoder::startAdaptation(const AdaptationModel& model) {
  if (!model.isComplete()) return;
  const PocketSphinxFunctions& f = functions();
  // The front end's settings are the model's (feat.params), as the
  // decoder's are, with silence kept.
  std::ifstream in(model.acousticModel / "feat.params");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments = parseDecoderSettings(text);
  arguments.insert(arguments.end(), {"-remove_silence", "no"});
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // Not strict: feat.params also holds settings of the model's loader
  // (-model) that the front end does not know.
  ::cmd_ln_t* config = f.cmd_ln_parse_r(nullptr, f.ps_args(), static_cast<int32>(argv.size()), argv.data(), 0);
  ::fe_t* features = config != nullptr ? f.fe_init_auto_r(config) : nullptr;
  if (config != nullptr) f.cmd_ln_free_r(config);  // the front end keeps its own reference
  PocketSphinxLibrary::clearLoggedErrors();
  // Like a failed estimate, a front end that cannot be made leaves the
  // decoder as it would be without adaptation.
  if (features == nullptr) return;
  adaptation_ = std::make_unique<Adaptation>();
  adaptation_->features = features;
  adaptation_->schedule = std::make_unique<SpeakerAdaptation>(
      [model](const SpeakerAdaptation::Utterances& utterances, const std::atomic<bool>& cancelled) {
        return estimateMllr(model, utterances, cancelled);
      });
}

void PocketSphinxDecoder::startUtterance() {
  guarded([&] {
    if (adaptation_) {
      Adaptation& a = *adaptation_;
      a.dropClosed();
      if (std::optional<std::string> transform = a.schedule->due(a.position)) applyTransform(*transform);
    }
    Normalisation& n = *normalisation_;
    n.settledHere = false;
    n.kept.clear();
    n.speechSamples = 0;
    const cmn_t* cmn = functions().ps_get_feat(decoder_)->cmn_struct;
    n.mean.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
    n.sum.assign(cmn->sum, cmn->sum + cmn->veclen);
    n.frames = cmn->nframe;
    check(functions().ps_start_utt(decoder_), "start an utterance");
  });
}

void PocketSphinxDecoder::process(std::span<const int16_t> samples) {
  guarded([&] {
    check(functions().ps_process_raw(decoder_, samples.data(), samples.size(), /*no_search=*/0, /*full_utt=*/0),
          "decode audio");
    if (adaptation_) {
      Adaptation& a = *adaptation_;
      a.position += static_cast<int64_t>(samples.size());
      if (!a.tooLong) a.audio.insert(a.audio.end(), samples.begin(), samples.end());
      if (!a.speechHeard) {
        a.speechHeard = functions().ps_get_in_speech(decoder_) != 0;
        if (!a.speechHeard && a.audio.size() > kRecordedLeadIn) {
          a.audio.erase(a.audio.begin(), a.audio.end() - static_cast<std::ptrdiff_t>(kRecordedLeadIn));
        }
      }
      if (a.audio.size() > kLongestRecorded) {
        a.tooLong = true;
        a.audio.clear();
        a.audio.shrink_to_fit();
      }
    }
    Normalisation& n = *normalisation_;
    if (n.settled) return;
    n.kept.insert(n.kept.end(), samples.begin(), samples.end());
    if (n.speechSamples == 0 && functions().ps_get_in_speech(decoder_) == 0) {
      if (n.kept.size() > kLeadIn) n.kept.erase(n.kept.begin(), n.kept.end() - static_cast<std::ptrdiff_t>(kLeadIn));
      return;
    }
    n.speechSamples += static_cast<int64_t>(samples.size());
    if (n.speechSamples >= kSpeechBeforeRedecoding && !hypothesisText().empty()) redecodeWithOwnNormalisation();
  });
}

void PocketSphinxDecoder::redecodeWithOwnNormalisation() {
  const PocketSphinxFunctions& f = functions();
  Normalisation& n = *normalisation_;
  check(f.ps_end_utt(decoder_), "end the utterance");
  // The mean of this utterance's own frames (what the estimate gained since
  // it began), drawn towards the estimate it began with as if that were
  // kPriorFrames more frames: a second or two of speech is too little to
  // stand alone. When the library has since scaled its sums down (it does
  // past a few hundred frames), the running mean instead, mostly this
  // speech.
  cmn_t* cmn = f.ps_get_feat(decoder_)->cmn_struct;
  const int32 own = cmn->nframe - n.frames;
  if (own > 0) {
    const auto weight = static_cast<mfcc_t>(own + kPriorFrames);
    for (int32 i = 0; i < cmn->veclen; ++i) {
      cmn->cmn_mean[i] = (cmn->sum[i] - n.sum[i] + static_cast<mfcc_t>(kPriorFrames) * n.mean[i]) / weight;
    }
  } else {
    f.cmn_live_update(cmn);
  }
  check(f.ps_start_utt(decoder_), "start an utterance");
  // Whole frames only, so that the frames counted twice are exact.
  const std::size_t whole = n.kept.size() - n.kept.size() % StreamingDecoder::kSamplesPerFrame;
  const int16_t* audio = n.kept.data() + (n.kept.size() - whole);
  for (std::size_t offset = 0; offset < whole; offset += kRedecodeBlock) {
    const std::size_t count = std::min(kRedecodeBlock, whole - offset);
    check(f.ps_process_raw(decoder_, audio + offset, count, /*no_search=*/0, /*full_utt=*/0), "decode audio");
  }
  n.frameOffset += static_cast<int>(whole / StreamingDecoder::kSamplesPerFrame);
  n.settled = true;
  n.settledHere = true;
  n.kept.clear();
  n.kept.shrink_to_fit();
}

bool PocketSphinxDecoder::inSpeech() {
  return guarded([&] { return functions().ps_get_in_speech(decoder_) != 0; });
}

std::string PocketSphinxDecoder::shown(const char* word) const {
  if (word == nullptr) return {};
  if (spellings_) {
    if (const auto found = spellings_->find(word); found != spellings_->end()) return found->second;
  }
  return transcriptText(word);
}

std::string PocketSphinxDecoder::hypothesisText() {
  return guarded([&] {
    if (spellings_) {
      // The library's hypothesis names a pronunciation's word only, and
      // the vocabulary's words are pronunciations of a stand-in: the
      // segments name the pronunciation.
      std::string text;
      const PocketSphinxFunctions& f = functions();
      for (ps_seg_t* segment = f.ps_seg_iter(decoder_); segment != nullptr; segment = f.ps_seg_next(segment)) {
        const std::string word = shown(f.ps_seg_word(segment));
        if (word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += word;
      }
      return text;
    }
    int32 score = 0;
    const char* hypothesis = functions().ps_get_hyp(decoder_, &score);
    return transcriptText(hypothesis != nullptr ? hypothesis : "");
  });
}

std::vector<DecodedSegment> PocketSphinxDecoder::segments() {
  return guarded([&] {
    const PocketSphinxFunctions& f = functions();
    const int offset = normalisation_->frameOffset;
    std::vector<DecodedSegment> result;
    for (ps_seg_t* segment = f.ps_seg_iter(decoder_); segment != nullptr; segment = f.ps_seg_next(segment)) {
      DecodedSegment entry;
      f.ps_seg_frames(segment, &entry.startFrame, &entry.endFrame);
      entry.startFrame = std::max(0, entry.startFrame - offset);
      entry.endFrame = std::max(0, entry.endFrame - offset);
      const char* word = f.ps_seg_word(segment);
      entry.isFiller = isFillerWord(word != nullptr ? word : "");
      if (!entry.isFiller) entry.word = shown(word);
      result.push_back(entry);
    }
    return result;
  });
}

void PocketSphinxDecoder::endUtterance() {
  guarded([&] {
    check(functions().ps_end_utt(decoder_), "end the utterance");
    if (adaptation_) recordClosedUtterance();
  });
}

void PocketSphinxDecoder::recordClosedUtterance() {
  Adaptation& a = *adaptation_;
  const PocketSphinxFunctions& f = functions();
  a.closedWords.clear();
  if (!a.tooLong) {
    for (ps_seg_t* segment = f.ps_seg_iter(decoder_); segment != nullptr; segment = f.ps_seg_next(segment)) {
      const char* word = f.ps_seg_word(segment);
      if (word == nullptr || isFillerWord(word)) continue;
      // The pronunciation the decoder chose ("word(2)" names the second).
      char* phones = f.ps_lookup_word(decoder_, word);
      if (phones == nullptr) {
        a.closedWords.clear();
        break;
      }
      a.closedWords.push_back(RecordedUtterance::Word{phones});
      f.ckd_free(phones);
    }
  }
  a.closedAudio = std::move(a.audio);
  if (a.closedWords.empty()) a.closedAudio.clear();
  a.audio.clear();
  a.speechHeard = false;
  a.tooLong = false;
}

void PocketSphinxDecoder::acceptUtterance() {
  if (!adaptation_) return;
  guarded([&] {
    Adaptation& a = *adaptation_;
    if (a.closedWords.empty() || a.closedAudio.empty()) return;
    const PocketSphinxFunctions& f = functions();
    auto recorded = std::make_shared<RecordedUtterance>();
    recorded->samples = static_cast<int64_t>(a.closedAudio.size());
    recorded->words = std::move(a.closedWords);
    mfcc_t** cepstra = nullptr;
    int32 frames = 0;
    if (f.fe_start_utt(a.features) < 0 ||
        f.fe_process_utt(a.features, a.closedAudio.data(), a.closedAudio.size(), &cepstra, &frames) < 0) {
      throw SpeechEngineError("PocketSphinx could not compute the cepstra of an utterance" + libraryDetail());
    }
    if (cepstra != nullptr && frames > 0) {
      recorded->features.assign(cepstra[0], cepstra[0] + static_cast<std::size_t>(frames) * RecordedUtterance::kCepstra);
      // Normalised as the decoder heard them: with its running cepstral
      // mean, not the utterance's own (a short utterance's own mean leans
      // towards its silence, and the transform would learn that lean).
      const cmn_t* cmn = f.ps_get_feat(decoder_)->cmn_struct;
      for (std::size_t i = 0; i < recorded->features.size(); ++i) {
        recorded->features[i] -= cmn->cmn_mean[i % RecordedUtterance::kCepstra];
      }
    }
    if (cepstra != nullptr) f.fe_free_2d(cepstra);
    a.dropClosed();
    if (!recorded->features.empty()) a.schedule->add(std::move(recorded), a.position);
  });
}

void PocketSphinxDecoder::applyTransform(const std::string& text) {
  const PocketSphinxFunctions& f = functions();
  // The library reads a transform from a file by name only.
  const int fd = ::memfd_create("veskar-speaker-transform", MFD_CLOEXEC);
  if (fd < 0) return;
  bool written = true;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::ps_mllr_t* transform = f.ps_mllr_read(path.c_str())) {
      if (f.ps_update_mllr(decoder_, transform) != nullptr) ++adaptation_->applied;
    }
  }
  ::close(fd);
  PocketSphinxLibrary::clearLoggedErrors();
}

int PocketSphinxDecoder::transformsApplied() const { return adaptation_ ? adaptation_->applied : 0; }

void PocketSphinxDecoder::forgetUtterance() {
  guarded([&] {
    if (adaptation_) adaptation_->dropClosed();
    Normalisation& n = *normalisation_;
    cmn_t* cmn = functions().ps_get_feat(decoder_)->cmn_struct;
    std::copy(n.mean.begin(), n.mean.end(), cmn->cmn_mean);
    std::copy(n.sum.begin(), n.sum.end(), cmn->sum);
    cmn->nframe = n.frames;
    // Decoded again on its own mean, it settled on noise: the next speech
    // is decoded again instead.
    if (n.settledHere) n.settled = false;
    n.settledHere = false;
  });
}

}  // namespace veskar
