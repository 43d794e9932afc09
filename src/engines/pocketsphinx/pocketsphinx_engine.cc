#include "engines/pocketsphinx/pocketsphinx_engine.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "engine/locale_match.h"
#include "engine/streaming_analyzer.h"
#include "engine/vocabulary_file.h"
#include "engines/pocketsphinx/decoder.h"
#include "engines/pocketsphinx/model_files.h"
#include "engines/pocketsphinx/reduced_dictionary.h"
#include "engines/pocketsphinx/vocabulary_words.h"
#include "veskar_config.h"

namespace veskar {
namespace {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (!file || !(text << file.rdbuf())) return std::nullopt;
  return text.str();
}

}  // namespace

// Made once, by whichever decoder loads first; the others wait for it (a
// few hundredths of a second) rather than read the whole dictionary.
struct PocketSphinxEngine::SharedDictionary {
  std::shared_ptr<const ReducedDictionary> get(const ModelPaths& paths) {
    std::call_once(made, [&] { dictionary = ReducedDictionary::make(paths); });
    return dictionary;
  }

  std::once_flag made;
  std::shared_ptr<const ReducedDictionary> dictionary;  // written once, under `made`
};

// Read once, by whichever decoder loads first; a bad file fails every
// decoder's load with the same message.
struct PocketSphinxEngine::SharedVocabulary {
  const std::vector<PronouncedWord>& get(const std::filesystem::path& file, const ModelPaths& paths) {
    std::call_once(made, [&] {
      try {
        const std::vector<VocabularyWord> words = readVocabularyFile(file);
        const std::optional<std::string> dictionary = readWholeFile(paths.dictionary);
        if (!dictionary) throw SpeechEngineError("PocketSphinx could not read " + paths.dictionary.string());
        pronounced = pronouncedWords(words, dictionaryPhones(*dictionary), file.string());
      } catch (const SpeechEngineError& error) {
        failure = error.what();
      }
    });
    if (failure) throw SpeechEngineError(*failure);
    return pronounced;
  }

  std::once_flag made;
  // Written once, under `made`.
  std::vector<PronouncedWord> pronounced;
  std::optional<std::string> failure;
};

std::string PocketSphinxEngine::defaultModelDirectory() { return std::string(config::kModelDirectory); }

Locale PocketSphinxEngine::servedLocale() { return Locale{"en_US"}; }

PocketSphinxEngine::PocketSphinxEngine(std::shared_ptr<const PocketSphinxLibrary> library, std::string modelDirectory,
                                       std::filesystem::path speechDetectorModel, std::string decoderSettings,
                                       RecognitionOptions recognition)
    : library_(std::move(library)),
      modelDirectory_(std::move(modelDirectory)),
      speechDetectorModel_(std::move(speechDetectorModel)),
      decoderSettings_(std::move(decoderSettings)),
      recognition_(std::move(recognition)),
      dictionary_(std::make_shared<SharedDictionary>()),
      vocabulary_(std::make_shared<SharedVocabulary>()) {}

bool PocketSphinxEngine::isAvailable() { return library_ != nullptr; }

std::optional<Locale> PocketSphinxEngine::supportedLocale(const Locale& locale) {
  if (!localesAreEquivalent(locale.identifier, servedLocale().identifier)) return std::nullopt;
  return servedLocale();
}

std::shared_ptr<SpeechTranscriber> PocketSphinxEngine::makeTranscriber(const Locale& locale, TranscriptionPreset) {
  if (!supportedLocale(locale)) {
    throw SpeechEngineError("PocketSphinx has no speech model for the locale \"" + locale.identifier + "\"");
  }
  return std::make_shared<StreamingTranscriber>();
}

AssetStatus PocketSphinxEngine::assetStatus(const Modules& modules) {
  for (const auto& module : modules) {
    if (!std::dynamic_pointer_cast<StreamingTranscriber>(module)) return AssetStatus::unsupported;
  }
  return findMissingModelFile(modelDirectory_) ? AssetStatus::supported : AssetStatus::installed;
}

std::optional<AssetInstallationRequest> PocketSphinxEngine::assetInstallationRequest(const Modules&) {
  return std::nullopt;
}

bool PocketSphinxEngine::reserve(const Locale&) { return true; }

std::optional<AudioFormat> PocketSphinxEngine::bestAvailableAudioFormat(const Modules&) {
  return streamingDecoderFormat();
}

std::shared_ptr<SpeechAnalyzer> PocketSphinxEngine::makeAnalyzer(const Modules& modules, const SpeechAnalyzerOptions&) {
  if (!library_) throw SpeechEngineError("PocketSphinx is not available");
  if (modules.empty()) throw SpeechEngineError("PocketSphinx was asked for an analyzer without a transcriber");
  std::vector<std::shared_ptr<StreamingTranscriber>> transcribers;
  for (const auto& module : modules) {
    auto transcriber = std::dynamic_pointer_cast<StreamingTranscriber>(module);
    if (!transcriber) throw SpeechEngineError("PocketSphinx cannot drive a transcriber of another engine");
    transcribers.push_back(std::move(transcriber));
  }
  for (std::size_t i = 0; i < transcribers.size(); ++i) {
    if (!transcribers[i]->claim()) {
      for (std::size_t j = 0; j < i; ++j) transcribers[j]->release();
      throw SpeechEngineError("PocketSphinx transcriber already belongs to an analyzer");
    }
  }
  return std::make_shared<StreamingAnalyzer>(
      "PocketSphinx",
      [library = library_, directory = modelDirectory_, settings = decoderSettings_, dictionary = dictionary_,
       file = recognition_.vocabulary, vocabulary = vocabulary_] {
        std::optional<std::string> path;
        if (!findMissingModelFile(directory)) {
          if (std::shared_ptr<const ReducedDictionary> reduced = dictionary->get(modelPaths(directory))) {
            path = reduced->path();
          }
        }
        std::unique_ptr<PocketSphinxDecoder> decoder = PocketSphinxDecoder::load(library, directory, settings, path);
        if (file) {
          const std::vector<DictionaryEntry> additions = dictionaryAdditions(
              vocabulary->get(*file, modelPaths(directory)),
              [&](const std::string& word) { return decoder->pronunciation(word); });
          if (!additions.empty()) decoder->addWords(additions);
        }
        return decoder;
      },
      [model = speechDetectorModel_] { return SileroSpeechDetector::load(model); }, std::move(transcribers));
}

}  // namespace veskar
