/*
 * Records live audio from a PulseAudio-protocol sound server on the library's own thread and hands
 * it to the owner's thread. The constructor starts the threaded main loop, connects a context and
 * subscribes to device changes. devices() then queries the server, sources and sinks, and record()
 * opens one mono 16 kHz stream per input. Read callbacks on the library's thread append samples to
 * each Recording's buffer under the mutex and bump the eventfd, and take() drains the eventfd and
 * moves the buffers out. Library objects are touched only under the main-loop lock, and every
 * blocking wait goes through waitFor() with its timeout. Failures seen on the library's thread (a
 * lost connection, a recording that ended) are stored as text and raised by take() on the owner's
 * thread.
 */
#include "pulse_capture.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

namespace veskar::tools {

namespace {

// How long the server may take to answer a connection, a query or the
// start of a recording.
constexpr pa_usec_t kAnswerTimeout = 5 * PA_USEC_PER_SEC;

}  // namespace

// All state shared between the owner's thread and the library's thread, reached from the C
// callbacks through their userdata pointer.
struct PulseCapture::Impl {
  // One stream per input. It is held by unique_ptr so that its address, passed to the stream
  // callbacks as userdata, stays put while the vector grows. `owner` lets those static callbacks
  // reach the mutex, the loop and wake().
  struct Recording {
    Impl* owner = nullptr;
    CaptureInput input;
    // Under the main-loop lock.
    pa_stream* stream = nullptr;
    // Set only once the stream reached READY, so that a later failure is reported through
    // `failure`. A stream that never ran is reported by connect() throwing instead.
    bool running = false;
    // Guarded by owner->mutex.
    std::vector<int16_t> delivered;
    // Empty while the recording is fine; take() moves it out, so each ending is reported once.
    std::string failure;
  };

  // Constant after construction.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Each wake() adds one to the eventfd counter, and take() reads the counter back to zero, so the
  // descriptor is readable exactly while something is untaken.
  int wakeFd = -1;

  // Filled by record(), then constant.
  std::vector<std::unique_ptr<Recording>> recordings;
  // Under the main-loop lock.
  bool connected = false;
  // Set by the timer that waitFor() arms; reset at the start of every wait.
  bool answerOverdue = false;

  // Guarded by mutex: what the library's thread hands to the owner.
  std::mutex mutex;
  std::string connectionFailure;
  // Set by the subscription callback, cleared by takeDevicesChanged().
  bool devicesChanged = false;

  ~Impl();
  // Writes the 8-byte value 1 that an eventfd expects. The result is ignored: the descriptor only
  // has to become readable.
  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
  }
  // Text of the context's last error code; meaningful only right after a library call failed.
  std::string error() const { return pa_strerror(pa_context_errno(context)); }
  // Waits (with the main-loop lock held) until `done` or the answer timeout;
  // false on timeout. The lock is released while waiting so that the
  // library's thread can run the callbacks that make `done` true.
  bool waitFor(const std::function<bool()>& done);
  // Runs `operation` to its end; throws CaptureError naming `what`.
  void finish(pa_operation* operation, const char* what);
  // With the main-loop lock held: connects `recording` to its input and
  // waits until it runs. Throws CaptureError.
  void connect(Recording& recording);
  // With the main-loop lock held: ends the recording's stream, if any.
  static void disconnect(Recording& recording);

  // Read by connect() to size each fragment; record() stores the caller's value before any stream
  // connects.
  int fragmentMs = 50;
};

// The callbacks are cleared first so that nothing calls back into this Recording once its stream
// is gone. The unref drops the reference taken by pa_stream_new(). `stream` left null marks the
// slot as empty, and calling this again does nothing.
void PulseCapture::Impl::disconnect(Recording& recording) {
  if (recording.stream == nullptr) return;
  pa_stream_set_state_callback(recording.stream, nullptr, nullptr);
  pa_stream_set_read_callback(recording.stream, nullptr, nullptr);
  pa_stream_disconnect(recording.stream);
  pa_stream_unref(recording.stream);
  recording.stream = nullptr;
  recording.running = false;
}

// impl_ is a complete member, so it is destroyed even when the constructor throws half-way; hence
// the null and negative checks. Streams and context are taken down under the lock with their
// callbacks cleared, and only then is the loop unlocked, stopped (which ends its thread) and
// freed.
PulseCapture::Impl::~Impl() {
  if (loop != nullptr) {
    pa_threaded_mainloop_lock(loop);
    for (const auto& recording : recordings) disconnect(*recording);
    if (context != nullptr) {
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
  if (wakeFd >= 0) ::close(wakeFd);
}

// Arms a one-shot timer on the context's loop kAnswerTimeout from now whose callback marks the
// wait overdue and signals. Every callback that can make `done` true also signals the loop, so the
// loop re-checks `done` after each signal. done() is evaluated once more at the end, so an answer
// that came together with the timeout still counts.
bool PulseCapture::Impl::waitFor(const std::function<bool()>& done) {
  // A timeout from an earlier wait must not end this one at once.
  answerOverdue = false;
  pa_time_event* timer = pa_context_rttime_new(
      context, pa_rtclock_now() + kAnswerTimeout,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        Impl* self = static_cast<Impl*>(userdata);
        self->answerOverdue = true;
        pa_threaded_mainloop_signal(self->loop, 0);
      },
      this);
  while (!done() && !answerOverdue) pa_threaded_mainloop_wait(loop);
  // Freed here so that a timer that has not fired cannot set answerOverdue during a later wait.
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(timer);
  return done();
}

// A null operation means the request never went out, and the context's error says why. Otherwise
// the wait lasts until the operation is DONE or CANCELLED; the operation's callback must signal
// the loop for that to be noticed.
void PulseCapture::Impl::finish(pa_operation* operation, const char* what) {
  if (operation == nullptr) throw CaptureError(std::string("the sound server refused ") + what + ": " + error());
  const bool done = waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // Released on both paths, before any throw.
  pa_operation_unref(operation);
  if (!done) throw CaptureError(std::string("the sound server did not answer ") + what);
}

namespace {

// Holds the main-loop lock for a scope.
class LoopLock {
 public:
  // Scoped so that every exception thrown under the lock also releases it.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// " at <address>" when PULSE_SERVER is set and non-empty, else empty, for the connection error
// messages.
std::string serverHint() {
  const char* server = std::getenv("PULSE_SERVER");
  std::string hint = server != nullptr && *server != '\0' ? std::string(" at ") + server : std::string();
  return hint;
}

}  // namespace

// Order matters: the state callback is installed before the loop starts so that no state change is
// missed, the loop runs before the connect so that the connect can be answered, and the
// subscription comes after READY.
PulseCapture::PulseCapture(const std::string& clientName) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // Non-blocking so that take()'s read returns at once when the counter is zero rather than
  // blocking the owner.
  impl.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl.wakeFd < 0) throw CaptureError("cannot make an event descriptor for the capture");
  impl.loop = pa_threaded_mainloop_new();
  if (impl.loop == nullptr) throw CaptureError("cannot make the sound server's main loop");
  impl.context = pa_context_new(pa_threaded_mainloop_get_api(impl.loop), clientName.c_str());
  if (impl.context == nullptr) throw CaptureError("cannot make a sound server connection");
  pa_context_set_state_callback(
      impl.context,
      [](pa_context* context, void* userdata) {
        Impl* self = static_cast<Impl*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        // `connected` separates a failure during start-up, which the constructor's own wait sees
        // and throws, from a lost connection later, which only take() can report.
        if (state == PA_CONTEXT_READY) self->connected = true;
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->connected) {
          {
            std::lock_guard lock(self->mutex);
            self->connectionFailure = "lost the connection to the sound server: " + self->error();
          }
          self->wake();
        }
        // Signals on every state change so that any waitFor() in progress re-checks its condition.
        pa_threaded_mainloop_signal(self->loop, 0);
      },
      &impl);

  // The library's thread takes no signals: they stay with the tool's loop,
  // whose waits they must interrupt.
  sigset_t all, previous;
  sigfillset(&all);
  // A new thread inherits the creating thread's signal mask, so all signals are blocked just for
  // the start and the previous mask is restored at once.
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const int started = pa_threaded_mainloop_start(impl.loop);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started < 0) throw CaptureError("cannot start the sound server's main loop");

  // Held through the connect, the waits and the subscription; waitFor() releases it only inside
  // pa_threaded_mainloop_wait().
  LoopLock lock(impl.loop);
  // Never start a sound server of our own: a missing one is the user's to know.
  if (pa_context_connect(impl.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw CaptureError("cannot connect to the sound server" + serverHint() + ": " + impl.error() +
                       " (is PulseAudio, or PipeWire with pipewire-pulse, running?)");
  }
  // Ends on READY or on any terminal state (failed, terminated), which PA_CONTEXT_IS_GOOD rejects.
  const bool answered = impl.waitFor([&] {
    const pa_context_state_t state = pa_context_get_state(impl.context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  // The state is checked again rather than trusting `answered`, which is also true when the
  // context failed.
  if (pa_context_get_state(impl.context) != PA_CONTEXT_READY) {
    throw CaptureError("cannot connect to the sound server" + serverHint() + ": " +
                       (answered ? impl.error() : std::string("no answer")) +
                       " (is PulseAudio, or PipeWire with pipewire-pulse, running?)");
  }
  // Devices that come and go and defaults that move (headphones plugged in
  // during a call) are news for the owner, who looks at the devices again.
  pa_context_set_subscribe_callback(
      impl.context,
      [](pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
        // Any server, source or sink event (new, change, remove) only sets the flag; the owner
        // reads the devices again through devices().
        Impl* self = static_cast<Impl*>(userdata);
        {
          std::lock_guard lock(self->mutex);
          self->devicesChanged = true;
        }
        self->wake();
      },
      &impl);
  // The server mask covers moves of the default input and output; the completion callback only
  // signals so that finish() can end its wait.
  impl.finish(pa_context_subscribe(
                  impl.context,
                  static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                                      PA_SUBSCRIPTION_MASK_SINK),
                  [](pa_context*, int, void* userdata) {
                    pa_threaded_mainloop_signal(static_cast<Impl*>(userdata)->loop, 0);
                  },
                  &impl),
              "a subscription to its changes");
}

PulseCapture::~PulseCapture() = default;

// Three queries run one after another, each finished before the next starts, all under one hold of
// the lock. The callbacks fill `list` through the Query that is passed as userdata.
DeviceList PulseCapture::devices() {
  Impl& impl = *impl_;
  DeviceList list;
  LoopLock lock(impl.loop);
  struct Query {
    Impl* impl;
    DeviceList* list;
  } query{&impl, &list};
  impl.finish(pa_context_get_server_info(
                  impl.context,
                  [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* q = static_cast<Query*>(userdata);
                    if (info != nullptr) {
                      // Missing names become empty strings. A missing server name reads "?",
                      // followed by the version.
                      q->list->defaultSource = info->default_source_name != nullptr ? info->default_source_name : "";
                      q->list->defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
                      q->list->server = std::string(info->server_name != nullptr ? info->server_name : "?") + " " +
                                        (info->server_version != nullptr ? info->server_version : "");
                    }
                    pa_threaded_mainloop_signal(q->impl->loop, 0);
                  },
                  &query),
              "the server information");
  impl.finish(pa_context_get_source_info_list(
                  impl.context,
                  [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                    auto* q = static_cast<Query*>(userdata);
                    // A list callback runs once per item and once more with eol set. Only items
                    // are added, but every call signals so that the wait re-checks the operation's
                    // state.
                    if (eol == 0 && info != nullptr) {
                      q->list->sources.push_back(AudioDevice{
                          info->name, info->description != nullptr ? info->description : "",
                          info->monitor_of_sink != PA_INVALID_INDEX && info->monitor_of_sink_name != nullptr
                              ? info->monitor_of_sink_name
                              : ""});
                    }
                    pa_threaded_mainloop_signal(q->impl->loop, 0);
                  },
                  &query),
              "the list of inputs");
  impl.finish(pa_context_get_sink_info_list(
                  impl.context,
                  [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                    auto* q = static_cast<Query*>(userdata);
                    if (eol == 0 && info != nullptr) {
                      q->list->sinks.push_back(AudioDevice{info->name,
                                                           info->description != nullptr ? info->description : "",
                                                           info->monitor_source_name != nullptr ? info->monitor_source_name : ""});
                    }
                    pa_threaded_mainloop_signal(q->impl->loop, 0);
                  },
                  &query),
              "the list of outputs");
  return list;
}

namespace {

// PA_ERR_KILLED and PA_ERR_NOENTITY are worded as the device going away; any other code as a
// failed recording.
std::string describeFailure(const CaptureInput& input, int error) {
  const std::string what = "the " + input.role + " '" + input.device + "'";
  if (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY) {
    return what + " went away (" + pa_strerror(error) + ")";
  }
  return "recording " + what + " failed: " + pa_strerror(error);
}

}  // namespace

// The server converts whatever the device delivers into the spec asked for, 16-bit little-endian
// mono at kCaptureSampleRate. The callbacks get the Recording as userdata, and the function
// returns only once the stream is READY, or throws with the slot left empty.
void PulseCapture::Impl::connect(Recording& recording) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kCaptureSampleRate, 1};
  pa_channel_map mono;
  pa_channel_map_init_mono(&mono);
  const CaptureInput& input = recording.input;
  const std::string name = "veskar-transcribe " + input.role;
  recording.stream = pa_stream_new(context, name.c_str(), &spec, &mono);
  if (recording.stream == nullptr) throw CaptureError("cannot make a recording: " + error());
  pa_stream_set_state_callback(
      recording.stream,
      [](pa_stream* stream, void* userdata) {
        auto* r = static_cast<Recording*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // Same pattern as the context's state callback: a failure is reported as an ending only if
        // the stream had run.
        if (state == PA_STREAM_READY) r->running = true;
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && r->running) {
          {
            std::lock_guard lock(r->owner->mutex);
            r->failure = describeFailure(r->input, pa_context_errno(pa_stream_get_context(stream)));
          }
          r->owner->wake();
        }
        pa_threaded_mainloop_signal(r->owner->loop, 0);
      },
      &recording);
  // Drains every readable fragment in one call. pa_stream_peek() gives a pointer and a size per
  // fragment, and pa_stream_drop() releases it. There is one wake() per call, not one per
  // fragment.
  pa_stream_set_read_callback(
      recording.stream,
      [](pa_stream* stream, size_t, void* userdata) {
        auto* r = static_cast<Recording*>(userdata);
        const void* data = nullptr;
        size_t bytes = 0;
        bool delivered = false;
        while (pa_stream_readable_size(stream) > 0) {
          // A failed peek records the failure and stops draining; the wake still follows.
          if (pa_stream_peek(stream, &data, &bytes) < 0) {
            std::lock_guard lock(r->owner->mutex);
            r->failure = describeFailure(r->input, pa_context_errno(pa_stream_get_context(stream)));
            delivered = true;  // the failure is news too
            break;
          }
          // A zero size means nothing is buffered, and there is no fragment to drop.
          if (bytes == 0) break;
          {
            std::lock_guard lock(r->owner->mutex);
            // Example: a 50 ms fragment is 1600 bytes, i.e. 800 samples.
            const std::size_t samples = bytes / sizeof(int16_t);
            if (data == nullptr) {
              r->delivered.insert(r->delivered.end(), samples, 0);  // a gap: silence keeps the timeline
            } else {
              const auto* first = static_cast<const int16_t*>(data);
              r->delivered.insert(r->delivered.end(), first, first + samples);
            }
          }
          // Dropped only after the copy, outside the mutex.
          pa_stream_drop(stream);
          delivered = true;
        }
        if (delivered) r->owner->wake();
      },
      &recording);
  pa_buffer_attr attributes;
  // -1 leaves a value to the server; only the fragment size is asked for, and
  // PA_STREAM_ADJUST_LATENCY lets the server tune the device's latency to it.
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
  // Example: fragmentMs 50 gives 16000 * 2 * 50 / 1000 = 1600 bytes per fragment.
  attributes.fragsize = static_cast<uint32_t>(kCaptureSampleRate * sizeof(int16_t) * fragmentMs / 1000);
  // The recording stays on its device; the owner decides where to go next.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  // The message is built before disconnect() drops the stream, which leaves the slot empty as
  // restart() promises.
  if (pa_stream_connect_record(recording.stream, input.device.c_str(), &attributes, flags) < 0) {
    const std::string failure = describeFailure(input, pa_context_errno(context));
    disconnect(recording);
    throw CaptureError(failure);
  }
  const bool answered = waitFor([&] {
    const pa_stream_state_t state = pa_stream_get_state(recording.stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  // As in the constructor, the state itself decides; `answered` only picks the wording.
  if (pa_stream_get_state(recording.stream) != PA_STREAM_READY) {
    const std::string failure = answered ? describeFailure(input, pa_context_errno(context))
                                         : "the sound server did not start recording the " + input.role + " '" +
                                               input.device + "'";
    disconnect(recording);
    throw CaptureError(failure);
  }
}

// Every Recording exists before any connects, so slot numbers match `inputs` even when a connect
// throws. Recordings connected before that one keep running, and the ones after it stay without a
// stream.
void PulseCapture::record(const std::vector<CaptureInput>& inputs, int fragmentMs) {
  Impl& impl = *impl_;
  LoopLock lock(impl.loop);
  impl.fragmentMs = fragmentMs;
  for (const CaptureInput& input : inputs) {
    auto recording = std::make_unique<Impl::Recording>();
    recording->owner = &impl;
    recording->input = input;
    impl.recordings.push_back(std::move(recording));
  }
  for (const auto& recording : impl.recordings) impl.connect(*recording);
}

// at() throws std::out_of_range for a slot that record() did not make. The old stream is
// disconnected before the buffers are cleared, so no more audio from it can arrive.
void PulseCapture::restart(std::size_t slot, const CaptureInput& input) {
  Impl& impl = *impl_;
  LoopLock lock(impl.loop);
  Impl::Recording& recording = *impl.recordings.at(slot);
  Impl::disconnect(recording);
  {
    // The buffer and the failure are shared with take(), so they change only under the mutex.
    std::lock_guard guard(impl.mutex);
    recording.delivered.clear();  // the old device's last words went with it
    recording.failure.clear();
  }
  recording.input = input;
  impl.connect(recording);
}

// std::exchange returns the flag and clears it in one step under the mutex, so each change is
// reported once.
bool PulseCapture::takeDevicesChanged() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->devicesChanged, false);
}

int PulseCapture::wakeFd() const { return impl_->wakeFd; }

// audio is only resized, never cleared, so earlier contents stay and new samples are appended.
// ended is reset for every slot on each call. The throw comes after the lock is released and after
// all audio was moved.
void PulseCapture::take(std::vector<std::vector<int16_t>>& audio, std::vector<std::string>& ended) {
  Impl& impl = *impl_;
  std::string failure;
  {
    std::lock_guard lock(impl.mutex);
    // Drained under the lock: audio delivered after this is announced anew.
    uint64_t count;
    // The result is ignored: on a non-blocking eventfd with a zero counter the read just fails.
    [[maybe_unused]] const ssize_t got = ::read(impl.wakeFd, &count, sizeof count);
    audio.resize(impl.recordings.size());
    ended.assign(impl.recordings.size(), std::string());
    for (std::size_t i = 0; i < impl.recordings.size(); ++i) {
      std::vector<int16_t>& delivered = impl.recordings[i]->delivered;
      audio[i].insert(audio[i].end(), delivered.begin(), delivered.end());
      delivered.clear();
      ended[i] = std::exchange(impl.recordings[i]->failure, std::string());
    }
    // Copied, not cleared: once the connection is lost, every later take() throws again.
    failure = impl.connectionFailure;
  }
  if (!failure.empty()) throw CaptureError(failure);
}

}  // namespace veskar::tools
