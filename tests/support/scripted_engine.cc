/*
 * Implements a scriptable speech engine for tests. ScriptedEngine answers each engine call from an
 * EngineScript and records the call's name. Each analyzer it makes records its inputs and pushes
 * scripted results into its transcriber's channel. scriptedEngineFromText builds the script from
 * semicolon-separated directives. Analysis runs in start(); finalizeAndFinishThroughEndOfInput, on
 * another thread, waits on the startEnded_ condition until start() returns or preparation fails.
 * Gate lets a test hold start() until it opens. The recorded calls, analyzers and inputs are
 * guarded by mutexes, so tests can read them while analysis runs.
 */
#include "support/scripted_engine.h"

#include <sstream>
#include <stdexcept>

namespace veskar::testing {

// open_ is set under the lock and waiters are notified after it is released; a waiter checks open_
// under the same lock, so it cannot miss the change.
void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups, and a wait that begins after open() returns at once.
  opened_.wait(lock, [&] { return open_; });
}

namespace {

// The request wraps a callable that throws when `fails` is set and otherwise does nothing.
AssetInstallationRequest scriptedRequest(bool fails) {
  return AssetInstallationRequest([fails] {
    if (fails) throw SpeechEngineError("scripted download failure");
  });
}

}  // namespace

ScriptedEngine::ScriptedEngine(EngineScript script) : script_(std::move(script)) {}

// Each engine call records itself first, so calls() lists the calls in the order they happened
// across threads.
void ScriptedEngine::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

bool ScriptedEngine::isAvailable() {
  record("isAvailable");
  return script_.available;
}

std::optional<Locale> ScriptedEngine::supportedLocale(const Locale& locale) {
  record("supportedLocale " + locale.identifier);
  return script_.equivalentLocale(locale);
}

std::shared_ptr<SpeechTranscriber> ScriptedEngine::makeTranscriber(const Locale& locale, TranscriptionPreset) {
  record("makeTranscriber " + locale.identifier);
  std::lock_guard lock(mutex_);
  // The locale is also kept on its own, so tests can see which locales got a transcriber.
  transcriberLocales_.push_back(locale.identifier);
  return std::make_shared<ScriptedTranscriber>();
}

AssetStatus ScriptedEngine::assetStatus(const Modules&) {
  record("assetStatus");
  return script_.status;
}

std::optional<AssetInstallationRequest> ScriptedEngine::assetInstallationRequest(const Modules&) {
  record("assetInstallationRequest");
  // noRequest gives nullopt and requestThrows throws here. downloadThrows gives a request whose
  // work throws. succeeds falls through to a request that runs without error.
  switch (script_.installation) {
    case EngineScript::Installation::noRequest:
      return std::nullopt;
    case EngineScript::Installation::requestThrows:
      throw SpeechEngineError("scripted installation request failure");
    case EngineScript::Installation::downloadThrows:
      return scriptedRequest(true);
    case EngineScript::Installation::succeeds:
      break;
  }
  return scriptedRequest(false);
}

bool ScriptedEngine::reserve(const Locale& locale) {
  record("reserve " + locale.identifier);
  if (script_.reservation == EngineScript::Reservation::throws) throw SpeechEngineError("scripted reservation failure");
  // Any reservation setting other than throws or succeeds returns false.
  return script_.reservation == EngineScript::Reservation::succeeds;
}

std::optional<AudioFormat> ScriptedEngine::bestAvailableAudioFormat(const Modules&) {
  record("bestAvailableAudioFormat");
  return script_.proposedFormat;
}

std::shared_ptr<SpeechAnalyzer> ScriptedEngine::makeAnalyzer(const Modules& modules, const SpeechAnalyzerOptions&) {
  record("makeAnalyzer");
  // Only the first module is looked at. Any other transcriber type is rejected, because the
  // analyzer must feed its results into a ScriptedTranscriber's channel.
  auto transcriber = std::dynamic_pointer_cast<ScriptedTranscriber>(modules.at(0));
  if (!transcriber) throw SpeechEngineError("foreign transcriber");
  auto analyzer = std::make_shared<ScriptedAnalyzer>(script_, transcriber);
  std::lock_guard lock(mutex_);
  analyzers_.push_back(analyzer);
  return analyzer;
}

std::vector<std::string> ScriptedEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::shared_ptr<ScriptedAnalyzer>> ScriptedEngine::analyzers() const {
  std::lock_guard lock(mutex_);
  return analyzers_;
}

std::vector<std::string> ScriptedEngine::transcriberLocales() const {
  std::lock_guard lock(mutex_);
  return transcriberLocales_;
}

ScriptedAnalyzer::ScriptedAnalyzer(const EngineScript& script, std::shared_ptr<ScriptedTranscriber> transcriber)
    : script_(script), transcriber_(std::move(transcriber)) {}

void ScriptedAnalyzer::prepareToAnalyze(const AudioFormat& format) {
  // Marks preparation as failed and wakes a finalizer that is waiting, since start() will then
  // never run to set startReturned_.
  auto fail = [&] {
    {
      std::lock_guard lock(mutex_);
      prepareFailed_ = true;
    }
    startEnded_.notify_all();
  };
  if (script_.prepareThrows) {
    fail();
    throw SpeechEngineError("scripted prepare failure");
  }
  // An exception from the whilePreparing hook also counts as a failed preparation and is rethrown
  // unchanged.
  if (script_.whilePreparing) {
    try {
      script_.whilePreparing();
    } catch (...) {
      fail();
      throw;
    }
  }
  std::lock_guard lock(mutex_);
  preparedFormat_ = format;
}

void ScriptedAnalyzer::deliver(const std::vector<TranscriptionResult>& results) {
  for (const TranscriptionResult& result : results) {
    // delivered_ counts across calls. With resultsFailAfterResults = 2 and three results in one
    // batch, two are yielded, then the channel fails before the third.
    if (script_.resultsFailAfterResults && delivered_ >= *script_.resultsFailAfterResults) {
      transcriber_->channel().fail(std::make_exception_ptr(SpeechEngineError("scripted results failure")));
      return;
    }
    transcriber_->channel().yield(result);
    ++delivered_;
  }
  // Also fails the channel when the limit is reached exactly at the end of a batch: with a limit
  // of 2 and two results, the failure follows them at once.
  if (script_.resultsFailAfterResults && delivered_ >= *script_.resultsFailAfterResults) {
    transcriber_->channel().fail(std::make_exception_ptr(SpeechEngineError("scripted results failure")));
  }
}

void ScriptedAnalyzer::start(std::shared_ptr<InputSequence> inputSequence) {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  // The destructor runs on every way out of start(), including the scripted analysis failure
  // below, so a finalizer waiting for start() to return always wakes.
  struct EndSignal {
    ScriptedAnalyzer& self;
    ~EndSignal() {
      {
        std::lock_guard lock(self.mutex_);
        self.startReturned_ = true;
      }
      self.startEnded_.notify_all();
    }
  } endSignal{*this};

  // Held before any input is read, so a test controls when analysis begins.
  if (script_.holdAnalysis) script_.holdAnalysis->wait();
  int index = 0;
  while (std::optional<AnalyzerInput> input = inputSequence->next()) {
    RecordedInput recorded{input->bufferStartTime, input->buffer->frameLength(), input->buffer->frameCapacity(), {}};
    // Only int16 samples of channel 0 are copied. Without int16 data the recorded samples stay
    // empty, but the frame length and capacity are still kept.
    if (const int16_t* samples = input->buffer->int16ChannelData(0)) {
      recorded.int16Samples.assign(samples, samples + input->buffer->frameLength());
    }
    {
      std::lock_guard lock(mutex_);
      inputs_.push_back(std::move(recorded));
    }
    // With analysisFailsAfterInputs = 2, the throw comes at index 1, after the second input is
    // recorded and before its results are delivered.
    if (script_.analysisFailsAfterInputs && index + 1 >= *script_.analysisFailsAfterInputs) {
      throw SpeechEngineError("scripted analysis failure");
    }
    if (script_.resultsForInput) deliver(script_.resultsForInput(*input, index));
    ++index;
  }
  // End-of-input results see every recorded input; the channel is finished only after them.
  if (script_.resultsAtEnd) deliver(script_.resultsAtEnd(inputs()));
  transcriber_->channel().finish();
}

void ScriptedAnalyzer::finalizeAndFinishThroughEndOfInput() {
  {
    std::unique_lock lock(mutex_);
    // A failed preparation means start() never runs: the results end here.
    startEnded_.wait(lock, [&] { return startReturned_ || prepareFailed_; });
    finalized_ = true;
  }
  // After a failed analysis nothing else would end the results.
  transcriber_->channel().finish();
  // The finalisation failure is thrown only after the channel is finished, so consumers still see
  // the results end.
  if (script_.finalizeThrows) throw SpeechEngineError("scripted finalisation failure");
}

std::vector<RecordedInput> ScriptedAnalyzer::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::optional<AudioFormat> ScriptedAnalyzer::preparedFormat() const {
  std::lock_guard lock(mutex_);
  return preparedFormat_;
}

bool ScriptedAnalyzer::finalized() const {
  std::lock_guard lock(mutex_);
  return finalized_;
}

namespace {

TranscriptionResult echoResult(int64_t endFrame, int words, bool isFinal) {
  std::string text;
  // For three words this builds "word1 word2 word3". The range runs from time 0 to endFrame, on a
  // 16000 timescale.
  for (int i = 0; i < words; ++i) text += (i ? " word" : "word") + std::to_string(i + 1);
  return TranscriptionResult{text, MediaTimeRange{MediaTime::make(0, 16000), MediaTime::make(endFrame, 16000)},
                             isFinal};
}

}  // namespace

// Directives are split on ';', with the key before the first '=' and the value after it. Empty
// pieces are skipped, and unknown keys throw std::invalid_argument. A later directive for the same
// key overrides an earlier one.
std::unique_ptr<ScriptedEngine> scriptedEngineFromText(const std::string& text) {
  EngineScript script;
  std::stringstream stream(text);
  std::string directive;
  while (std::getline(stream, directive, ';')) {
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    const std::string key = directive.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : directive.substr(eq + 1);
    if (key == "unavailable") {
      script.available = false;
    } else if (key == "locale") {
      script.equivalentLocale = [value](const Locale&) -> std::optional<Locale> {
        if (value.empty()) return std::nullopt;
        return Locale{value};
      };
    } else if (key == "status") {
      // Any status value but the three named ones, an empty value included, means installed.
      if (value == "unsupported") script.status = AssetStatus::unsupported;
      else if (value == "supported") script.status = AssetStatus::supported;
      else if (value == "downloading") script.status = AssetStatus::downloading;
      else script.status = AssetStatus::installed;
    } else if (key == "installation") {
      // An unrecognised installation value leaves the script's default in place.
      if (value == "none") script.installation = EngineScript::Installation::noRequest;
      else if (value == "requestThrows") script.installation = EngineScript::Installation::requestThrows;
      else if (value == "downloadThrows") script.installation = EngineScript::Installation::downloadThrows;
    } else if (key == "reserve") {
      // Any value other than "throws" means the reservation returns false; no directive makes it
      // succeed.
      script.reservation =
          value == "throws" ? EngineScript::Reservation::throws : EngineScript::Reservation::returnsFalse;
    } else if (key == "format") {
      if (value == "none") {
        script.proposedFormat = std::nullopt;
      } else {  // rate:int16|float32:channels:interleaved|planar
        std::stringstream parts(value);
        std::string rate, type, channels, layout;
        std::getline(parts, rate, ':');
        std::getline(parts, type, ':');
        std::getline(parts, channels, ':');
        std::getline(parts, layout, ':');
        // "16000:int16:1:planar" gives int16 at 16000 Hz, one channel, not interleaved. Any type
        // other than "float32" means int16. std::stod and std::stoul throw on a missing or
        // non-numeric rate or channel count.
        script.proposedFormat =
            AudioFormat::make(type == "float32" ? SampleType::float32 : SampleType::int16, std::stod(rate),
                              static_cast<uint32_t>(std::stoul(channels)), layout == "interleaved");
      }
    } else if (key == "prepare") {
      script.prepareThrows = true;
    } else if (key == "analysisFailsAfter") {
      // std::stoi throws when the value is missing or not a number, e.g. for the bare key with no
      // '='.
      script.analysisFailsAfterInputs = std::stoi(value);
    } else if (key == "resultsFailAfter") {
      script.resultsFailAfterResults = std::stoi(value);
    } else if (key == "finalize") {
      script.finalizeThrows = true;
    } else if (key == "echo") {
      // One utterance from time 0: a partial per input naming how many
      // inputs it heard, and a final at the end of input.
      script.resultsForInput = [](const AnalyzerInput& input, int index) {
        // For inputs of 160 frames starting at 0, the second input gives the partial "word1 word2"
        // ending at 320.
        const int64_t end = input.bufferStartTime.value + input.buffer->frameLength();
        return std::vector<TranscriptionResult>{echoResult(end, index + 1, false)};
      };
      script.resultsAtEnd = [](const std::vector<RecordedInput>& inputs) {
        if (inputs.empty()) return std::vector<TranscriptionResult>{};
        const int64_t end = inputs.back().start.value + inputs.back().frames;
        return std::vector<TranscriptionResult>{echoResult(end, static_cast<int>(inputs.size()), true)};
      };
    } else if (key == "digest") {
      // One final at the end of input naming the frames heard and a digest
      // of their samples in order (FNV-1a), however they were cut into inputs.
      script.resultsAtEnd = [](const std::vector<RecordedInput>& inputs) {
        if (inputs.empty()) return std::vector<TranscriptionResult>{};
        uint64_t digest = 14695981039346656037u;
        int64_t frames = 0;
        for (const RecordedInput& input : inputs) {
          for (int16_t sample : input.int16Samples) {
            digest = (digest ^ static_cast<uint16_t>(sample)) * 1099511628211u;
          }
          // Counts the frame length of every input, even those whose int16 samples could not be
          // recorded.
          frames += input.frames;
        }
        const int64_t end = inputs.back().start.value + inputs.back().frames;
        return std::vector<TranscriptionResult>{TranscriptionResult{
            "frames " + std::to_string(frames) + " digest " + std::to_string(digest),
            MediaTimeRange{MediaTime::make(0, 16000), MediaTime::make(end, 16000)}, true}};
      };
    } else {
      throw std::invalid_argument("unknown engine script directive: " + directive);
    }
  }
  return std::make_unique<ScriptedEngine>(std::move(script));
}

}  // namespace veskar::testing
