/*
 * Splits settings text into checked "-name value" word lists, reads the benchmark override text
 * from the environment, and lays one list of pairs over another so that an override wins by name.
 * A caller parses both the fixed defaults and the override text, then merges them.
 */
#include "engines/pocketsphinx/decoder_settings.h"

#include <cstdlib>

#include "engine/speech_engine.h"

namespace veskar {

std::vector<std::string> parseDecoderSettings(std::string_view text) {
  std::vector<std::string> words;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n", position);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    position = end;
  }
  // Only the even positions are checked, and only after splitting, so a lone "-" or "wbeam" is
  // rejected, while a value that starts with '-' passes. A trailing name with no word after it
  // fails.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    if (words[i].size() < 2 || words[i].front() != '-') {
      throw SpeechEngineError("PocketSphinx settings: \"" + words[i] + "\" is not a setting's name (-name value)");
    }
    if (i + 1 == words.size()) throw SpeechEngineError("PocketSphinx settings: " + words[i] + " has no value");
  }
  return words;
}

std::string benchmarkDecoderSettings() {
  const char* text = std::getenv(kBenchDecoderSettingsVariable);
  return text != nullptr ? text : "";
}

std::vector<std::string> mergeDecoderSettings(std::span<const std::string> defaults,
                                              std::span<const std::string> overrides) {
  std::vector<std::string> merged(defaults.begin(), defaults.end());
  for (std::size_t i = 0; i + 1 < overrides.size(); i += 2) {
    bool replaced = false;
    // Every pair with the same name in `merged` is replaced, not just the first. Example: defaults
    // "-beam 1e-40" with overrides "-beam 1e-30 -pl_window 5" give "-beam 1e-30 -pl_window 5".
    for (std::size_t j = 0; j + 1 < merged.size(); j += 2) {
      if (merged[j] == overrides[i]) {
        merged[j + 1] = overrides[i + 1];
        replaced = true;
      }
    }
    if (!replaced) {
      merged.push_back(overrides[i]);
      merged.push_back(overrides[i + 1]);
    }
  }
  return merged;
}

}  // namespace veskar
