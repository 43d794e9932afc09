// The host's vocabulary (see engine/vocabulary_file.h) as PocketSphinx
// dictionary entries: each word's pronunciation in the model's phones, the
// given one or flite's, and which of them a decoder's dictionary still
// lacks.
//
// A word the dictionary lacks is added as the file spells it, so that the
// transcript shows it so ("Anjali", "McAllister"); the language model
// learns it as a word of its own (a unigram at the uniform probability). A
// word the dictionary has keeps the dictionary's spelling and
// pronunciations; a pronunciation given for it is added as one more. Words
// are matched without regard to ASCII case; a repeated word only adds its
// given pronunciation, when that is new.
#ifndef VESKAR_ENGINES_POCKETSPHINX_VOCABULARY_WORDS_H_
#define VESKAR_ENGINES_POCKETSPHINX_VOCABULARY_WORDS_H_

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vocabulary_file.h"

namespace veskar {

// A word with its phones, space-separated ("AA N JH AH L IY"), as the
// library's dictionary holds it; "word(2)" names a second pronunciation.
struct DictionaryEntry {
  std::string word;
  std::string phones;

  bool operator==(const DictionaryEntry&) const = default;
};

// The phones a dictionary's text uses (its model's phone set).
std::set<std::string> dictionaryPhones(std::string_view dictionary);

// A word of the file with its pronunciation in the model's phones.
struct PronouncedWord {
  VocabularyWord word;  // its phones never empty
  // The file gave the phones; else they are flite's.
  bool given = false;
};

// `words` with every pronunciation filled in: the given one, else flite's.
// Throws SpeechEngineError naming the file `name` and the line of a word
// flite cannot spell and given no pronunciation, a phone not in `phones`,
// or a word the transcript could not show as spelled (one beginning with
// '<', '[' or '+', which the decoder keeps for noises, or ending in ')').
std::vector<PronouncedWord> pronouncedWords(const std::vector<VocabularyWord>& words,
                                            const std::set<std::string>& phones, const std::string& name);

// The entries to add, in order, to a dictionary in which `pronunciation`
// finds a word's phones (nullopt when it lacks the word); `pronounced`
// comes from pronouncedWords.
std::vector<DictionaryEntry> dictionaryAdditions(
    const std::vector<PronouncedWord>& pronounced,
    const std::function<std::optional<std::string>(const std::string&)>& pronunciation);

}  // namespace veskar

#endif  // VESKAR_ENGINES_POCKETSPHINX_VOCABULARY_WORDS_H_
