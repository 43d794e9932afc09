// The veskar-speech-helper executable: the helper over PocketSphinx.
#include <memory>
#include <string>
#include <vector>

#include "app/helper.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "engines/pocketsphinx/library.h"

int main(int argc, char** argv) {
  // The helper calls this loader once, after parsing, with the parsed recognition options or the
  // defaults.
  veskar::VeskarSpeechHelper::main(std::vector<std::string>(argv, argv + argc),
                                   [](const veskar::RecognitionOptions& recognition)
                                       -> std::unique_ptr<veskar::SpeechEngine> {
                                     auto library = veskar::PocketSphinxLibrary::load();
                                     // A null result, or a throw from the engine constructor,
                                     // makes the helper report an unsupported system and exit with
                                     // status 1.
                                     if (!library) return nullptr;
                                     return std::make_unique<veskar::PocketSphinxEngine>(
                                         library, veskar::PocketSphinxEngine::defaultModelDirectory(),
                                         veskar::SileroSpeechDetector::defaultModelFile(),
                                         veskar::benchmarkDecoderSettings(), recognition);
                                   });
}
