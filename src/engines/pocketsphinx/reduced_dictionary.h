// The pronunciation dictionary of a model cut down to the words its
// language model has. The decoder's search never proposes a word the
// language model lacks, so the other entries of cmudict-en-us (55,000 of
// its 135,000) only cost each decoder 14 MB and a tenth of a second of
// loading; its transcripts are the same without them (checked on the
// LibriVox clips with the engine's own tool, byte for byte).
//
// Made once per engine and read by each of its decoders as it loads, from
// an anonymous in-memory file that this object holds open. Immutable.
#ifndef VESKAR_ENGINES_POCKETSPHINX_REDUCED_DICTIONARY_H_
#define VESKAR_ENGINES_POCKETSPHINX_REDUCED_DICTIONARY_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/pocketsphinx/model_files.h"

namespace veskar {

// The words of a language model in the library's binary format ("Trie
// Language Model"), read from the word list the file ends with; nullopt
// when the file cannot be read, is in another format, or its list does not
// hold exactly as many words as the file's header announces.
std::optional<std::vector<std::string>> languageModelWords(const std::filesystem::path& languageModel);

// The lines of `dictionary` (a dictionary's text) whose word, without an
// alternate pronunciation's marker ("word(2)"), is one of `words`, in their
// order.
std::string dictionaryEntriesOf(std::string_view dictionary, std::vector<std::string_view> words);

// The entries of the model's dictionary whose words its language model has
// (see dictionaryEntriesOf), or nullopt when either file cannot be read.
std::optional<std::string> reducedEntries(const ModelPaths& paths);

class ReducedDictionary {
 public:
  // The entries of the model's dictionary whose words its language model
  // has, or null when the language model's words cannot be read or the
  // in-memory file cannot be made: the decoders then load the whole
  // dictionary, as they would anyway. Never throws.
  static std::shared_ptr<const ReducedDictionary> make(const ModelPaths& paths);
  // A dictionary of `entries` (a dictionary's text), or null when the
  // in-memory file cannot be made. Never throws.
  static std::shared_ptr<const ReducedDictionary> fromEntries(std::string_view entries);

  ~ReducedDictionary();
  ReducedDictionary(const ReducedDictionary&) = delete;
  ReducedDictionary& operator=(const ReducedDictionary&) = delete;

  // A path the library can open for as long as this object lives.
  const std::string& path() const { return path_; }

 private:
  ReducedDictionary(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  const int fd_;
  const std::string path_;
};

}  // namespace veskar

#endif  // VESKAR_ENGINES_POCKETSPHINX_REDUCED_DICTIONARY_H_
