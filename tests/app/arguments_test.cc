/*
 * Tests the command-line parser `arguments()` with tables of cases. Each case gets a program name
 * prepended by argv() and is parsed once. Accepted cases then have their locale, sources and
 * options compared with the expected values, while rejected cases must throw HelperError
 * invalidArguments. Every loop scopes a trace with bracketed(), so a failure names its command
 * line. Across the tables, the first occurrence of a flag decides its value. Unknown words and
 * "--flag=value" forms are skipped, and a value must follow its flag as the next word.
 */
#include "app/arguments.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/helper_error_matchers.h"

namespace veskar {
namespace {

// The parser is given a real-looking argv[0], so each table lists only the arguments proper.
std::vector<std::string> argv(std::vector<std::string> args) {
  args.insert(args.begin(), "veskar-speech-helper");
  return args;
}

// "[--locale] [en_US] ...", for the trace of a failed case.
std::string bracketed(const std::vector<std::string>& args) {
  // Brackets make empty and space-padded words visible: {"--locale", ""} traces as "[--locale] []
  // ".
  std::string joined;
  for (const auto& a : args) joined += "[" + a + "] ";
  return joined;
}

// Source lists are sorted and deduplicated ("1,0,1" gives {0, 1}). Ids out of range, empty fields
// and fields with a space or an overflowing number are dropped rather than failing the list ("0,
// 1" gives {0}). A sign or leading zeros are accepted ("-0", "00", "+1"). After "--locale", the
// word "--sources" is taken as the locale yet still works as a flag, so its next word gives the
// sources.
TEST(Arguments, AcceptedCommandLines) {
  const struct {
    std::vector<std::string> args;
    std::string locale;
    std::vector<SourceId> sources;
  } cases[] = {
      {{"--sources", "0", "--locale", "en_US"}, "en_US", {0}},
      {{"--locale", "en_US", "--sources", "0"}, "en_US", {0}},
      {{"stray", "--locale", "en_US", "--verbose", "--sources", "0", "tail"}, "en_US", {0}},
      {{"--locale", "en_US", "--sources", "1,0,1"}, "en_US", {0, 1}},
      {{"--locale", "en_US", "--sources", "0,2"}, "en_US", {0}},
      {{"--locale", "en_US", "--sources", "+1"}, "en_US", {1}},
      {{"--locale", "en_US", "--sources", "-0"}, "en_US", {0}},
      {{"--locale", "en_US", "--sources", "00"}, "en_US", {0}},
      {{"--locale", "en_US", "--sources", ",,1,"}, "en_US", {1}},
      {{"--locale", "en_US", "--sources", ",0,,1,"}, "en_US", {0, 1}},
      {{"--locale", "en_US", "--sources", "0, 1"}, "en_US", {0}},
      {{"--locale", "en_US", "--sources", "0,99999999999999999999,1"}, "en_US", {0, 1}},
      {{"--locale", "en_US", "--sources", "0000000000000000000000000001"}, "en_US", {1}},
      {{"--locale", "--sources", "0"}, "--sources", {0}},
      {{"--locale", "en_US", "--locale", "fr_FR", "--sources", "0"}, "en_US", {0}},
      {{"--locale", "en_US", "--sources", "1", "--sources", "0"}, "en_US", {1}},
      {{"--locale", "", "--sources", "0"}, "", {0}},
      {{"--locale", " weird locale ", "--sources", "0"}, " weird locale ", {0}},
  };
  // ASSERT_NO_THROW returns from the whole test, so a throwing case hides the checks of every case
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(bracketed(c.args));
    Arguments parsed;
    ASSERT_NO_THROW(parsed = arguments(argv(c.args)));
    EXPECT_EQ(parsed.locale.identifier, c.locale);
    EXPECT_EQ(parsed.sources, c.sources);
  }
}

// A list is rejected when no id survives, for example "2,3", "-1", " 0" or ",,,". It is also
// rejected when a flag is missing or has no value, or when a flag name differs in case or uses
// "=".
TEST(Arguments, RejectedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--locale", "en_US", "--sources", "2,3"},
      {"--locale", "en_US", "--sources", ""},
      {"--locale", "en_US", "--sources", "x"},
      {"--locale", "en_US", "--sources", "-1"},
      {"--locale", "en_US", "--sources", "+"},
      {"--locale", "en_US", "--sources", "-"},
      {"--locale", "en_US", "--sources", "+-1"},
      {"--locale", "en_US", "--sources", " 0"},
      {"--locale", "en_US", "--sources", "0x0"},
      {"--locale", "en_US", "--sources", ",,,"},
      {"--locale", "en_US", "--sources", "9223372036854775808"},
      {"--sources", "0", "--locale"},
      {"--locale", "en_US"},
      {"--locale", "en_US", "--sources"},
      {"--locale=en_US", "--sources", "0"},
      {"--LOCALE", "en_US", "--sources", "0"},
      {"--sources", "0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(bracketed(args));
    EXPECT_HELPER_ERROR(arguments(argv(args)), invalidArguments);
  }
  // An empty vector, without even a program name, is rejected too rather than read past its end.
  EXPECT_HELPER_ERROR(arguments({}), invalidArguments);
}

// Echo cancellation is off unless the flag is given. Once "on" has been seen, a later "bad" is
// never checked.
TEST(Arguments, EchoCancellationIsAnOptIn) {
  const struct {
    std::vector<std::string> args;
    EchoCancellation expected;
  } cases[] = {
      {{"--locale", "en_US", "--sources", "0,1"}, EchoCancellation::off},
      {{"--locale", "en_US", "--sources", "0,1", "--echo-cancellation", "on"}, EchoCancellation::on},
      {{"--echo-cancellation", "on", "--locale", "en_US", "--sources", "0"}, EchoCancellation::on},
      {{"--locale", "en_US", "--sources", "0,1", "--echo-cancellation", "off"}, EchoCancellation::off},
      {{"--locale", "en_US", "--echo-cancellation", "on", "--sources", "0,1", "--echo-cancellation", "bad"},
       EchoCancellation::on},
      {{"--locale", "en_US", "--sources", "0,1", "--echo-cancellation=on"}, EchoCancellation::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bracketed(c.args));
    Arguments parsed;
    ASSERT_NO_THROW(parsed = arguments(argv(c.args)));
    EXPECT_EQ(parsed.options.echoCancellation, c.expected);
    EXPECT_EQ(parsed.locale.identifier, "en_US");
  }
  // The value must be exactly "on" or "off". Unlike --locale, this flag does not accept the next
  // flag word as its value.
  const std::vector<std::vector<std::string>> rejected = {
      {"--locale", "en_US", "--sources", "0,1", "--echo-cancellation"},
      {"--locale", "en_US", "--sources", "0,1", "--echo-cancellation", "ON"},
      {"--locale", "en_US", "--sources", "0,1", "--echo-cancellation", ""},
      {"--locale", "en_US", "--sources", "0,1", "--echo-cancellation", "yes"},
      {"--echo-cancellation", "--locale", "en_US", "--sources", "0,1"},
  };
  for (const auto& args : rejected) {
    SCOPED_TRACE(bracketed(args));
    EXPECT_HELPER_ERROR(arguments(argv(args)), invalidArguments);
  }
}

// Only "on" and "off" are accepted, and leaving the flag out means unreported.
TEST(Arguments, TheDroppedChunkReportIsAnOptIn) {
  const struct {
    std::vector<std::string> args;
    DroppedChunks expected;
  } cases[] = {
      {{"--locale", "en_US", "--sources", "0,1"}, DroppedChunks::unreported},
      {{"--locale", "en_US", "--sources", "0,1", "--report-dropped", "on"}, DroppedChunks::reported},
      {{"--locale", "en_US", "--sources", "0", "--report-dropped", "off"}, DroppedChunks::unreported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bracketed(c.args));
    Arguments parsed;
    ASSERT_NO_THROW(parsed = arguments(argv(c.args)));
    EXPECT_EQ(parsed.options.droppedChunks, c.expected);
  }
  EXPECT_HELPER_ERROR(arguments(argv({"--locale", "en_US", "--sources", "0", "--report-dropped", "yes"})),
                      invalidArguments);
}

// The vocabulary value is kept verbatim, leading space included, and a second --vocabulary is
// ignored. The "=" forms change nothing.
TEST(Arguments, RecognitionOptionsAdaptationAndVocabulary) {
  const struct {
    std::vector<std::string> args;
    bool adaptation;
    std::optional<std::string> vocabulary;
  } cases[] = {
      {{"--locale", "en_US", "--sources", "0,1"}, false, std::nullopt},
      {{"--locale", "en_US", "--sources", "0", "--adaptation", "off"}, false, std::nullopt},
      {{"--adaptation", "on", "--locale", "en_US", "--sources", "0"}, true, std::nullopt},
      {{"--locale", "en_US", "--sources", "0", "--vocabulary", "names.txt"}, false, "names.txt"},
      {{"--locale", "en_US", "--sources", "0", "--vocabulary", " my names.txt", "--vocabulary", "other"},
       false,
       " my names.txt"},
      {{"--locale", "en_US", "--sources", "0", "--adaptation=on", "--vocabulary=x"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bracketed(c.args));
    Arguments parsed;
    ASSERT_NO_THROW(parsed = arguments(argv(c.args)));
    EXPECT_EQ(parsed.recognition.speakerAdaptation, c.adaptation);
    // The presence of a vocabulary is asserted first, so the dereference below runs only when both
    // sides have one.
    ASSERT_EQ(parsed.recognition.vocabulary.has_value(), c.vocabulary.has_value());
    if (c.vocabulary) {
      EXPECT_EQ(parsed.recognition.vocabulary->string(), *c.vocabulary);
    }
  }
  // An empty vocabulary value is refused, while an empty --locale value was accepted above.
  const std::vector<std::string> rejected[] = {
      {"--locale", "en_US", "--sources", "0", "--adaptation"},
      {"--locale", "en_US", "--sources", "0", "--adaptation", "OFF"},
      {"--locale", "en_US", "--sources", "0", "--vocabulary"},
      {"--locale", "en_US", "--sources", "0", "--vocabulary", ""},
  };
  for (const auto& args : rejected) {
    SCOPED_TRACE(bracketed(args));
    EXPECT_HELPER_ERROR(arguments(argv(args)), invalidArguments);
  }
}

}  // namespace
}  // namespace veskar
