// XLS (BIFF8) workbooks through the reader's path-taking factory: sheets, previews and rows.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "sources/xls_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::UseScratchSettings();
    const std::string path = fuzzsupport::WriteScratchFile(
        "input.xls", std::string_view(reinterpret_cast<const char*>(data), size));
    auto reader = sources::NewXlsReader(path);
    if (!reader.ok()) return 0;
    auto& r = **reader;
    fuzzsupport::ReadEverySheet(r);
    (void)r.Size();
    return 0;
}
