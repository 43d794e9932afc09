/*
 * Runs one transcription as a single-threaded loop: it pumps the feed's audio into the helper
 * process and reads the helper's event lines into the view and the transcript files. It also
 * handles stopping by signal, a broken output or a failed feed. Once the helper's output has ended
 * it reaps the helper, writes the files a last time, prints the summary and picks the exit status.
 * The signal handlers only update sig_atomic_t flags, which the loop checks at the top of every
 * turn.
 */
#include "session.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "audio_devices.h"
#include "audio_file.h"
#include "wire_encoding.h"

namespace veskar::tools {

namespace {

using namespace std::chrono_literals;

// Live, the files are re-written at most this often while finals come:
// a crash loses at most the last few seconds.
constexpr auto kRewriteEvery = 1s;
// The status line and the view are redrawn at most this often.
constexpr auto kRefreshEvery = 50ms;

// A first SIGTERM or SIGHUP stops like a first Ctrl-C, but the one who sent
// it (a closing terminal, a logout, a service manager) waits for no long
// goodbye: the helper gets this long to finish the last words.
constexpr auto kGraceAfterTermination = 4s;

// Every SIGINT, SIGTERM and SIGHUP counts as a request to stop; the first
// SIGTERM or SIGHUP also names the exit status.
volatile sig_atomic_t stopRequests = 0;
// Kept from the first SIGTERM or SIGHUP; run() then exits with 128 plus this number.
volatile sig_atomic_t terminatingSignal = 0;
// Once set, run() drops the terminals on every turn.
volatile sig_atomic_t hungUp = 0;

// Only counts: a first request stops the feed, and a second one kills the helper.
extern "C" void onInterrupt(int) { stopRequests = stopRequests + 1; }
extern "C" void onTerminate(int signal) {
  if (terminatingSignal == 0) terminatingSignal = signal;
  if (signal == SIGHUP) hungUp = 1;
  stopRequests = stopRequests + 1;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double cpuSeconds(const rusage& usage) {
  // User plus system time, with seconds and microseconds added separately.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// SIGPIPE is ignored so that writing to a pipe whose reader is gone yields an error instead of
// ending the process. The handlers block no other signals while they run.
void installSignalHandlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
  action.sa_handler = onInterrupt;  // no SA_RESTART: waits end early
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = onTerminate;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

Session::Session(FeedKind kind, std::vector<int> sourceIds, AudioFeed& feed, HelperProcess& helper,
                 TranscriptView& view, StandardSink& sink, TranscriptFiles& files, bool stats)
    : kind_(kind),
      stats_(stats),
      sourceIds_(std::move(sourceIds)),
      feed_(feed),
      helper_(helper),
      view_(view),
      sink_(sink),
      files_(files),
      started_(Clock::now()) {}

// Index of the event's source in sourceIds_; -1 when the event names no source or one that is not
// known.
int Session::slotOf(const HelperEvent& event) const {
  if (!event.sourceId) return -1;
  for (std::size_t i = 0; i < sourceIds_.size(); ++i) {
    if (sourceIds_[i] == *event.sourceId) return static_cast<int>(i);
  }
  return -1;
}

void Session::handle(const HelperEvent& event, Clock::time_point now) {
  if (event.type == kStreamReady) {
    // Only the first stream.ready counts; a repeat changes nothing.
    if (readyAt_) return;
    readyAt_ = now;
    feed_.ready(now);
  } else if (event.type == kTranscriptUpsert) {
    const int slot = slotOf(event);
    // Only known sources move the feed's position; the view gets every upsert.
    if (slot >= 0) feed_.decoded(slot, event.endMs, event.isFinal, now);
    view_.upsert(event);
    if (event.isFinal && event.sourceId) {
      files_.add(FinalUtterance{*event.sourceId, event.utteranceId, event.startMs, event.endMs, event.text});
    }
  } else if (event.type == kStreamStatus) {
    view_.notice("helper: " + (event.message.empty() ? event.code : event.message));
  } else if (event.type == kStreamError) {
    // Remembered so that the same text arriving on standard error is not shown a second time.
    reportedMessages_.insert(event.message);
    std::string text = "helper error";
    if (!event.code.empty()) text += " (" + event.code + ")";
    if (event.sourceId) text += " on source " + std::to_string(*event.sourceId);
    text += ": " + event.message;
    if (event.fatal && !event.sourceId) text += " [fatal]";
    view_.notice(text);
    if (!event.fatal) return;
    // A fatal error without a source ends the whole stream; with a source, only that source is
    // retired.
    if (!event.sourceId) {
      fatal_ = true;
      feed_.stop();
      return;
    }
    const int slot = slotOf(event);
    if (slot >= 0) {
      feed_.retire(slot);
      ++failedSources_;
      // Example: with two sources, the second fatal source error stops the feed.
      if (failedSources_ >= static_cast<int>(sourceIds_.size())) feed_.stop();  // nothing left to transcribe
    }
  } else if (event.type == kStreamFinished) {
    // The first stream.finished fixes the time used in the summary.
    if (!finishedAt_) finishedAt_ = now;
  }
}

void Session::handleErrorLine(const std::string& line) {
  if (line.empty() || reportedMessages_.count(line) != 0) return;  // said already, as a stream.error
  view_.notice("helper: " + line);
}

// run() passes 2 for capture errors and 1 for audio file errors. The status is used only if
// nothing else failed.
void Session::feedFailed(const std::string& message, int status) {
  feedFailed_ = true;
  feedFailureStatus_ = status;
  view_.notice("veskar-transcribe: " + message + (readyAt_ ? "; finishing what was sent" : ""));
}

// Skipped when there are no files, or when nothing changed and it is not the last write. A failed
// write still sets filesWrittenAt_, so the live rewrite waits kRewriteEvery again. The same
// message is shown only once, except on the last write, and only a failed last write counts
// against the exit status.
void Session::writeFiles(bool last) {
  if (files_.empty() || (!files_.changed() && !last)) return;
  try {
    files_.writeAll();
    filesWrittenAt_ = Clock::now();
    lastFileError_.clear();
  } catch (const TranscriptFileError& error) {
    filesWrittenAt_ = Clock::now();  // tried: not again at once
    if (error.what() != lastFileError_ || last) view_.notice(std::string("veskar-transcribe: ") + error.what());
    lastFileError_ = error.what();
    if (last) filesFailed_ = true;
  }
}

int Session::run() {
  bool outputEnded = false, errorEnded = false;
  bool aborted = false;
  Clock::time_point lastRefresh{};
  while (!outputEnded) {
    Clock::time_point now = Clock::now();
    // The terminal is gone: nothing more can be shown, but the files still can be written.
    if (hungUp != 0) sink_.dropTerminals();
    // A second request, or the grace after a terminating signal running out, ends at once without
    // waiting for the helper.
    if (stopRequests >= 2 || (stopDeadline_ && now >= *stopDeadline_)) {
      aborted = true;
      helper_.kill(SIGKILL);
      break;
    }
    // Only SIGTERM or SIGHUP set a deadline; after a plain Ctrl-C the helper may take as long as
    // it needs until a second one.
    if (stopRequests >= 1 && !interrupted_) {
      interrupted_ = true;
      feed_.stop();
      if (terminatingSignal != 0) {
        stopDeadline_ = now + kGraceAfterTermination;
        view_.notice(std::string("stopping (") + ::sigabbrev_np(terminatingSignal) +
                     "): finishing what was sent, for at most " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kGraceAfterTermination).count()) +
                     " s");
      } else {
        view_.notice(readyAt_ ? "stopping: finishing what was sent (Ctrl-C again to stop at once)" : "stopping");
      }
    }
    if (sink_.outputBroken()) {  // nobody reads the transcript any more
      aborted = true;
      helper_.kill(SIGKILL);
      break;
    }

    // The finish, or the closed input, goes out once. A feed that is over before the helper is
    // ready and has not failed is pumped again on the next turn.
    if (!finishSent_) {
      bool over = false;
      try {
        over = feed_.pump(now, helper_);
      } catch (const CaptureError& error) {
        feedFailed(error.what(), 2);
        over = true;
      } catch (const AudioFileError& error) {
        feedFailed(error.what(), 1);
        over = true;
      }
      // Before the helper is ready, it takes no "finish": its start-up ends
      // with an error or with stream.ready, and the finish goes after that.
      if (over && readyAt_) {
        helper_.queueInput(finishLine());
        finishSent_ = true;
      } else if (over && !readyAt_ && feedFailed_) {
        helper_.closeInput();  // no audio will come: the helper ends at end of input
        finishSent_ = true;
      }
    }
    if (!helper_.flushInput()) feed_.stop();  // it stopped reading: its output ends soon
    feed_.watch(now, helper_);

    if (now - lastRefresh >= kRefreshEvery) {
      feed_.showStatus(view_, now);
      view_.refresh();
      lastRefresh = now;
    }
    // Only live sessions rewrite during the run; a file session writes once at the end.
    if (kind_ == FeedKind::live && (!filesWrittenAt_ || now - *filesWrittenAt_ >= kRewriteEvery)) writeFiles(false);

    // At most four descriptors: output always, then standard error, input and the feed's wake
    // descriptor when each applies.
    pollfd fds[4];
    nfds_t count = 0;
    const int outIndex = static_cast<int>(count);
    fds[count++] = pollfd{helper_.outputFd(), POLLIN, 0};
    int errIndex = -1, feedIndex = -1;
    if (helper_.errorFd() >= 0) {
      errIndex = static_cast<int>(count);
      fds[count++] = pollfd{helper_.errorFd(), POLLIN, 0};
    }
    // Input is watched only while bytes wait to be written, since a writable pipe would otherwise
    // end every ppoll() at once.
    if (helper_.pendingInput() > 0 && helper_.inputFd() >= 0) fds[count++] = pollfd{helper_.inputFd(), POLLOUT, 0};
    if (!finishSent_ && feed_.wakeFd() >= 0) {
      feedIndex = static_cast<int>(count);
      fds[count++] = pollfd{feed_.wakeFd(), POLLIN, 0};
    }
    // The wait ends at the feed's next wake, or earlier at the stop deadline, and never before
    // now. clamp() gives now for a deadline already past and the feed's wake for a deadline beyond
    // it.
    Clock::time_point wake = std::max(now, feed_.nextWake(now, helper_));
    if (stopDeadline_) wake = std::clamp(*stopDeadline_, now, wake);
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
    // Example: a wait of 1.25 s becomes {1, 250000000}.
    const timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    const int ready = ::ppoll(fds, count, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      view_.notice(std::string("veskar-transcribe: poll: ") + std::strerror(errno));
      aborted = true;
      break;
    }
    // A timeout or a signal (EINTR) goes back to the top, where the stop requests are checked.
    if (ready <= 0) continue;
    (void)feedIndex;  // the feed takes its audio at the top of the loop

    now = Clock::now();
    if (fds[outIndex].revents != 0) {
      // readOutputLines() sets outputEnded when the output ends, which ends the loop after this
      // turn.
      for (const std::string& line : helper_.readOutputLines(outputEnded)) {
        if (const std::optional<HelperEvent> event = parser_.parse(line)) {
          handle(*event, now);
        } else if (!line.empty()) {
          view_.notice("helper wrote a line that is not an event: " + line.substr(0, 200));
        }
      }
    }
    if (errIndex >= 0 && fds[errIndex].revents != 0) {
      for (const std::string& line : helper_.readErrorLines(errorEnded)) handleErrorLine(line);
    }
  }
  // Used as the end of wall time when no stream.finished came.
  const Clock::time_point end = Clock::now();
  feed_.stop();

  // What the helper still says on standard error after its output ended.
  helper_.closeInput();
  std::optional<ExitInfo> exit;
  // The helper gets 1 s to exit when a stop deadline was set, else 5 s. Its standard error is read
  // and shown every 20 ms meanwhile.
  for (const auto giveUp = Clock::now() + (stopDeadline_ ? 1s : 5s); !(exit = helper_.poll()) && Clock::now() < giveUp;) {
    bool ended = false;
    if (helper_.errorFd() >= 0) {
      for (const std::string& line : helper_.readErrorLines(ended)) handleErrorLine(line);
    }
    std::this_thread::sleep_for(20ms);
  }
  // Killed and waited for, so that `exit` holds a status and the resource usage below.
  if (!exit) {
    helper_.kill(SIGKILL);
    exit = helper_.wait();
  }
  // Lines the helper wrote just before it exited.
  if (helper_.errorFd() >= 0) {
    bool ended = false;
    for (const std::string& line : helper_.readErrorLines(ended)) handleErrorLine(line);
  }
  view_.close();
  writeFiles(true);

  int status = 0;
  // A failed feed has already said why, so only a helper that failed on its own gets this notice.
  if (!readyAt_) {
    if (!feedFailed_) view_.notice("veskar-transcribe: the helper did not start (" + exit->describe() + ")");
    status = 2;
  } else if (!finishedAt_ && !aborted) {
    view_.notice("veskar-transcribe: the helper ended before finishing the stream (" + exit->describe() + ")");
    status = 2;
  } else if (!aborted && !(exit->exited && exit->status == 0)) {
    view_.notice("veskar-transcribe: the helper ended with " + exit->describe());
    status = 2;
  }
  // Fatal errors and failed sources give 2 over any earlier choice; the feed's and the files'
  // statuses only fill a zero.
  if (fatal_ || failedSources_ > 0) status = 2;
  if (feedFailed_ && status == 0) status = feedFailureStatus_;
  if (filesFailed_ && status == 0) status = 1;

  if (readyAt_) {
    Summary summary;
    summary.audioSeconds = feed_.sentSeconds();
    summary.sources = static_cast<int>(sourceIds_.size());
    summary.startupSeconds = seconds(*readyAt_ - started_);
    // From ready to stream.finished, or to the end of the loop when it never came; start-up time
    // is counted separately.
    summary.wallSeconds = seconds(finishedAt_.value_or(end) - *readyAt_);
    summary.helperCpuSeconds = cpuSeconds(exit->usage);
    summary.utterances = view_.finalCount();
    summary.stats = stats_;
    for (const int sourceId : sourceIds_) {
      const auto& all = files_.utterances();
      summary.utterancesBySpeaker.emplace_back(
          speakerName(sourceId),
          static_cast<int>(std::count_if(all.begin(), all.end(), [&](const FinalUtterance& u) { return u.sourceId == sourceId; })));
    }
    if (!filesFailed_) summary.filesWritten = files_.paths();
    // Live, a stop is how a recording ends and still counts as complete; a file stopped early does
    // not.
    summary.complete = finishedAt_.has_value() && (kind_ == FeedKind::live || !interrupted_) && failedSources_ == 0 &&
                       !fatal_ && !feedFailed_ && !aborted;
    summary.interrupted = (kind_ == FeedKind::file && interrupted_) || aborted;
    feed_.summarize(summary);
    if (kind_ == FeedKind::live) {
      rusage self{};
      ::getrusage(RUSAGE_SELF, &self);
      summary.toolCpuSeconds = cpuSeconds(self);
    }
    sink_.write(Stream::err, summaryText(summary));
  }
  // Example: SIGTERM (15) gives 143, ahead of any other status.
  if (terminatingSignal != 0) return 128 + terminatingSignal;
  if (status != 0) return status;
  // An abort because nobody reads the output anymore exits 0; any other abort exits 130.
  if (aborted) return sink_.outputBroken() ? 0 : 130;
  // A file stopped early is an incomplete transcript; live, Ctrl-C is how
  // a recording ends.
  if (interrupted_ && kind_ == FeedKind::file) return 130;
  return 0;
}

}  // namespace veskar::tools
