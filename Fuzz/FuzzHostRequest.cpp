// One request from an engine as the browser host checks it: a request that passes carries only the
// fields of its operation, within the link's counts; anything else is refused with its id echoed
// when it is an integer. Never a crash.
#include "BrowserHost.h"

#include <KobalindCore/Platform/BrowserLink.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json message = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!message.is_object()) return 0;
    const kobalind::cli::CheckedRequest checked = kobalind::cli::checkRequest(message);
    if (!checked.request) {
        if (checked.refusal.value("error", "") != "refused") std::abort();
        return 0;
    }
    const nlohmann::json& request = *checked.request;
    if (!request.at("id").is_number_integer()) std::abort();
    const std::string op = request.at("op");
    const std::set<std::string> known = op == "close"  ? std::set<std::string>{"id", "op", "tabIds"}
                                        : op == "open" ? std::set<std::string>{"id", "op", "windows"}
                                                       : std::set<std::string>{"id", "op"};
    if (op != "list" && op != "count" && op != "close" && op != "open") std::abort();
    for (const auto& [key, value] : request.items())
        if (!known.count(key)) std::abort();
    const auto& limits = kobalind::browserlink::linkLimits();
    if (op == "close" && request.at("tabIds").size() > limits.maxTabIdsPerRequest) std::abort();
    if (op == "open") {
        std::size_t addresses = 0;
        for (const nlohmann::json& w : request.at("windows")) {
            if (w.size() != 2 || w.at("urls").empty()) std::abort();
            for (const nlohmann::json& url : w.at("urls"))
                if (!url.is_string()) std::abort();
            const nlohmann::json& into = w.at("into");
            if (!(into == "new" || into == "front" || (into.is_number_integer() && into.get<std::int64_t>() >= 0))) std::abort();
            addresses += w.at("urls").size();
        }
        if (addresses == 0 || addresses > limits.maxUrlsPerRequest) std::abort();
    }
    return 0;
}
