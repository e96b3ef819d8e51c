// One line from a desktop AI client: the server answers or stays silent, never crashes, and every
// answer is one line of JSON. The library path points at a folder that holds no library.
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/UseCases/MCPServer.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

namespace {
kobalind::MCPServer& server() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("kobalind-fuzz-mcp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    static kobalind::MCPServer instance{kobalind::LibraryStore((folder / "library.json").string())};
    return instance;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = server().handle(std::string_view(reinterpret_cast<const char*>(data), size));
    if (answer) {
        if (answer->find('\n') != std::string::npos) std::abort();
        if (!nlohmann::json::accept(*answer)) std::abort();
    }
    return 0;
}
