/*
 * Sets up what the program needs at start: language choice, identity texts, configuration,
 * settings, memory accounting hooks and the start report. ChooseLanguage has to come before Init,
 * because the override is applied while the configuration is read. Init fills the fields that
 * ConnectAccountant and StartReport use later.
 */
#include "config/AppServices.h"

#include <cstdlib>
#include <random>

#include "base/Exit.h"
#include "base/Identity.h"
#include "base/ReportEvent.h"
#include "base/StrFormat.h"
#include "base/Trace.h"
#include "base/Utf.h"
#include "base/TrackedMemory.h"
#include "base/Version.h"
#include "platform/SystemInfo.h"

namespace kestrun {

bool AppServices::Init(std::string& errorText) {
  machineId = MakeMachineId(platform::CpuIdLeaf1(), platform::SerialOfDiskHolding(platform::ExecutableDir()));
  TraceLine("MachineId: " + machineId);
  unsigned major = 0, minor = 0, bits = 64;
  platform::KernelVersion(major, minor, bits);
  // Made before the configuration is loaded, because the error text below includes it.
  osText = MakeOsText(major, minor, bits);
  std::string cfgError;
  if (!config.InitSoftCfg(cfgError)) {
    errorText = StrFormat("Get config failed! Ver: %s Svn: %u OS: %s ", kVersionText, kBuildNumber, osText.c_str()) +
                cfgError;
    return false;
  }
  settings = std::make_unique<Settings>(Settings::DefaultPath(config, platform::UserConfigDir()));
  improveJoined = ImproveJoined(*settings);
  detailCode = GetDetailCode(*settings);
  return true;
}

void AppServices::ChooseLanguage(const std::string& option) {
  std::string code = ToUpperAscii(option);
  // Any option other than CN or EN falls back to the locale. That may give an empty code, which
  // leaves the configured language in force.
  if (code != "CN" && code != "EN") code = LanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
  config.SetLanguageOverride(code);
}

std::string LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  // The first variable that is set and not empty decides alone: with LC_ALL=C and LANG=zh_CN the
  // result is empty.
  for (const char* v : {lcAll, lcMessages, lang}) {
    if (!v || !*v) continue;
    const std::string s(v);
    return s.rfind("zh", 0) == 0 ? "CN" : "";
  }
  return {};
}

std::string TakeLanguageOption(std::vector<std::string>& args) {
  // Starts at 1, so the first element is never taken as an option. A final --lang without a value
  // stays in the list.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--lang" && i + 1 < args.size()) {
      std::string v = ToUpperAscii(args[i + 1]);
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return v;
    }
    if (args[i].rfind("--lang=", 0) == 0) {
      std::string v = ToUpperAscii(args[i].substr(7));
      args.erase(args.begin() + static_cast<long>(i));
      return v;
    }
  }
  return {};
}

std::string AppServices::ConfigFailureMessage() {
  const char* lang = std::getenv("LANG");
  std::string l = lang ? lang : "";
  if (l.rfind("zh", 0) == 0) return "抱歉，获取软件配置失败，请重新安装我们软件！";
  return "Get software configuration failed. Please setup software again!";
}

void AppServices::ConnectAccountant(UserPrompt* prompt) {
  MemoryAccountant::Hooks hooks;
  hooks.prompt = prompt;
  const Config* cfg = &config;
  // Captures a pointer to this object's config, so the AppServices must outlive the hooks. The OS
  // text is copied instead.
  hooks.langText = [cfg](const std::string& k) { return cfg->GetLangText(k); };
  hooks.memoryStatus = [] { return platform::GetMemoryStatus(); };
  const std::string os = osText;
  hooks.osText = [os] { return os; };
  ProcessAccountant().SetHooks(std::move(hooks));
}

void AppServices::StartReport() {
  std::random_device rd;
  SetStartId("ID: " + std::to_string(rd() % 1000000) + " ");
  // Without settings, as when Init failed, the run number is 1.
  const uint32_t run = settings ? NextRunNumber(*settings) : 1;
  std::string text = std::to_string(run) + " " + config.ProgramIdentity(detailCode) + " ver: " + kVersionText +
                     "   Svn: " + std::to_string(kBuildNumber) + "   OS: " + osText + "   " + StartId();
  if (auto st = platform::GetMemoryStatus()) text += StrFormat("   AllMem: %u FreeMem: %u", st->totalMiB, st->availableMiB);
  TraceLine(text);
  ReportEvent(0, text, true);
}

}  // namespace kestrun
