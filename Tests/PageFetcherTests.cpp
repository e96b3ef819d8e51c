#include "LoopbackHttpServer.h"
#include <KobalindCore/UseCases/PageFetcher.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kobalind;
using namespace kobalind::test;
using namespace std::chrono_literals;

namespace {

// A zlib stream built by hand with fixed Huffman codes: `prefix`, then `fill` repeated
// `repeats` times (runs of 258 bytes cost 13 bits each), then `suffix`. A few kilobytes on the
// wire can so expand to many megabytes, which is how a hostile page would try to exhaust memory.
class BitWriter {
public:
    void bits(std::uint32_t value, int count) { // least significant bit first
        for (int i = 0; i < count; ++i) put((value >> i) & 1u);
    }
    void code(std::uint32_t value, int count) { // Huffman codes go most significant bit first
        for (int i = count - 1; i >= 0; --i) put((value >> i) & 1u);
    }
    void literal(unsigned char byte) {
        if (byte < 144) code(0x30 + byte, 8);
        else code(0x190 + (byte - 144), 9);
    }
    std::string finish() { return out_; }

private:
    void put(std::uint32_t bit) {
        if (used_ == 0) out_.push_back('\0');
        out_.back() = static_cast<char>(out_.back() | (bit << used_));
        used_ = (used_ + 1) % 8;
    }
    std::string out_;
    int used_ = 0;
};

std::string deflateBomb(const std::string& prefix, char fill, std::size_t repeats, const std::string& suffix) {
    BitWriter w;
    w.bits(1, 1); // final block
    w.bits(1, 2); // fixed Huffman codes
    std::uint32_t a = 1, b = 0;
    auto adler = [&](unsigned char c) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    };
    for (unsigned char c : prefix) w.literal(c), adler(c);
    w.literal(static_cast<unsigned char>(fill));
    adler(static_cast<unsigned char>(fill));
    for (std::size_t i = 0; i < repeats; ++i) {
        w.code(0xC5, 8); // length code 285: 258 bytes
        w.code(0, 5);    // distance code 0: one byte back
        for (int k = 0; k < 258; ++k) adler(static_cast<unsigned char>(fill));
    }
    for (unsigned char c : suffix) w.literal(c), adler(c);
    w.code(0, 7); // end of block
    std::string stream = "\x78\x01" + w.finish();
    std::uint32_t sum = (b << 16) | a;
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<char>((sum >> shift) & 0xFF));
    return stream;
}

HttpResponse withType(std::string body, const char* contentType) {
    HttpResponse r;
    if (contentType) r.headers.emplace_back("Content-Type", contentType);
    r.body = std::move(body);
    return r;
}

class PageFetcherTest : public ::testing::Test {
protected:
    LoopbackHttpServer server;
    PageFetcher fetcher;
};

} // namespace

TEST(PageFetcherDecode, ReadsTheCharacterSetTheLabelNames) {
    struct Case { std::string body; const char* type; std::string expected; };
    const Case cases[] = {
        {"Gr\xC3\xBC" "ezi", "", "Gr\xC3\xBC" "ezi"},                                   // valid UTF-8
        {"Gr\xFC" "ezi", "", "Gr\xC3\xBC" "ezi"},                                  // not UTF-8: Windows-1252, no U+FFFD
        {"Gr\xFC" "ezi", "text/html; charset=utf-8", "Gr\xC3\xBC" "ezi"},          // declared UTF-8 but is not
        {"caf\xE9", "text/html; charset=windows-1252", "caf\xC3\xA9"},
        {"caf\xE9", "text/html; charset=iso-8859-15", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=latin1", "caf\xC3\xA9"},
        {"\x80 \x93Hoi\x94", "text/html; charset=windows-1252", "\xE2\x82\xAC \xE2\x80\x9CHoi\xE2\x80\x9D"}, // € “Hoi”
        {"\x80 \x93Hoi\x94", "text/html; charset=iso-8859-1", "\xE2\x82\xAC \xE2\x80\x9CHoi\xE2\x80\x9D"},   // read as browsers do
        {"\xA4 \xBD", "text/html; charset=iso-8859-15", "\xE2\x82\xAC \xC5\x93"},                                  // € œ
        {"\xA4", "text/html; Charset=\"ISO-8859-15\"", "\xE2\x82\xAC"},                                           // quoted, any case
        {"\xA4", "text/html; charset=latin-9; format=flowed", "\xE2\x82\xAC"},                                     // another ICU label
        {"\xF0\xE9\xF0", "text/html; charset=koi8-r", "\xD0\x9F\xD0\x98\xD0\x9F"},                                // ПИП
        {"\x82\xA0", "text/html; charset=shift_jis", "\xE3\x81\x82"},                                              // あ
        {"\x80", "text/html; charset=x-unbekannt", "\xE2\x82\xAC"},                                                // unknown label: as without one
        {"Gr\xC3\xBC", "text/html; charset=iso-8859-1", "Gr\xC3\x83\xC2\xBC"},     // the declared set wins
        {"", "text/html", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PageFetcher::decode(c.body, c.type), c.expected) << c.type;
}

TEST_F(PageFetcherTest, AddressesThatAreNoHttpUrlMakeNoRequest) {
    server.setFallback([](const HttpRequest&) { return HttpResponse::html("<p>sollte nie kommen</p>"); });
    const std::string port = std::to_string(server.port());
    const std::string addresses[] = {
        "file:///etc/hostname", "ftp://127.0.0.1:" + port + "/", "about:blank", "javascript:alert(1)",
        "gopher://127.0.0.1:" + port + "/", "keine Adresse", "", "//127.0.0.1:" + port + "/seite",
        "http://127.0.0.1:" + port + "/mit leerzeichen",
    };
    for (const auto& address : addresses) EXPECT_EQ(fetcher.fetchText(address), "") << address;
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(PageFetcherTest, SchemeInCapitalsIsFetched) {
    server.route("/seite", [](const HttpRequest&) { return HttpResponse::html("<p>Hallo Welt</p>"); });
    std::string address = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/seite";
    EXPECT_NE(fetcher.fetchText(address).find("Hallo Welt"), std::string::npos);
}

TEST_F(PageFetcherTest, PresentsItselfAsDesktopBrowserInSwissGerman) {
    server.route("/", [](const HttpRequest&) { return HttpResponse::html("<p>Startseite</p>"); });
    ASSERT_NE(fetcher.fetchText(server.url("/")), "");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), PageFetcher::userAgent);
    EXPECT_EQ(requests[0].header("Accept-Language"), "de-CH,de;q=0.9,en;q=0.8");
    EXPECT_EQ(requests[0].header("Cookie"), "");
    EXPECT_EQ(PageFetcher::userAgent.size(), 117u);
}

TEST_F(PageFetcherTest, OnlyFinalSuccessStatusesYieldText) {
    struct Case { int status; bool withLocation; bool read; };
    const Case cases[] = {
        {200, false, true}, {203, false, true}, {404, false, false}, {500, false, false}, {503, false, false},
        {304, false, false}, // a 3xx that was not followed is no page
        {302, false, false}, // redirect without a target
        {301, true, true}, {302, true, true}, {303, true, true}, {307, true, true}, {308, true, true},
    };
    server.route("/ziel", [](const HttpRequest&) { return HttpResponse::html("<p>Angekommen am Ziel</p>"); });
    for (const auto& c : cases) {
        std::string path = "/status-" + std::to_string(c.status) + (c.withLocation ? "-weiter" : "");
        server.route(path, [c](const HttpRequest&) {
            HttpResponse r = HttpResponse::html("<p>Inhalt der Antwort mit Status</p>");
            r.status = c.status;
            if (c.withLocation) r.headers.emplace_back("Location", "/ziel");
            return r;
        });
        std::string text = fetcher.fetchText(server.url(path));
        if (!c.read) {
            EXPECT_EQ(text, "") << path;
        } else if (c.withLocation) {
            EXPECT_NE(text.find("Angekommen am Ziel"), std::string::npos) << path;
        } else {
            EXPECT_NE(text.find("Inhalt der Antwort"), std::string::npos) << path;
        }
    }
}

TEST_F(PageFetcherTest, ReadsOnlyHtmlAndTextContentTypes) {
    struct Case { const char* type; bool read; };
    const Case cases[] = {
        {nullptr, true}, {"text/html", true}, {"TEXT/HTML; Charset=UTF-8", true}, {"text/plain", true},
        {"application/xhtml+xml", true}, {"application/json", false}, {"image/png", false},
        {"application/octet-stream", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = "/typ-" + std::to_string(n++);
        server.route(path, [c](const HttpRequest&) { return withType("<p>Lesbarer Inhalt</p>", c.type); });
        std::string text = fetcher.fetchText(server.url(path));
        EXPECT_EQ(text.find("Lesbarer Inhalt") != std::string::npos, c.read) << (c.type ? c.type : "(none)");
        if (!c.read) {
            EXPECT_EQ(text, "");
        }
    }
}

TEST_F(PageFetcherTest, DecodesCharacterSetsOverTheWire) {
    server.route("/utf8", [](const HttpRequest&) { return withType("<p>Gr\xC3\xBC" "ezi mitenand</p>", "text/html; charset=utf-8"); });
    server.route("/cp1252", [](const HttpRequest&) { return withType("<p>Gr\xFC" "ezi mitenand</p>", "text/html; charset=windows-1252"); });
    server.route("/ohne", [](const HttpRequest&) { return withType("<p>Gr\xFC" "ezi mitenand</p>", "text/html"); });
    for (const char* path : {"/utf8", "/cp1252", "/ohne"}) {
        std::string text = fetcher.fetchText(server.url(path));
        EXPECT_NE(text.find("Gr\xC3\xBC" "ezi mitenand"), std::string::npos) << path;
        EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << path; // no replacement character
    }
}

TEST_F(PageFetcherTest, FollowsRedirectsOnlyToHttpAndHttps) {
    server.route("/weiter", [](const HttpRequest&) { return HttpResponse::redirect(302, "/ziel"); });
    server.route("/ziel", [](const HttpRequest&) { return HttpResponse::html("<p>Angekommen am Ziel</p>"); });
    EXPECT_NE(fetcher.fetchText(server.url("/weiter")).find("Angekommen"), std::string::npos);

    const std::string port = std::to_string(server.port());
    const std::string elsewhere[] = {
        "file:///etc/passwd", "ftp://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/",
        "dict://127.0.0.1:" + port + "/", "scp://127.0.0.1:" + port + "/x",
    };
    for (const auto& target : elsewhere) {
        LoopbackHttpServer origin;
        origin.route("/", [target](const HttpRequest&) { return HttpResponse::redirect(301, target); });
        EXPECT_EQ(fetcher.fetchText(origin.url("/")), "") << target;
        EXPECT_EQ(origin.requestCount(), 1u) << target;
    }
    // None of the refused targets pointing at this server was ever contacted.
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(PageFetcherTest, RedirectChainsAreCapped) {
    std::atomic<int> hops{0};
    server.route("/kreis", [&](const HttpRequest&) {
        ++hops;
        return HttpResponse::redirect(302, "/kreis");
    });
    fetcher.maxRedirects = 5;
    EXPECT_EQ(fetcher.fetchText(server.url("/kreis")), "");
    EXPECT_EQ(hops.load(), 6); // the first request and five redirects
}

TEST_F(PageFetcherTest, OversizedBodyIsCutOffNotReadWhole) {
    std::string page = "<p>Anfang der Seite</p>" + std::string(2'000'000, ' ') + "<p>ENDE der Seite</p>";
    server.route("/gross", [&](const HttpRequest&) { return HttpResponse::html(page); });
    fetcher.maxBodyBytes = 64 * 1024;
    std::string text = fetcher.fetchText(server.url("/gross"));
    EXPECT_NE(text.find("Anfang der Seite"), std::string::npos);
    EXPECT_EQ(text.find("ENDE"), std::string::npos);

    // A cut through a two-byte character must not turn the page into ISO 8859-1 mojibake.
    std::string umlauts = "<p>Anfang " + std::string(2, 'x');
    while (umlauts.size() < 70'000) umlauts += "\xC3\xBC";
    server.route("/umlaute", [&](const HttpRequest&) { return HttpResponse::html(umlauts); });
    fetcher.maxBodyBytes = 65'536 + 1; // odd: lands inside a character
    text = fetcher.fetchText(server.url("/umlaute"));
    EXPECT_NE(text.find("Anfang"), std::string::npos);
    EXPECT_NE(text.find("\xC3\xBC\xC3\xBC"), std::string::npos);
    EXPECT_EQ(text.find("\xC3\x83"), std::string::npos); // "Ã" would mean a Latin-1 misreading
}

TEST_F(PageFetcherTest, BodyCapCountsDecompressedBytes) {
    auto compressed = [](std::size_t repeats) {
        HttpResponse r = HttpResponse::html(deflateBomb("<p>Anfang der Seite</p>", ' ', repeats, "<p>ENDE der Seite</p>"));
        r.headers.emplace_back("Content-Encoding", "deflate");
        return r;
    };
    server.route("/klein", [&](const HttpRequest&) { return compressed(4'000); });   // about 1 MB unpacked
    server.route("/bombe", [&](const HttpRequest&) { return compressed(40'000); });  // about 10 MB unpacked
    // The control: compression itself works, and a page under the cap is read to its end.
    std::string small = fetcher.fetchText(server.url("/klein"));
    EXPECT_NE(small.find("ENDE der Seite"), std::string::npos);

    fetcher.maxBodyBytes = 256 * 1024; // far above the ~70 KB on the wire, far below the unpacked size
    std::string text = fetcher.fetchText(server.url("/bombe"));
    EXPECT_NE(text.find("Anfang der Seite"), std::string::npos);
    EXPECT_EQ(text.find("ENDE"), std::string::npos);
}

TEST_F(PageFetcherTest, StalledResponseTimesOut) {
    server.route("/langsam", [](const HttpRequest&) {
        HttpResponse r = HttpResponse::html("<p>zu spaet</p>");
        r.delay = 30s;
        return r;
    });
    fetcher.timeout = 1;
    EXPECT_EQ(fetcher.fetchText(server.url("/langsam")), "");
}

TEST_F(PageFetcherTest, FetchAllFetchesEachDistinctAddressOnceInPlainOrder) {
    for (const char* path : {"/B", "/a", "/C"}) {
        server.route(path, [path](const HttpRequest&) { return HttpResponse::html(std::string("<p>Seite ") + path + "</p>"); });
    }
    server.route("/kaputt", [](const HttpRequest&) {
        HttpResponse r = HttpResponse::html("<p>Fehler</p>");
        r.status = 500;
        return r;
    });
    fetcher.maxConcurrent = 1; // one at a time, so arrival order shows the fetch order
    std::vector<std::string> addresses = {server.url("/a"), server.url("/C"), server.url("/a"), server.url("/B"),
                                          server.url("/kaputt"), server.url("/a"), "about:blank"};
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    auto texts = fetcher.fetchAll(addresses, [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });

    ASSERT_EQ(texts.size(), 5u);
    EXPECT_NE(texts[server.url("/a")].find("Seite /a"), std::string::npos);
    EXPECT_NE(texts[server.url("/B")].find("Seite /B"), std::string::npos);
    EXPECT_EQ(texts[server.url("/kaputt")], ""); // failed, but present
    EXPECT_EQ(texts["about:blank"], "");
    const std::vector<std::pair<std::int64_t, std::int64_t>> expectedCalls = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}};
    EXPECT_EQ(calls, expectedCalls);

    std::vector<std::string> order;
    for (const auto& request : server.requests()) order.push_back(request.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/B", "/C", "/a", "/kaputt"})); // capitals sort first
}

TEST_F(PageFetcherTest, FetchAllOfNothingNeverReports) {
    bool called = false;
    auto texts = fetcher.fetchAll({}, [&](std::int64_t, std::int64_t) { called = true; });
    EXPECT_TRUE(texts.empty());
    EXPECT_FALSE(called);
}

namespace {

// The first `window` requests hold their answers until that many overlap, so a fetcher that
// worked one page at a time (or in smaller batches) would never get there; every later request
// answers at once. Shared state, because a handler may outlive a failed test's locals.
struct Gate {
    std::size_t window;
    std::atomic<bool> passed{false};
    std::atomic<bool> reached{false};
};

HttpHandler gatedPage(LoopbackHttpServer& server, std::shared_ptr<Gate> gate) {
    return [&server, gate](const HttpRequest& request) {
        if (!gate->passed.load() && server.waitForOverlap(gate->window, 20s)) {
            gate->reached = true;
            gate->passed = true;
        }
        return HttpResponse::html("<p>Seite " + request.path + "</p>");
    };
}

} // namespace

TEST_F(PageFetcherTest, NeverMoreThanTheWindowInFlight) {
    auto gate = std::make_shared<Gate>();
    gate->window = 6;
    server.setFallback(gatedPage(server, gate));
    std::vector<std::string> addresses;
    for (int i = 0; i < 20; ++i) addresses.push_back(server.url("/seite-" + std::to_string(i)));
    auto texts = fetcher.fetchAll(addresses);

    EXPECT_TRUE(gate->reached.load());
    EXPECT_EQ(server.maxInFlight(), 6u);
    ASSERT_EQ(texts.size(), 20u);
    for (const auto& [address, text] : texts) EXPECT_NE(text, "") << address;
    EXPECT_EQ(server.requestCount(), 20u);
}

TEST_F(PageFetcherTest, SmallerWindowIsHonoured) {
    auto gate = std::make_shared<Gate>();
    gate->window = 2;
    server.setFallback(gatedPage(server, gate));
    fetcher.maxConcurrent = 2;
    std::vector<std::string> addresses;
    for (int i = 0; i < 7; ++i) addresses.push_back(server.url("/s" + std::to_string(i)));
    EXPECT_EQ(fetcher.fetchAll(addresses).size(), 7u);
    EXPECT_TRUE(gate->reached.load());
    EXPECT_EQ(server.maxInFlight(), 2u);
}

TEST_F(PageFetcherTest, CancellationAbandonsRunningDownloads) {
    server.route("/a-schnell", [](const HttpRequest&) { return HttpResponse::html("<p>Schnelle Seite</p>"); });
    server.setFallback([](const HttpRequest&) {
        HttpResponse r = HttpResponse::html("<p>Langsame Seite</p>");
        r.delay = 60s;
        return r;
    });
    std::vector<std::string> addresses = {server.url("/a-schnell")};
    for (int i = 0; i < 8; ++i) addresses.push_back(server.url("/b-langsam-" + std::to_string(i)));

    std::stop_source source;
    std::vector<std::int64_t> reported;
    auto texts = fetcher.fetchAll(
        addresses,
        [&](std::int64_t done, std::int64_t total) {
            reported.push_back(done);
            EXPECT_EQ(total, 9);
            source.request_stop();
        },
        source.get_token());

    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts.begin()->second.find("Schnelle Seite"), std::string::npos);
    EXPECT_EQ(reported, std::vector<std::int64_t>{1});
    EXPECT_LE(server.requestCount(), 6u); // nothing started after the stop
}

TEST_F(PageFetcherTest, CancellingFetchTextStopsTheTransfer) {
    server.route("/haengt", [](const HttpRequest&) {
        HttpResponse r = HttpResponse::html("<p>Nie gesendet</p>");
        r.delay = 60s;
        return r;
    });
    std::stop_source source;
    std::jthread canceller([&] {
        server.waitForRequests(1, 20s);
        source.request_stop();
    });
    EXPECT_EQ(fetcher.fetchText(server.url("/haengt"), source.get_token()), "");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(PageFetcherTest, AlreadyCancelledCallsMakeNoRequest) {
    server.setFallback([](const HttpRequest&) { return HttpResponse::html("<p>Seite</p>"); });
    std::stop_source source;
    source.request_stop();
    bool called = false;
    EXPECT_TRUE(fetcher.fetchAll({server.url("/x"), server.url("/y")}, [&](auto, auto) { called = true; }, source.get_token()).empty());
    EXPECT_EQ(fetcher.fetchText(server.url("/x"), source.get_token()), "");
    EXPECT_FALSE(called);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(PageFetcherTest, CopiesShareOneSessionAcrossThreads) {
    server.setFallback([](const HttpRequest& request) { return HttpResponse::html("<p>Seite " + request.path + "</p>"); });
    PageFetcher copy = fetcher;
    EXPECT_EQ(copy.session, fetcher.session);
    std::vector<std::string> results(8);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                const PageFetcher& which = i % 2 ? copy : fetcher;
                results[i] = which.fetchText(server.url("/t" + std::to_string(i)));
            });
        }
    }
    for (int i = 0; i < 8; ++i) EXPECT_NE(results[i].find("Seite /t" + std::to_string(i)), std::string::npos);
}
