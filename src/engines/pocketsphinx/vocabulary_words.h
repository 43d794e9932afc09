// The host's vocabulary (see engine/vocabulary_file.h) as entries of a
// PocketSphinx pronunciation dictionary: each word's pronunciation in the
// model's phones, the given one or flite's, and the entries that add them
// to the model's dictionary.
//
// The language model cannot learn a word: the library's call for it
// (ngram_model_add_word, under ps_add_word) leaves its trie so that scoring
// a history holding the new word reads outside the model, and the helper
// crashed on read speech once some 26 names were added. So a word the
// dictionary lacks enters it as one more pronunciation of a stand-in word
// the language model has, kStandIn, and takes that word's place in the
// language model; the transcript shows it as the file spells it
// ("Anjali", "McAllister"), not as the stand-in. A word the dictionary has
// keeps the dictionary's spelling and pronunciations; a pronunciation given
// for it is added as one more of its own. Words are matched without regard
// to ASCII case; a repeated word only adds its given pronunciation, when
// that is new.
#ifndef VESKAR_ENGINES_POCKETSPHINX_VOCABULARY_WORDS_H_
#define VESKAR_ENGINES_POCKETSPHINX_VOCABULARY_WORDS_H_

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/vocabulary_file.h"

namespace veskar {

// The word whose place in the language model new words take: a surname,
// so that they are expected where surnames are ("Mr ..."). Tried with the
// engine's own tool on three of bench/vocabulary's sentences: "smith" and
// "john" found the three names, "zyman", a rare surname, none.
inline constexpr std::string_view kStandIn = "smith";

// A word with its phones, space-separated ("AA N JH AH L IY"), as the
// library's dictionary holds it; "word(2)" names a second pronunciation.
struct DictionaryEntry {
  std::string word;
  std::string phones;
  // How a transcript shows the entry; empty: as the dictionary's word.
  std::string spelling;

  bool operator==(const DictionaryEntry&) const = default;
};

// How transcripts show the entries added for new words: by entry
// ("smith(4)"), the word as the file spells it ("Anjali").
using Spellings = std::unordered_map<std::string, std::string>;

// The phones of each entry of a dictionary's text, by its word ("read",
// "read(2)").
std::unordered_map<std::string, std::string> entriesByWord(std::string_view dictionary);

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
// finds an entry's phones (nullopt when it lacks the entry); `pronounced`
// comes from pronouncedWords. Throws SpeechEngineError when a word is new
// and the dictionary lacks kStandIn.
std::vector<DictionaryEntry> dictionaryAdditions(
    const std::vector<PronouncedWord>& pronounced,
    const std::function<std::optional<std::string>(const std::string&)>& pronunciation);

}  // namespace veskar

#endif  // VESKAR_ENGINES_POCKETSPHINX_VOCABULARY_WORDS_H_
