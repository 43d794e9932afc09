// A PocketSphinx decoder with its own configuration, behind the
// StreamingDecoder interface: everything one source needs, shared with
// nothing. The only place, with the library loader, that calls ps_*.
//
// Not even the language model is shared between sources, though one copy
// would save about 20 MB per extra decoder: the library's n-gram model
// caches the backoff weights of the last history it scored inside the
// model object (lm_trie_score's hist_cache and backoff_cache, unguarded),
// so two decoders scoring on one model at once would read each other's
// cache and score words wrongly.
//
// It also keeps the decoder's cepstral mean normalisation on speech. The
// live estimate starts from the model's generic values and is updated from
// each utterance's own frames when it ends, so by itself the first speech
// of a stream is decoded with a mean that never saw this speaker or
// channel, and a burst of noise the detector took for speech pulls the
// mean towards noise. Here, the first utterance is decoded again, from a
// little before its speech, once it has a second of speech with words, with
// the mean of its own frames drawn towards the generic one (a few hundred
// milliseconds of decoding, once per stream); and an utterance the policy
// calls non-speech leaves the estimate as it was before it.
#ifndef VESKAR_ENGINES_POCKETSPHINX_DECODER_H_
#define VESKAR_ENGINES_POCKETSPHINX_DECODER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/streaming_decoder.h"
#include "engines/pocketsphinx/library.h"
#include "engines/pocketsphinx/mllr_estimation.h"
#include "engines/pocketsphinx/vocabulary_words.h"

// The library's own types, opaque here (see functions.h).
struct cmd_ln_s;
struct ps_decoder_s;

namespace veskar {

class PocketSphinxDecoder final : public StreamingDecoder {
 public:
  // Loads the model in `modelDirectory` (see ModelPaths), with the
  // decoder's own settings, each replaced by the one of the same name in
  // `settings` ("-name value" pairs, see decoder_settings.h), which may also
  // add others, and with the pronunciation dictionary at `dictionary`
  // instead of the model's when given; its entries named in `spellings`
  // are shown as spelled there. With `adaptation`, it learns its speaker
  // from its final utterances (see speaker_adaptation.h). Throws
  // SpeechEngineError naming the missing or damaged file, a malformed or
  // unknown setting, or with what the library said.
  static std::unique_ptr<PocketSphinxDecoder> load(std::shared_ptr<const PocketSphinxLibrary> library,
                                                   const std::string& modelDirectory, std::string_view settings = {},
                                                   const std::optional<std::string>& dictionary = std::nullopt,
                                                   std::shared_ptr<const Spellings> spellings = nullptr,
                                                   const std::optional<AdaptationModel>& adaptation = std::nullopt);

  ~PocketSphinxDecoder() override;
  PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
  PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;

  // Each throws SpeechEngineError; after a fatal error of the library
  // ("PocketSphinx failed while decoding: ...") the decoder is abandoned.
  void startStream() override;
  void startUtterance() override;
  void process(std::span<const int16_t> samples) override;
  bool inSpeech() override;
  std::string hypothesisText() override;
  std::vector<DecodedSegment> segments() override;
  void endUtterance() override;
  void forgetUtterance() override;
  void acceptUtterance() override;

  // How many speaker transforms have been taken into use; for tests and
  // benchmarks.
  int transformsApplied() const;

 private:
  explicit PocketSphinxDecoder(std::shared_ptr<const PocketSphinxLibrary> library);

  const PocketSphinxFunctions& functions() const { return library_->functions(); }
  // Throws when a call returned a failure status; errors the library logged
  // belong to the call that failed, not to one before it.
  void check(int status, const char* what);
  // Runs `call`, turning the library's fatal error into a SpeechEngineError
  // and abandoning the decoder, whose state is then unknown.
  template <typename Call>
  auto guarded(Call&& call);

  // `word` as a transcript shows it (see transcriptText); empty for a
  // filler.
  std::string shown(const char* word) const;

  // Ends the open utterance and decodes its kept audio again with the
  // normalisation its own frames give.
  void redecodeWithOwnNormalisation();

  struct Normalisation;
  struct Adaptation;

  void startAdaptation(const AdaptationModel& model);
  // Keeps the words of the utterance just ended, with its audio, until the
  // policy says whether it was speech.
  void recordClosedUtterance();
  // Takes the speaker transform in `text` into use; one the library will not
  // read leaves the one in use.
  void applyTransform(const std::string& text);

  std::shared_ptr<const PocketSphinxLibrary> library_;
  std::unique_ptr<Normalisation> normalisation_;
  std::unique_ptr<Adaptation> adaptation_;      // null: no speaker adaptation
  std::shared_ptr<const Spellings> spellings_;  // null: none
  ::cmd_ln_s* config_ = nullptr;
  ::ps_decoder_s* decoder_ = nullptr;
  bool abandoned_ = false;
};

}  // namespace veskar

#endif  // VESKAR_ENGINES_POCKETSPHINX_DECODER_H_
