// The man pages against what the programs and the README say: every option
// of veskar-transcribe --help, and every option of the helper's command line
// that the README lists, is described in its man page; so is every exit
// status the help names.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/process_runner.h"

namespace veskar::tools {
namespace {

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(VESKAR_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in.good()) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The man page source with roff's escaped hyphens plain.
std::string manText(const std::string& page) {
  std::string text = readSource("man/" + page + ".1.in");
  for (std::size_t at = 0; (at = text.find("\\-", at)) != std::string::npos;) text.replace(at, 2, "-");
  return text;
}

// True when `option` appears in `text` as a whole word (not as the start of a longer option).
bool mentions(const std::string& text, const std::string& option) {
  for (std::size_t at = 0; (at = text.find(option, at)) != std::string::npos; at += option.size()) {
    const std::size_t end = at + option.size();
    const auto partOfName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    if ((at == 0 || !partOfName(text[at - 1])) && (end == text.size() || !partOfName(text[end]))) return true;
  }
  return false;
}

// The options a help text introduces: the first word or two of its indented option lines.
std::set<std::string> helpOptions(const std::string& help) {
  std::set<std::string> options;
  const std::regex line(R"(^ {2}(-[a-zA-Z])?(?:, )?(--[a-z][a-z-]*)?)");
  std::istringstream in(help);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (!std::regex_search(text, match, line)) continue;
    for (std::size_t i = 1; i < match.size(); ++i) {
      if (match[i].matched) options.insert(match[i].str());
    }
  }
  return options;
}

TEST(ManPages, TheToolsPageDescribesEveryOptionOfItsHelp) {
  const testing::ProcessResult help = testing::runProcess({VESKAR_TRANSCRIBE_BINARY, "--help"}, "");
  ASSERT_EQ(help.exitStatus, 0);
  const std::set<std::string> options = helpOptions(help.out);
  // The parse found the options (a change of the help's layout fails here, not silently).
  for (const char* known : {"-o", "--output", "--live", "--mic", "--meeting", "--sources", "--seconds",
                            "--list-devices", "--no-echo-cancellation", "--overwrite", "--stats", "--version",
                            "--vocabulary"}) {
    EXPECT_EQ(options.count(known), 1u) << known;
  }
  const std::string man = manText("veskar-transcribe");
  for (const std::string& option : options) EXPECT_TRUE(mentions(man, option)) << option << " is not in the man page";
}

TEST(ManPages, TheToolsPageNamesEveryExitStatusOfItsHelp) {
  const testing::ProcessResult help = testing::runProcess({VESKAR_TRANSCRIBE_BINARY, "--help"}, "");
  const std::size_t from = help.out.find("Exit status:");
  ASSERT_NE(from, std::string::npos) << help.out;
  const std::string statuses = help.out.substr(from);
  const std::string man = manText("veskar-transcribe");
  const std::string exitSection = man.substr(man.find(".SH EXIT STATUS"));
  int found = 0;
  for (const std::string status : {"0", "1", "2", "129", "130", "143"}) {
    ASSERT_TRUE(mentions(statuses, status)) << status << " is not in the help";
    EXPECT_NE(exitSection.find(".B " + status + "\n"), std::string::npos) << status << " is not in the man page";
    ++found;
  }
  EXPECT_EQ(found, 6);
  EXPECT_NE(man.find("--live"), std::string::npos);
  EXPECT_EQ(man.find("transcribe an audio file with"), std::string::npos) << "the NAME names live mode too";
}

TEST(ManPages, TheHelpersPageDescribesEveryOptionTheReadmeLists) {
  const std::string readme = readSource("README.md");
  const std::size_t section = readme.find("## Talking to the helper");
  ASSERT_NE(section, std::string::npos);
  const std::size_t end = readme.find("\n## ", section + 1);
  std::istringstream in(readme.substr(section, end - section));
  std::set<std::string> options;
  const std::regex item(R"(^- `(--[a-z][a-z-]*))");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, item)) options.insert(match[1].str());
  }
  EXPECT_EQ(options, (std::set<std::string>{"--adaptation", "--echo-cancellation", "--locale", "--report-dropped",
                                            "--sources", "--vocabulary"}));
  const std::string man = manText("veskar-speech-helper");
  for (const std::string& option : options) EXPECT_TRUE(mentions(man, option)) << option << " is not in the man page";
}

TEST(ManPages, TheToolTellsItsVersion) {
  const testing::ProcessResult version = testing::runProcess({VESKAR_TRANSCRIBE_BINARY, "--version"}, "");
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(veskar-transcribe \d+\.\d+\.\d+\n)"))) << version.out;
}

}  // namespace
}  // namespace veskar::tools
