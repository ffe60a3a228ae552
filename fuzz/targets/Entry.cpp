// libFuzzer entry point; the target function is chosen at build time.
#include <cstddef>
#include <cstdint>

int KESTRUN_FUZZ_FUNCTION(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return KESTRUN_FUZZ_FUNCTION(data, size); }
