#pragma once
// Helpers shared by the fuzz targets: a private scratch folder and settings that point the
// service's folders at it, so the targets run the same way under libFuzzer and in the replay
// test.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzsupport {

// A folder of this process (created on first use, under $TMPDIR or /tmp).
const std::string& ScratchDir();

// Installs settings whose upload and error folders are inside ScratchDir(); once per process.
void UseScratchSettings();

// Writes `data` to ScratchDir()/name and returns the path.
std::string WriteScratchFile(const std::string& name, std::string_view data);

// A byte of the input taken from its front (0 when the input is used up).
inline uint8_t TakeByte(const uint8_t*& data, size_t& size) {
    if (size == 0) return 0;
    const uint8_t b = *data;
    ++data;
    --size;
    return b;
}

}  // namespace fuzzsupport
