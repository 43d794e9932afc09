// The settings a PocketSphinx decoder is made with beyond its model files:
// the library's own command-line flags, as "-name value" pairs.
//
// Hosts configure the helper on its command line only; these settings are
// fixed in decoder.cc. Benchmarks that compare other values name them in
// the environment variable VESKAR_BENCH_DECODER_SETTINGS (for example
// "-wbeam 1e-30 -maxhmmpf 3000"), so that a setting is chosen by
// measurement on the same binary.
#ifndef VESKAR_ENGINES_POCKETSPHINX_DECODER_SETTINGS_H_
#define VESKAR_ENGINES_POCKETSPHINX_DECODER_SETTINGS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskar {

// The environment variable read by benchmarkDecoderSettings().
inline constexpr const char* kBenchDecoderSettingsVariable = "VESKAR_BENCH_DECODER_SETTINGS";

// `text` split at white space into "-name value" pairs. Throws
// SpeechEngineError naming the fault when a name does not start with '-' or
// has no value.
std::vector<std::string> parseDecoderSettings(std::string_view text);

// The text of kBenchDecoderSettingsVariable; empty when it is unset.
std::string benchmarkDecoderSettings();

// `defaults` with each pair of `overrides` replacing the pair of the same
// name, or added after them when there is none. REQUIRES: both are lists of
// pairs, as parseDecoderSettings() returns.
std::vector<std::string> mergeDecoderSettings(std::span<const std::string> defaults,
                                              std::span<const std::string> overrides);

}  // namespace veskar

#endif  // VESKAR_ENGINES_POCKETSPHINX_DECODER_SETTINGS_H_
