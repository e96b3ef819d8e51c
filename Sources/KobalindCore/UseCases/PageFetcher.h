#pragma once
// Downloads the pages behind saved tabs and turns each into readable text. This is the only
// network traffic of the core. Every failure is silent: a page that cannot be fetched or read
// yields the empty string, never an error, and nothing here throws.
//
// Only http and https are ever spoken, for the first request and for every redirect; redirects
// are capped, a body is cut off after `maxBodyBytes` decoded bytes (so a small compressed
// response cannot grow into gigabytes), and only a final 2xx answer counts as a page.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

// The state shared by a fetcher and its copies: the fixed transfer settings and the caches
// that may be reused between downloads (DNS answers, TLS sessions). Nothing is kept on disk
// and no cookie outlives a transfer. Thread-safe.
class FetchSession;

struct PageFetcher {
    double timeout = 8;              // seconds a request may stay without progress (and to connect)
    int maxConcurrent = 6;           // most downloads in flight in fetchAll; values below 1 count as 1
    std::int64_t limit = 20000;      // most characters of readable text kept per page
    std::shared_ptr<FetchSession> session; // made by the constructor, shared by copies
    std::size_t maxBodyBytes = 5 * 1024 * 1024; // most body bytes kept, counted after content decoding
    int maxRedirects = 10;           // a longer chain of redirects is a failure

    static constexpr std::string_view userAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/26.0 Safari/605.1.15";
    static constexpr std::string_view acceptLanguage = "de-CH,de;q=0.9,en;q=0.8";
    // Bound on one whole download, redirects included.
    static constexpr double resourceTimeout = 12;

    PageFetcher();

    // The page's readable text, or "" when the address is no http/https URL, the transfer fails
    // or times out, the final status is not 2xx, the content type names neither html nor text,
    // or `stop` is requested before the download has finished.
    std::string fetchText(const std::string& address, std::stop_token stop = {}) const;

    // (finished count, total); called from the thread that runs fetchAll, once per finished
    // download, never concurrently with itself.
    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

    // Fetches every distinct address once, at most maxConcurrent at a time, in ascending plain
    // string order, and returns each finished address with its text (failures with ""). When
    // `stop` is requested, the downloads still running are abandoned and left out of the map.
    std::map<std::string, std::string> fetchAll(const std::vector<std::string>& addresses,
                                                const Progress& progress = {},
                                                std::stop_token stop = {}) const;

    // The body as UTF-8 text, read in the character set the content type's charset parameter
    // names (any label ICU knows; ISO 8859-1 and ASCII labels are read as their superset
    // Windows-1252, as browsers do). Without a label ICU knows, by substring tests on the
    // lower-cased content type: any "iso-8859", "latin1" or "windows-1252" is read as Windows-1252;
    // otherwise strict UTF-8, falling back to Windows-1252 when the bytes are not valid UTF-8 (as
    // also for a page labelled UTF-8 that is not). Never fails.
    static std::string decode(std::string_view body, std::string_view contentType);
};

} // namespace kobalind
