// The start-up services both front ends run before anything else: the
// configuration and language tables, the settings file, the machine and OS
// identity, the start report, and the memory accountant's connection to the
// user prompt and the language texts. Created once on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Settings.h"

namespace kestrun {

class UserPrompt;

class AppServices {
 public:
  // The interface language for this run, before Init: an explicit choice
  // ("CN"/"EN", any case) wins; else a Chinese locale gives "CN"; else
  // Base.dat's language stays.
  void ChooseLanguage(const std::string& option);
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

// "CN" when the user's message locale (LC_ALL, else LC_MESSAGES, else LANG,
// the first one set) is Chinese, else "" (keep the built-in language).
std::string LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);
// Removes "--lang X" or "--lang=X" from the arguments and returns X in upper
// case ("" when absent).
std::string TakeLanguageOption(std::vector<std::string>& args);

}  // namespace kestrun
