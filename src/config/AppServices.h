// The start-up services both front ends run before anything else: the
// configuration and language tables, the settings file, the machine and OS
// identity, the start report, and the memory accountant's connection to the
// user prompt and the language texts. Created once on the main thread.
#pragma once

#include <memory>
#include <string>

#include "config/Config.h"
#include "config/Settings.h"

namespace kestrun {

class UserPrompt;

class AppServices {
 public:
  // Loads the configuration. On failure errorText holds the exit text
  // ("Get config failed! ..."); the caller shows the failure message and ends.
  bool Init(std::string& errorText);
  // "Get software configuration failed..." in the user's language.
  static std::string ConfigFailureMessage();

  // Connects the process accountant to the prompt and the language texts.
  void ConnectAccountant(UserPrompt* prompt);
  // Makes the start report (run number, identity, version, OS, memory).
  void StartReport();

  Config config;
  std::unique_ptr<Settings> settings;
  std::string machineId;
  std::string osText;
  std::string detailCode = "0";
  bool improveJoined = false;
};

}  // namespace kestrun
