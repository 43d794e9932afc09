// Coordinator: readies the speech engine for the locale, creates one
// SourceAnalyzer per source, routes every input event and ends the stream.
// It owns the EventWriter through which its own events and everything its
// analyzers send reach standard output.
//
// Thread rules: driven by the input loop alone, one call at a time; mutex_
// keeps the map consistent should anyone else look at it.
#ifndef VESKAR_COORDINATION_COORDINATOR_H_
#define VESKAR_COORDINATION_COORDINATOR_H_

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/speech_engine.h"
#include "protocol/event_writer.h"
#include "protocol/events.h"
#include "transcription/source_analyzer.h"

namespace veskar {

enum class EchoCancellation { off, on };
enum class DroppedChunks { unreported, reported };

// How the stream is run, beyond its locale and sources.
struct StreamOptions {
  // On: the microphone's (source 0's) front end cancels the echo of the
  // meeting audio (source 1) when both sources are present.
  EchoCancellation echoCancellation = EchoCancellation::off;
  // Reported: after "finish", each source that dropped waiting chunks says
  // how many on standard error (for benchmarks; no event carries it).
  DroppedChunks droppedChunks = DroppedChunks::unreported;
};

// What the input loop needs of the stream: a start and one call per event.
class StreamCoordinator {
 public:
  virtual ~StreamCoordinator() = default;
  // Readies the stream; returns the locale in use. Throws on any failure.
  virtual Locale start(const Locale& locale, const std::vector<SourceId>& sources, const StreamOptions& options) = 0;
  // Handles one event. Returns false once the stream is over ("finish").
  // Throws when the event is rejected; the stream goes on.
  virtual bool consume(const InputEvent& event) = 0;
};

class Coordinator final : public StreamCoordinator {
 public:
  // `engine` must outlive the Coordinator and its analyzers.
  explicit Coordinator(SpeechEngine& engine, OutputSink& sink = standardOutput());

  // Checks availability, resolves the locale, installs the model when it is
  // missing ("stream.status"), reserves the locale, creates the analyzers of
  // all sources at once, each on a thread of its own, and sends
  // "stream.ready" once every one is made. With echo cancellation on and
  // both sources, the microphone's front end gets the echo-cancellation
  // stage. Throws HelperError transcriberUnavailable, unsupportedLocale or
  // assetRequestUnavailable, the canceller's EchoCancellerError, and the
  // engine's and the analyzers' errors unchanged (when several sources
  // fail, the error of the first in the order given), after finishing the
  // analyzers of the sources that were made.
  Locale start(const Locale& locale, const std::vector<SourceId>& sources,
               const StreamOptions& options = {}) override;

  // "audio": decodes the Base64 audio and appends it to the source's
  // analyzer; the meeting's audio also goes, as reference, to the
  // microphone's front end when that uses it. "finish": finishes every
  // analyzer in turn, sends
  // "stream.finished" and returns false. Throws HelperError invalidEvent
  // for any other type and for unusable audio fields, and the analyzer's
  // errors unchanged.
  bool consume(const InputEvent& event) override;

 private:
  SpeechEngine& engine_;
  const std::shared_ptr<EventWriter> writer_;
  // State below is guarded by mutex_.
  std::mutex mutex_;
  std::map<SourceId, std::shared_ptr<SourceAnalyzer>> analyzers_;
  DroppedChunks droppedChunks_ = DroppedChunks::unreported;
};

}  // namespace veskar

#endif  // VESKAR_COORDINATION_COORDINATOR_H_
