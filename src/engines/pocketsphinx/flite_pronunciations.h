// Pronunciations of English words from flite's CMU lexicon, and for words
// it lacks from its letter-to-sound rules: what PocketSphinx needs to
// recognise a word its dictionary does not have, such as a made-up name.
// The only file that includes flite. Thread-safe.
#ifndef VESKAR_ENGINES_POCKETSPHINX_FLITE_PRONUNCIATIONS_H_
#define VESKAR_ENGINES_POCKETSPHINX_FLITE_PRONUNCIATIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskar {

// The phones of `word` in the CMU dictionary's phone set (upper case,
// without stress), or nullopt when flite cannot spell it: a character
// other than an ASCII letter, an apostrophe or a hyphen, or no letter at
// all. Case does not matter; the parts of a hyphenated word are spelled
// one after the other.
std::optional<std::vector<std::string>> flitePronunciation(std::string_view word);

}  // namespace veskar

#endif  // VESKAR_ENGINES_POCKETSPHINX_FLITE_PRONUNCIATIONS_H_
