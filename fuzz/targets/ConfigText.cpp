// Fuzz entry: the configuration and language-table readers, and the ZIP
// reader of the resource archive, over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/Config.h"
#include "config/ResourceArchive.h"
#include "config/TextFile.h"

int FuzzConfigText(const uint8_t* data, size_t size) {
  using namespace kestrun;
  std::span<const uint8_t> bytes(data, size);
  auto lines = ReadTextLines(bytes);
  Config c;
  std::string err;
  c.ReadBaseCfg(std::string(reinterpret_cast<const char*>(data), size), err);
  if (lines) {
    c.LoadConfigLines(*lines);
    c.LoadLanguageLines(*lines);
    c.GetSoftCfg("SaveDir");
    c.GetLangText("OK");
  }
  // The same bytes as a (scrambled) archive.
  std::vector<uint8_t> zip(data, data + size);
  MemoryZip plain(zip);
  plain.Read("Lang/EN.txt");
  ScrambleArchive(zip);
  Config fromArchive;
  fromArchive.ReadBaseCfg("[Setting]\nBrand=Kestrun\nVersion=V\nlanguage=EN\n", err);
  fromArchive.LoadFromArchive(std::move(zip), err);
  return 0;
}
