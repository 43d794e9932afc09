/*
 * Tests the PocketSphinx setting helpers. parseDecoderSettings splits text on any white space into
 * a flat list of alternating -name and value words. It throws SpeechEngineError for anything that
 * is not such pairs. mergeDecoderSettings lays overrides over the defaults in that same flat form.
 */
#include "engines/pocketsphinx/decoder_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/speech_engine.h"

namespace veskar {
namespace {

using Words = std::vector<std::string>;

TEST(DecoderSettingsTest, ParsesPairsSeparatedByAnyWhiteSpace) {
  struct Case {
    const char* text;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"-wbeam 1e-25", {"-wbeam", "1e-25"}},
      {"  -wbeam\t1e-25\n-maxwpf   10 ", {"-wbeam", "1e-25", "-maxwpf", "10"}},
      // A value may itself start with '-': only names are checked.
      {"-lw -1", {"-lw", "-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Words are kept as given, so each expected vector is the input's words in order, and empty or
    // blank text gives no words.
    EXPECT_EQ(parseDecoderSettings(c.text), c.words);
  }
}

TEST(DecoderSettingsTest, RejectsWhatIsNotNameValuePairs) {
  struct Case {
    const char* text;
    const char* description;
  };
  // Pairs are checked left to right. In the last case the stray "10", standing where a name is
  // due, is reported before -maxwpf's missing value. A lone "-" does not count as a name.
  const Case cases[] = {
      {"wbeam 1e-25", "PocketSphinx settings: \"wbeam\" is not a setting's name (-name value)"},
      {"-wbeam", "PocketSphinx settings: -wbeam has no value"},
      {"-wbeam 1e-25 -maxwpf", "PocketSphinx settings: -maxwpf has no value"},
      {"- 3", "PocketSphinx settings: \"-\" is not a setting's name (-name value)"},
      {"-wbeam 1e-25 10 -maxwpf", "PocketSphinx settings: \"10\" is not a setting's name (-name value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    try {
      parseDecoderSettings(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const SpeechEngineError& error) {
      EXPECT_STREQ(error.what(), c.description);
    }
  }
}

TEST(DecoderSettingsTest, OverridesReplaceTheSettingOfTheirNameOrFollowTheDefaults) {
  const Words defaults = {"-maxhmmpf", "5000", "-fwdflat", "no"};
  struct Case {
    const char* name;
    Words overrides;
    Words merged;
  };
  // A replaced name keeps its default's place, and new names follow the defaults in override
  // order. A name given twice in the overrides keeps one slot and takes its last value.
  const Case cases[] = {
      {"none", {}, defaults},
      {"one replaced in place", {"-maxhmmpf", "4000"}, {"-maxhmmpf", "4000", "-fwdflat", "no"}},
      {"one added", {"-wbeam", "1e-25"}, {"-maxhmmpf", "5000", "-fwdflat", "no", "-wbeam", "1e-25"}},
      {"both kinds",
       {"-fwdflat", "yes", "-maxwpf", "10"},
       {"-maxhmmpf", "5000", "-fwdflat", "yes", "-maxwpf", "10"}},
      {"the last of a name given twice wins", {"-maxhmmpf", "1", "-maxhmmpf", "2"}, {"-maxhmmpf", "2", "-fwdflat", "no"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeDecoderSettings(defaults, c.overrides), c.merged);
  }
}

}  // namespace
}  // namespace veskar
