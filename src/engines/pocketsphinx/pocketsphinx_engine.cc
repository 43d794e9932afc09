/*
 * Builds PocketSphinx analyzers. makeTranscriber hands out StreamingTranscriber modules for en_US,
 * and makeAnalyzer claims them and gives a StreamingAnalyzer two loaders, one for a decoder and
 * one for the speech detector. Every analyzer of one engine shares one SharedDictionary, so the
 * reduced dictionary, with any vocabulary words, is built by the first decoder load and reused by
 * the rest.
 */
#include "engines/pocketsphinx/pocketsphinx_engine.h"

#include <mutex>
#include <unordered_map>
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

// Made once, by whichever decoder loads first; the others wait for it (a
// few hundredths of a second) rather than read the whole dictionary. With a
// vocabulary file, its words are added to it, and a bad file fails every
// decoder's load with the same message.
struct PocketSphinxEngine::SharedDictionary {
  struct Made {
    std::shared_ptr<const ReducedDictionary> dictionary;  // null: the model's own serves
    std::shared_ptr<const Spellings> spellings;          // null: none
  };

  // Only the first call's arguments count. Later calls return the stored result or rethrow the
  // stored message without reading the vocabulary file again.
  Made get(const ModelPaths& paths, const std::optional<std::filesystem::path>& vocabulary) {
    std::call_once(made, [&] {
      if (!vocabulary) {
        result.dictionary = ReducedDictionary::make(paths);
        return;
      }
      try {
        result = withVocabulary(paths, *vocabulary);
      } catch (const SpeechEngineError& error) {
        // Only the message is kept, so each later call can throw a fresh error carrying it after
        // call_once has finished.
        failure = error.what();
      }
    });
    if (failure) throw SpeechEngineError(*failure);
    return result;
  }

  static Made withVocabulary(const ModelPaths& paths, const std::filesystem::path& file) {
    const std::vector<VocabularyWord> words = readVocabularyFile(file);
    const std::optional<std::string> entries = reducedEntries(paths);
    if (!entries) {
      throw SpeechEngineError("PocketSphinx could not read its dictionary " + paths.dictionary.string() +
                              " or language model " + paths.languageModel.string());
    }
    // The phone set comes from the reduced entries, so a phone counts only if some kept word uses
    // it.
    const std::vector<PronouncedWord> pronounced = pronouncedWords(words, dictionaryPhones(*entries), file.string());
    const std::unordered_map<std::string, std::string> known = entriesByWord(*entries);
    const std::vector<DictionaryEntry> additions =
        dictionaryAdditions(pronounced, [&](const std::string& word) -> std::optional<std::string> {
          const auto found = known.find(word);
          if (found == known.end()) return std::nullopt;
          return found->second;
        });
    // Additions go after the model's entries, one line each in the dictionary's word, space,
    // phones form, e.g. "smith(4) AA N JH AH L IY".
    std::string text = *entries;
    auto spellings = std::make_shared<Spellings>();
    for (const DictionaryEntry& entry : additions) {
      text += entry.word + ' ' + entry.phones + '\n';
      if (!entry.spelling.empty()) spellings->emplace(entry.word, entry.spelling);
    }
    Made made{ReducedDictionary::fromEntries(text), nullptr};
    if (!made.dictionary) throw SpeechEngineError("PocketSphinx could not make its dictionary with the vocabulary");
    if (!spellings->empty()) made.spellings = std::move(spellings);
    return made;
  }

  std::once_flag made;
  // Written once, under `made`.
  Made result;
  // Set instead of `result` when the build threw a SpeechEngineError, and checked on every get.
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
      dictionary_(std::make_shared<SharedDictionary>()) {}

bool PocketSphinxEngine::isAvailable() { return library_ != nullptr; }

std::optional<Locale> PocketSphinxEngine::supportedLocale(const Locale& locale) {
  // Answers with en_US itself rather than with the caller's spelling of an equivalent locale.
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
    // One foreign module makes the whole set unsupported. An empty set falls through to the model
    // check.
    if (!std::dynamic_pointer_cast<StreamingTranscriber>(module)) return AssetStatus::unsupported;
  }
  // findMissingModelFile yields a value when a file is missing, so any gap means supported but not
  // installed.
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
  // Every module is checked before any is claimed, so a foreign module leaves all transcribers
  // unclaimed.
  for (const auto& module : modules) {
    auto transcriber = std::dynamic_pointer_cast<StreamingTranscriber>(module);
    if (!transcriber) throw SpeechEngineError("PocketSphinx cannot drive a transcriber of another engine");
    transcribers.push_back(std::move(transcriber));
  }
  for (std::size_t i = 0; i < transcribers.size(); ++i) {
    if (!transcribers[i]->claim()) {
      // Releases those claimed so far, so a failed call leaves no transcriber bound to an analyzer
      // that was never made.
      for (std::size_t j = 0; j < i; ++j) transcribers[j]->release();
      throw SpeechEngineError("PocketSphinx transcriber already belongs to an analyzer");
    }
  }
  // The loaders capture values and shared pointers, not `this`, so they keep the library and the
  // shared dictionary alive for as long as the analyzer keeps the loaders.
  return std::make_shared<StreamingAnalyzer>(
      "PocketSphinx",
      [library = library_, directory = modelDirectory_, settings = decoderSettings_, dictionary = dictionary_,
       vocabulary = recognition_.vocabulary, adapt = recognition_.speakerAdaptation] {
        std::optional<AdaptationModel> adaptation;
        if (adapt) {
          adaptation = AdaptationModel{modelPaths(directory).acousticModel, AdaptationModel::defaultPreparedFolder(),
                                       std::string(config::kSphinxtrainDirectory)};
        }
        std::optional<std::string> path;
        std::shared_ptr<const Spellings> spellings;
        // With a model file missing, get is not called, so nothing is stored in the shared
        // dictionary from an incomplete model, and a later load can still build it.
        if (!findMissingModelFile(directory)) {
          const SharedDictionary::Made made = dictionary->get(modelPaths(directory), vocabulary);
          if (made.dictionary) path = made.dictionary->path();
          spellings = made.spellings;
        }
        return PocketSphinxDecoder::load(library, directory, settings, path, spellings, adaptation);
      },
      [model = speechDetectorModel_] { return SileroSpeechDetector::load(model); }, std::move(transcribers));
}

}  // namespace veskar
