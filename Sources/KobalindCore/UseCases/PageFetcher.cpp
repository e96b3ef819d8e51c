#include <KobalindCore/UseCases/PageFetcher.h>

#include <KobalindCore/Text/ReadableText.h>
#include <KobalindCore/Values/Unicode.h>

#include <curl/curl.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kobalind {

namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr const char* kAllowedProtocols = "http,https";

} // namespace

class FetchSession {
public:
    FetchSession() {
        initialiseCurlOnce();
        share_ = curl_share_init();
        if (share_) {
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &FetchSession::lock);
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &FetchSession::unlock);
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        std::string language = "Accept-Language: " + std::string(PageFetcher::acceptLanguage);
        headers_ = curl_slist_append(nullptr, language.c_str());
    }
    ~FetchSession() {
        if (share_) curl_share_cleanup(share_);
        curl_slist_free_all(headers_);
    }
    FetchSession(const FetchSession&) = delete;
    FetchSession& operator=(const FetchSession&) = delete;

    CURLSH* share() const { return share_; }
    curl_slist* headers() const { return headers_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<FetchSession*>(self)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<FetchSession*>(self)->mutexFor(data).unlock();
    }
    std::mutex& mutexFor(curl_lock_data data) {
        auto index = static_cast<std::size_t>(data);
        return mutexes_[index < mutexes_.size() ? index : 0];
    }

    CURLSH* share_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mutexes_;
};

namespace {

// The address normalised by libcurl's URL parser when it is an absolute http or https URL
// (scheme in any letter case); none for anything else, so no request is ever made for it.
std::optional<std::string> httpAddress(const std::string& address) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<std::string> result;
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* full = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            std::string lower = unicode::lowercased(scheme);
            if ((lower == "http" || lower == "https") &&
                curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
                result = std::string(full);
            }
        }
        curl_free(scheme);
        curl_free(full);
    }
    curl_url_cleanup(url);
    return result;
}

// A body cut at a fixed byte count may end inside a multi-byte UTF-8 sequence; dropping that
// stub keeps an otherwise valid UTF-8 page from being misread as ISO 8859-1.
void dropIncompleteUtf8Tail(std::string& body) {
    std::size_t n = body.size();
    std::size_t back = 0;
    while (back < 3 && back < n && (static_cast<unsigned char>(body[n - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == n) return;
    auto lead = static_cast<unsigned char>(body[n - 1 - back]);
    std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (expected > back + 1) body.resize(n - 1 - back);
}

std::optional<std::string> convertWithIcu(std::string_view bytes, const char* charset) {
    if (bytes.empty()) return std::string();
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    auto sourceLength = static_cast<int32_t>(bytes.size());
    int32_t needed = ucnv_convert("UTF-8", charset, nullptr, 0, bytes.data(), sourceLength, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    status = U_ZERO_ERROR;
    int32_t written = ucnv_convert("UTF-8", charset, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                   sourceLength, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

struct Transfer {
    std::string address;
    CURL* easy = nullptr;
    std::string body;
    std::size_t cap = 0;
    bool truncated = false;

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t length = size * count;
        std::size_t room = t->cap - std::min(t->cap, t->body.size());
        if (length <= room) {
            t->body.append(data, length);
            return length;
        }
        // Keep what fits and end the transfer: the rest of an oversized page is never read.
        t->body.append(data, room);
        t->truncated = true;
        return 0;
    }

    // Each response of a redirect chain starts with its status line; only the last one's body
    // may become the page.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t length = size * count;
        if (length >= 5 && std::string_view(data, 5) == "HTTP/") {
            t->body.clear();
            t->truncated = false;
        }
        return length;
    }
};

class MultiHandle {
public:
    MultiHandle() : multi_(curl_multi_init()) {}
    ~MultiHandle() {
        if (multi_) curl_multi_cleanup(multi_);
    }
    MultiHandle(const MultiHandle&) = delete;
    MultiHandle& operator=(const MultiHandle&) = delete;
    CURLM* get() const { return multi_; }

private:
    CURLM* multi_;
};

} // namespace

PageFetcher::PageFetcher() : session(std::make_shared<FetchSession>()) {}

namespace {

// The value of the content type's charset parameter, unquoted; none when there is none.
std::optional<std::string> charsetLabel(std::string_view contentType) {
    const std::string lower = unicode::lowercased(contentType);
    std::size_t at = 0;
    while ((at = lower.find("charset", at)) != std::string::npos) {
        std::size_t p = at + 7;
        at = p;
        while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
        if (p >= lower.size() || lower[p] != '=') continue;
        ++p;
        while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
        std::string label;
        const bool quoted = p < lower.size() && (lower[p] == '"' || lower[p] == '\'');
        const char quote = quoted ? lower[p++] : 0;
        while (p < lower.size() && lower[p] != ';' && (quoted ? lower[p] != quote : lower[p] != ' ' && lower[p] != '\t'))
            label.push_back(lower[p++]);
        if (label.empty() || label.size() > 64) return std::nullopt;
        return label;
    }
    return std::nullopt;
}

// ICU's own name for a label, or none when ICU knows no converter by that label.
std::optional<std::string> icuCharset(const std::string& label) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(label.c_str(), &status);
    if (!converter || U_FAILURE(status)) {
        if (converter) ucnv_close(converter);
        return std::nullopt;
    }
    std::optional<std::string> name;
    status = U_ZERO_ERROR;
    if (const char* canonical = ucnv_getName(converter, &status); canonical && U_SUCCESS(status)) name = canonical;
    ucnv_close(converter);
    return name;
}

// Bytes that are not UTF-8 and come without a usable label: Windows-1252, which agrees with
// ISO 8859-1 on every printable character and also holds the euro sign and typographic quotes
// that such pages use in the range ISO 8859-1 leaves to control characters.
std::string westernText(std::string_view body) {
    if (auto text = convertWithIcu(body, "windows-1252")) return *text;
    return unicode::repairUtf8(body);
}

} // namespace

std::string PageFetcher::decode(std::string_view body, std::string_view contentType) {
    if (const auto label = charsetLabel(contentType)) {
        if (const auto charset = icuCharset(*label)) {
            if (*charset == "UTF-8") return unicode::isValidUtf8(body) ? std::string(body) : westernText(body);
            // Pages labelled ISO 8859-1 or ASCII are written in Windows-1252 far more often than
            // not; browsers read them so too.
            if (*charset == "ISO-8859-1" || *charset == "US-ASCII") return westernText(body);
            if (auto text = convertWithIcu(body, label->c_str())) return unicode::repairUtf8(*text);
        }
    }
    const std::string lower = unicode::lowercased(contentType);
    auto contains = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (contains("iso-8859") || contains("latin1") || contains("windows-1252")) return westernText(body);
    if (unicode::isValidUtf8(body)) return std::string(body);
    return westernText(body);
}

namespace {

// The readable text of a finished transfer; "" when it failed or is not a page of text.
std::string textOf(const PageFetcher& fetcher, Transfer& t, CURLcode code) {
    bool complete = code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.truncated);
    if (!complete) return "";
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // A 3xx still standing after redirects were followed (no Location, 304, ...) is no page.
    if (status < 200 || status > 299) return "";
    char* rawType = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &rawType);
    std::string type = rawType ? unicode::lowercased(rawType) : std::string();
    if (!type.empty() && type.find("html") == std::string::npos && type.find("text") == std::string::npos)
        return "";
    if (t.truncated) dropIncompleteUtf8Tail(t.body);
    std::string html = PageFetcher::decode(t.body, type);
    t.body.clear();
    t.body.shrink_to_fit();
    return TextTools::readableText(html, static_cast<std::size_t>(std::max<std::int64_t>(0, fetcher.limit))).text;
}

// The request options of one download of `url` into `transfer`.
void configure(CURL* easy, const std::string& url, Transfer* transfer, const PageFetcher& fetcher,
               FetchSession& session, double timeout) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, fetcher.maxRedirects)));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, PageFetcher::userAgent.data());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, session.headers());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""); // every encoding this libcurl can decode
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
    // The request time-out bounds idle time: fewer than one byte per second over that span ends it.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(timeout))));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(PageFetcher::resourceTimeout * 1000));
    if (session.share()) curl_easy_setopt(easy, CURLOPT_SHARE, session.share());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
}

using Finished = std::function<void(const std::string&, std::string)>;

// The downloads of `addresses` (already distinct and in the wanted order) on one multi handle, at
// most `maxConcurrent` at a time; each finished address is reported with its text.
class TransferRun {
  public:
    TransferRun(const PageFetcher& fetcher, const std::vector<std::string>& addresses, const Finished& finished)
        : fetcher_(fetcher), addresses_(addresses), finished_(finished),
          session_(fetcher.session ? fetcher.session : std::make_shared<FetchSession>()),
          window_(static_cast<std::size_t>(std::max(1, fetcher.maxConcurrent))),
          timeout_(std::max(0.001, fetcher.timeout)) {}

    ~TransferRun() {
        while (!active_.empty()) release(active_.begin()->first);
    }

    // Returns early, abandoning the transfers still running, once `stop` is requested.
    void run(std::stop_token stop) {
        if (!multi_.get()) {
            for (const auto& address : addresses_) {
                if (stop.stop_requested()) return;
                finished_(address, "");
            }
            return;
        }
        // Wakes the poll below at once when the caller gives up; destroyed before the multi handle.
        std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_.get()); });
        for (;;) {
            while (active_.size() < window_ && next_ < addresses_.size() && !stop.stop_requested()) {
                const std::string& address = addresses_[next_++];
                if (!start(address)) finished_(address, ""); // not fetchable: no request at all
            }
            if (stop.stop_requested() || active_.empty()) break;

            int running = 0;
            curl_multi_perform(multi_.get(), &running);
            const bool completed = reportFinished(stop);
            if (stop.stop_requested()) break;
            if (!completed) curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
        }
    }

  private:
    void release(CURL* easy) {
        curl_multi_remove_handle(multi_.get(), easy);
        curl_easy_cleanup(easy);
        active_.erase(easy);
    }

    bool start(const std::string& address) {
        auto url = httpAddress(address);
        if (!url) return false;
        CURL* easy = curl_easy_init();
        if (!easy) return false;
        auto transfer = std::make_unique<Transfer>();
        transfer->address = address;
        transfer->easy = easy;
        transfer->cap = fetcher_.maxBodyBytes;
        configure(easy, *url, transfer.get(), fetcher_, *session_, timeout_);
        if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
            curl_easy_cleanup(easy);
            return false;
        }
        active_.emplace(easy, std::move(transfer));
        return true;
    }

    // Reports the transfers that finished since the last look; true when there was one.
    bool reportFinished(const std::stop_token& stop) {
        bool completed = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            auto it = active_.find(easy);
            if (it == active_.end()) continue;
            std::string address = it->second->address;
            std::string text = textOf(fetcher_, *it->second, code);
            release(easy);
            completed = true;
            finished_(address, std::move(text));
            if (stop.stop_requested()) break;
        }
        return completed;
    }

    const PageFetcher& fetcher_;
    const std::vector<std::string>& addresses_;
    const Finished& finished_;
    std::shared_ptr<FetchSession> session_;
    std::size_t window_;
    double timeout_;
    MultiHandle multi_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    std::size_t next_ = 0;
};

void runTransfers(const PageFetcher& fetcher, const std::vector<std::string>& addresses, std::stop_token stop,
                  const Finished& finished) {
    TransferRun(fetcher, addresses, finished).run(std::move(stop));
}

} // namespace

std::string PageFetcher::fetchText(const std::string& address, std::stop_token stop) const {
    std::string result;
    runTransfers(*this, {address}, stop, [&](const std::string&, std::string text) { result = std::move(text); });
    return result;
}

std::map<std::string, std::string> PageFetcher::fetchAll(const std::vector<std::string>& addresses,
                                                         const Progress& progress, std::stop_token stop) const {
    std::vector<std::string> ordered = addresses;
    std::sort(ordered.begin(), ordered.end()); // exact duplicates are adjacent in byte order
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return unicode::scalarLess(a, b); });

    std::map<std::string, std::string> texts;
    const auto total = static_cast<std::int64_t>(ordered.size());
    std::int64_t done = 0;
    runTransfers(*this, ordered, stop, [&](const std::string& address, std::string text) {
        texts[address] = std::move(text);
        ++done;
        if (progress) progress(done, total);
    });
    return texts;
}

} // namespace kobalind
