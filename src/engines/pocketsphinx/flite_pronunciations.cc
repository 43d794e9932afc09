#include "engines/pocketsphinx/flite_pronunciations.h"

#include <flite/flite.h>

#include <mutex>

// flite's CMU lexicon; its header is not installed.
extern "C" cst_lexicon* cmu_lex_init(void);

namespace veskar {
namespace {

// flite's phones differ from the CMU dictionary's in the reduced vowels
// only: its schwa and r-coloured schwa are the dictionary's unstressed AH
// and ER.
std::string cmuPhone(std::string_view flitePhone) {
  while (!flitePhone.empty() && flitePhone.back() >= '0' && flitePhone.back() <= '9') flitePhone.remove_suffix(1);
  if (flitePhone == "ax") return "AH";
  if (flitePhone == "axr") return "ER";
  std::string phone(flitePhone);
  for (char& c : phone) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return phone;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::vector<std::string>> flitePronunciation(std::string_view word) {
  // The lexicon is one static object that flite sets up on first use, and
  // the letter-to-sound rules are not documented as safe on two threads.
  static std::mutex flite;
  std::vector<std::string> parts(1);
  for (char c : word) {
    if (c == '-') {
      parts.emplace_back();
    } else if (isLetter(c) || c == '\'') {
      // The rules know lower-case letters only, and skip anything else.
      parts.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      return std::nullopt;
    }
  }
  std::vector<std::string> phones;
  const std::lock_guard lock(flite);
  const cst_lexicon* lexicon = cmu_lex_init();
  for (const std::string& part : parts) {
    if (part.find_first_not_of('\'') == std::string::npos) continue;
    cst_val* found = lex_lookup(lexicon, part.c_str(), nullptr, nullptr);
    for (const cst_val* v = found; v != nullptr; v = val_cdr(v)) {
      std::string phone = cmuPhone(val_string(val_car(v)));
      if (phone != "PAU") phones.push_back(std::move(phone));
    }
    delete_val(found);
  }
  if (phones.empty()) return std::nullopt;
  return phones;
}

}  // namespace veskar
