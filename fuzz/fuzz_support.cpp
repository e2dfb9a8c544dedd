/*
 * Gives each fuzz process its own folder and points the service's upload and error directories
 * into it. `ScratchDir` creates the folder on first use, and the other two functions build their
 * paths on it.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/config.h"

namespace fuzzsupport {

const std::string& ScratchDir() {
    // Never destroyed: the exit handler below runs after static destructors would have.
    static const std::string& dir = *new std::string([] {
        const char* t = std::getenv("TMPDIR");
        std::string base = (t && *t) ? t : "/tmp";
        std::string path = base + "/importer-fuzz-" + std::to_string(::getpid());
        std::filesystem::create_directories(path + "/uploads");
        std::filesystem::create_directories(path + "/errors");
        // Registered once, with the folder's creation; the `error_code` form keeps a failed
        // removal from throwing during exit.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(ScratchDir(), ec);
        });
        return path;
    }());
    return dir;
}

void UseScratchSettings() {
    static const bool done = [] {
        service::Config c = service::DefaultConfig();
        c.IMPORT_UPLOAD_DIR = ScratchDir() + "/uploads";
        c.IMPORT_ERRORS_DIR = ScratchDir() + "/errors";
        service::SetConfig(c);
        return true;
    }();
    (void)done;
}

std::string WriteScratchFile(const std::string& name, std::string_view data) {
    const std::string path = ScratchDir() + "/" + name;
    // The temporary stream closes at the semicolon, so the data is flushed before the path is
    // returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
}

}  // namespace fuzzsupport
