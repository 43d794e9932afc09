/*
 * Turns the words of a vocabulary file into lines to append to a PocketSphinx dictionary.
 * dictionaryPhones takes the model's phone set from the dictionary text, and pronouncedWords
 * checks each word against it, filling in flite's phones where none were given. entriesByWord
 * gives a lookup of the existing entries, which dictionaryAdditions queries to skip known
 * pronunciations and number new entries. pronouncedWords must run first, since dictionaryAdditions
 * relies on every word having phones.
 */
#include "engines/pocketsphinx/vocabulary_words.h"

#include <algorithm>
#include <map>

#include "engine/speech_engine.h"
#include "engines/pocketsphinx/flite_pronunciations.h"

namespace veskar {
namespace {

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Splits on spaces and tabs only. Callers pass one line at a time, so a newline never reaches it.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> result;
  std::size_t position = 0;
  while (true) {
    const std::size_t start = text.find_first_not_of(" \t", position);
    if (start == std::string_view::npos) return result;
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    result.emplace_back(text.substr(start, end - start));
    position = end;
  }
}

std::string joined(const std::vector<std::string>& phones) {
  std::string text;
  for (const std::string& phone : phones) {
    if (!text.empty()) text += ' ';
    text += phone;
  }
  return text;
}

}  // namespace

std::set<std::string> dictionaryPhones(std::string_view dictionary) {
  std::set<std::string> phones;
  std::size_t position = 0;
  while (position < dictionary.size()) {
    std::size_t end = dictionary.find('\n', position);
    if (end == std::string_view::npos) end = dictionary.size();
    // Every field after a line's first is a phone, e.g. "read(2) R EH D" adds R, EH and D. On a
    // blank line, min keeps the start at the end, so nothing is inserted.
    const std::vector<std::string> fields = words(dictionary.substr(position, end - position));
    phones.insert(fields.begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(fields.size())),
                  fields.end());
    position = end + 1;
  }
  return phones;
}

std::vector<PronouncedWord> pronouncedWords(const std::vector<VocabularyWord>& words,
                                            const std::set<std::string>& phones, const std::string& name) {
  std::vector<PronouncedWord> pronounced;
  pronounced.reserve(words.size());
  for (const VocabularyWord& word : words) {
    auto fail = [&](const std::string& problem) {
      throw SpeechEngineError(vocabularyLineError(name, word.line, problem));
    };
    const std::string& spelling = word.spelling;
    if (spelling.front() == '<' || spelling.front() == '[' || spelling.front() == '+') {
      fail(inQuotes(spelling) + " begins with a character kept for noises");
    }
    if (spelling.back() == ')') fail(inQuotes(spelling) + " ends in a parenthesis");
    // `given` is taken from the file's phones before flite is asked, so dictionaryAdditions can
    // tell flite's guesses apart.
    PronouncedWord entry{word, !word.phones.empty()};
    if (!entry.given) {
      std::optional<std::vector<std::string>> spelled = flitePronunciation(spelling);
      if (!spelled) {
        fail("no pronunciation for " + inQuotes(spelling) +
             " (only ASCII letters, apostrophes and hyphens can be spelled; give its phones after a tab)");
      }
      entry.word.phones = std::move(*spelled);
    }
    for (const std::string& phone : entry.word.phones) {
      if (!phones.contains(phone)) fail(inQuotes(phone) + " is not a phone of the speech model");
    }
    pronounced.push_back(std::move(entry));
  }
  return pronounced;
}

std::unordered_map<std::string, std::string> entriesByWord(std::string_view dictionary) {
  std::unordered_map<std::string, std::string> entries;
  std::size_t position = 0;
  while (position < dictionary.size()) {
    std::size_t end = dictionary.find('\n', position);
    if (end == std::string_view::npos) end = dictionary.size();
    // Runs of spaces or tabs collapse, so the phones are stored single-spaced, the same form that
    // joined gives vocabulary phones. A repeated word keeps its first line.
    std::vector<std::string> fields = words(dictionary.substr(position, end - position));
    if (!fields.empty()) {
      const std::string word = std::move(fields.front());
      fields.erase(fields.begin());
      entries.emplace(word, joined(fields));
    }
    position = end + 1;
  }
  return entries;
}

std::vector<DictionaryEntry> dictionaryAdditions(
    const std::vector<PronouncedWord>& pronounced,
    const std::function<std::optional<std::string>(const std::string&)>& pronunciation) {
  struct Known {
    std::string spelling;             // of the word in transcripts
    std::vector<std::string> phones;  // of each of its pronunciations
    bool inDictionary = false;
  };
  std::map<std::string, Known> known;  // by the word in lower case
  std::map<std::string, std::size_t> nextNumber;  // of a dictionary word's next entry
  std::vector<DictionaryEntry> added;
  // Entry 1 is the bare word, and later ones are word(n).
  auto entryName = [](const std::string& word, std::size_t number) {
    return number == 1 ? word : word + "(" + std::to_string(number) + ")";
  };
  // The name of a new entry of the dictionary word `word`.
  auto newEntry = [&](const std::string& word) {
    // Probing happens once per word. The first call skips every existing entry, e.g. with read and
    // read(2) present it gives read(3), and later calls count on from 4, since `pronunciation`
    // never sees the additions.
    auto [next, first] = nextNumber.emplace(word, 1);
    if (first) {
      while (pronunciation(entryName(word, next->second))) ++next->second;
    }
    return entryName(word, next->second++);
  };
  for (const auto& [word, given] : pronounced) {
    const std::string key = asciiLower(word.spelling);
    const std::string phones = joined(word.phones);
    auto found = known.find(key);
    if (found == known.end()) {
      Known entry{word.spelling, {}, false};
      for (std::size_t number = 1;; ++number) {
        // Existing pronunciations are read in order up to the first gap, under the lower-case key,
        // and respaced through words and joined so they compare equal to `phones`.
        const std::optional<std::string> existing = pronunciation(entryName(key, number));
        if (!existing) break;
        entry.phones.push_back(joined(words(*existing)));
        entry.inDictionary = true;
      }
      found = known.emplace(key, std::move(entry)).first;
    }
    Known& entry = found->second;
    // The dictionary's own pronunciations are better than flite's guess.
    if (entry.inDictionary && !given) continue;
    // A pronunciation already known, from the dictionary or an earlier line, adds nothing.
    if (std::ranges::find(entry.phones, phones) != entry.phones.end()) continue;
    entry.phones.push_back(phones);
    if (entry.inDictionary) {
      added.push_back(DictionaryEntry{newEntry(key), phones, {}});
    } else {
      if (!pronunciation(std::string(kStandIn))) {
        throw SpeechEngineError("PocketSphinx's dictionary lacks the word \"" + std::string(kStandIn) +
                                "\" that new words stand in for");
      }
      added.push_back(DictionaryEntry{newEntry(std::string(kStandIn)), phones, entry.spelling});
    }
  }
  return added;
}

}  // namespace veskar
