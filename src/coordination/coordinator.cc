#include "coordination/coordinator.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <unistd.h>

#include "audio/echo_cancellation_stage.h"
#include "coordination/base64.h"
#include "protocol/errors.h"

namespace veskar {

Coordinator::Coordinator(SpeechEngine& engine, OutputSink& sink)
    : engine_(engine), writer_(std::make_shared<EventWriter>(sink)) {}

Locale Coordinator::start(const Locale& locale, const std::vector<SourceId>& sources, const StreamOptions& options) {
  if (!engine_.isAvailable()) throw HelperError(HelperError::Case::transcriberUnavailable);
  const std::optional<Locale> resolved = engine_.supportedLocale(locale);
  if (!resolved) throw HelperError::unsupportedLocale(locale.identifier);

  {
    // The transcriber serves only the asset queries and is released here.
    const Modules modules{
        engine_.makeTranscriber(*resolved, TranscriptionPreset::timeIndexedProgressiveTranscription)};
    const AssetStatus status = engine_.assetStatus(modules);
    if (status == AssetStatus::unsupported) throw HelperError::unsupportedLocale(resolved->identifier);
    if (status != AssetStatus::installed) {
      writer_->send(OutputEvent{.type = std::string(event_type::streamStatus),
                                .locale = resolved->identifier,
                                .code = std::string(event_code::modelDownloading),
                                .message = std::string(kModelDownloadingMessage)});
      std::optional<AssetInstallationRequest> request = engine_.assetInstallationRequest(modules);
      if (!request) throw HelperError(HelperError::Case::assetRequestUnavailable);
      request->downloadAndInstall();
    }
  }

  try {
    (void)engine_.reserve(*resolved);
  } catch (...) {
    // A failed reservation only means the model may be evicted sooner; the
    // stream works without it.
  }

  auto has = [&](SourceId id) { return std::ranges::find(sources, id) != sources.end(); };
  const bool cancelEcho = options.echoCancellation == EchoCancellation::on && has(kUserSource) && has(kMeetingSource);
  // Each source's front end is built here, so that its errors come first
  // and in the order of the sources.
  std::vector<std::vector<std::unique_ptr<AudioStage>>> stages(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (cancelEcho && sources[i] == kUserSource) {
      stages[i].push_back(std::make_unique<EchoCancellationStage>(makeWebRtcEchoCanceller(),
                                                                  EchoCancellationStage::Settings{}));
    }
  }
  // Loading a source's speech model is most of the start (a third of a
  // second of one core for PocketSphinx), so the sources load theirs at once,
  // each on a thread of its own: two sources are ready about as soon as one.
  std::vector<std::shared_ptr<SourceAnalyzer>> made(sources.size());
  std::vector<std::exception_ptr> failures(sources.size());
  auto make = [&](std::size_t i) {
    try {
      made[i] = SourceAnalyzer::make(sources[i], *resolved, writer_, engine_, std::move(stages[i]));
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < sources.size(); ++i) others.emplace_back(make, i);
    if (!sources.empty()) make(0);
  }  // joins the others
  const auto failure = std::ranges::find_if(failures, [](const std::exception_ptr& e) { return e != nullptr; });
  if (failure != failures.end()) {
    // The stream will not start: what was made of it stops now, and the
    // error is the first source's of those that failed, whichever failed
    // first in time.
    for (const std::shared_ptr<SourceAnalyzer>& analyzer : made) {
      if (analyzer) analyzer->finish();
    }
    std::rethrow_exception(*failure);
  }
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < sources.size(); ++i) analyzers_[sources[i]] = std::move(made[i]);
  }

  {
    std::lock_guard lock(mutex_);
    droppedChunks_ = options.droppedChunks;
  }
  writer_->send(OutputEvent{.type = std::string(event_type::streamReady), .locale = resolved->identifier});
  return *resolved;
}

bool Coordinator::consume(const InputEvent& event) {
  if (event.type == event_type::finish) {
    std::map<SourceId, std::shared_ptr<SourceAnalyzer>> snapshot;
    DroppedChunks droppedChunks;
    {
      std::lock_guard lock(mutex_);
      snapshot = analyzers_;
      droppedChunks = droppedChunks_;
    }
    for (auto& [id, analyzer] : snapshot) {
      analyzer->finish();
      const uint64_t dropped = analyzer->droppedCount();
      if (droppedChunks == DroppedChunks::reported && dropped > 0) {
        // Asked for on the command line: standard error is otherwise only
        // for a failed start.
        const std::string line = "veskar-speech-helper: source " + std::to_string(id) + ": " +
                                 std::to_string(dropped) + " waiting chunks dropped, recognition fell behind\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
      }
    }
    writer_->send(OutputEvent{.type = std::string(event_type::streamFinished)});
    return false;
  }
  if (event.type != event_type::audio) throw HelperError(HelperError::Case::invalidEvent);
  if (!event.source_id || !event.pcm_base64) throw HelperError(HelperError::Case::invalidEvent);
  const std::optional<std::string> bytes = decodeBase64(*event.pcm_base64);
  if (!bytes) throw HelperError(HelperError::Case::invalidEvent);
  std::shared_ptr<SourceAnalyzer> analyzer;
  std::shared_ptr<SourceAnalyzer> referenceTaker;
  {
    std::lock_guard lock(mutex_);
    const auto it = analyzers_.find(*event.source_id);
    if (it == analyzers_.end()) throw HelperError(HelperError::Case::invalidEvent);
    analyzer = it->second;
    if (*event.source_id == kMeetingSource) {
      const auto user = analyzers_.find(kUserSource);
      if (user != analyzers_.end() && user->second->takesReference()) referenceTaker = user->second;
    }
  }
  const AcceptedAudio accepted = analyzer->append(*bytes);
  // The reference tap: the microphone's front end hears the meeting audio
  // the moment it is accepted, one line at a time, so both sources' input
  // timelines advance in step with the host's lines.
  if (referenceTaker) referenceTaker->appendReference(accepted);
  return true;
}

}  // namespace veskar
