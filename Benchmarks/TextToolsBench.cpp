// Page-text extraction on large and hostile pages, and the word-level tools on a typical
// searchable text. Run: build/Benchmarks/TextToolsBench
#include <KobalindCore/Text/Keywords.h>
#include <KobalindCore/Text/ReadableText.h>
#include <KobalindCore/Text/Sentences.h>
#include <KobalindCore/Text/Words.h>

#include <KobalindCore/Values/Unicode.h>

#include <benchmark/benchmark.h>

#include <string>

#include "RepeatedText.h"
#include "SyntheticLibrary.h"

using namespace kobalind;
using kobalind::testing::repeat;

namespace {


// A news-like page of `bytes`: head with scripts and styles, navigation, an article of
// paragraphs with links and entities, asides and a footer, repeated until the size is reached.
std::string largePage(std::size_t bytes) {
    std::string page = "<!DOCTYPE html><html><head><title>Gro&szlig;e Seite &ndash; Test</title>"
                       "<style>body{margin:0} .a > .b{color:red}</style>"
                       "<script>window.data = {\"a\": [1,2,3], \"html\": \"<div>x</div>\"};</script></head><body>"
                       "<header><nav><ul><li><a href=\"/\">Start</a></li><li><a href=\"/x\">Ressort</a></li></ul></nav></header>"
                       "<main><article class=\"story\">";
    const std::string paragraph =
        "<p class=\"text\">Die Z&uuml;rcher Verkehrsbetriebe bauen das Netz aus: <a href=\"/a\">neue Linien</a> "
        "f&uuml;r Oerlikon, Altstetten und den Flughafen &ndash; mit dichterem Takt am Abend.</p>\n"
        "<!-- ad slot --><aside class=\"ad\"><script>load('ad')</script><p>Anzeige</p></aside>\n"
        "<h2>Zwischentitel &laquo;Ausbau&raquo;</h2><p>&Ouml;ffentlicher Verkehr in der Schweiz w&auml;chst weiter.</p>\n";
    while (page.size() + paragraph.size() + 64 < bytes) page += paragraph;
    page += "</article></main><footer>&copy; 2024 Verlag</footer></body></html>";
    return page;
}

void readable(benchmark::State& state, const std::string& html) {
    for (auto _ : state) benchmark::DoNotOptimize(TextTools::readableText(html, 20000));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
    state.counters["bytes"] = static_cast<double>(html.size());
}

void BM_ReadableText_Page2MB(benchmark::State& state) {
    static const std::string html = largePage(2 * 1024 * 1024);
    readable(state, html);
}
BENCHMARK(BM_ReadableText_Page2MB)->Unit(benchmark::kMillisecond);

// 10,000 tags that are never closed, in the forms that make the tag patterns rescan the page.
const std::string kVisible = "<title>T</title><p>Sichtbarer Text am Anfang der Seite</p>";

void BM_ReadableText_Unclosed10k_Script(benchmark::State& state) {
    static const std::string html = kVisible + repeat("<script>", 10000);
    readable(state, html);
}
BENCHMARK(BM_ReadableText_Unclosed10k_Script)->Unit(benchmark::kMillisecond);

void BM_ReadableText_Unclosed10k_Article(benchmark::State& state) {
    static const std::string html = kVisible + repeat("<article>", 10000);
    readable(state, html);
}
BENCHMARK(BM_ReadableText_Unclosed10k_Article)->Unit(benchmark::kMillisecond);

void BM_ReadableText_Unclosed10k_Comment(benchmark::State& state) {
    static const std::string html = kVisible + repeat("<!--", 10000);
    readable(state, html);
}
BENCHMARK(BM_ReadableText_Unclosed10k_Comment)->Unit(benchmark::kMillisecond);

void BM_ReadableText_Unclosed10k_NoAngle(benchmark::State& state) {
    static const std::string html = kVisible + repeat("<div", 10000);
    readable(state, html);
}
BENCHMARK(BM_ReadableText_Unclosed10k_NoAngle)->Unit(benchmark::kMillisecond);

// Every unclosed "<script" before one closing tag: each start rescans to the end. The pass hits
// its step budget and is abandoned.
void BM_ReadableText_Unclosed10k_ScriptBeforeOneClose(benchmark::State& state) {
    static const std::string html = kVisible + repeat("<script<x", 10000) + "</script>";
    readable(state, html);
}
BENCHMARK(BM_ReadableText_Unclosed10k_ScriptBeforeOneClose)->Unit(benchmark::kMillisecond);

// The same in every removed element and both body elements at once: the total budget ends it.
void BM_ReadableText_Unclosed10k_EveryElementBeforeOneClose(benchmark::State& state) {
    static const std::string html = [] {
        std::string h = kVisible;
        for (const char* name : {"script", "style", "noscript", "svg", "nav", "header", "footer", "aside", "form",
                                 "iframe", "template", "button", "select", "article", "main"})
            h += repeat(std::string("<") + name + "<x", 10000 / 15) + "</" + name + ">";
        return h;
    }();
    readable(state, html);
}
BENCHMARK(BM_ReadableText_Unclosed10k_EveryElementBeforeOneClose)->Unit(benchmark::kMillisecond);

const std::string kSearchable =
    "Flights to Lisbon. travel.example.com. Cheap flights from Zurich to Lisbon in May. trip, travel. "
    "Die Reise nach Lissabon dauert mit dem Zug etwa drei Tage; mit dem Flugzeug zweieinhalb Stunden. "
    "M\u00fcller & S\u00f6hne empfehlen das Hotel am Rossio, nahe der Baixa und dem Tejo.";

void BM_Words_Searchable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TextTools::words(kSearchable, false));
}
BENCHMARK(BM_Words_Searchable);

void BM_Words_Ascii(benchmark::State& state) {
    static const std::string text = "Flights to Lisbon. Cheap flights from Zurich to Lisbon in May, 2024 deals and more.";
    for (auto _ : state) benchmark::DoNotOptimize(TextTools::words(text, false));
}
BENCHMARK(BM_Words_Ascii);

void BM_FirstSentence_Searchable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TextTools::firstSentence(kSearchable, 160));
}
BENCHMARK(BM_FirstSentence_Searchable);

void BM_TopKeywords_Searchable(benchmark::State& state) {
    const std::vector<std::string> texts(10, kSearchable);
    for (auto _ : state) benchmark::DoNotOptimize(TextTools::topKeywords(texts, 2, 4));
}
BENCHMARK(BM_TopKeywords_Searchable);

// The two texts per tab the topic naming counts, for one slice of 128 tabs of a synthetic library:
// title and tags, and those with the summary and the first 600 characters of the page.
struct NamingTexts {
    std::vector<std::string> strong, full;
};

const NamingTexts& namingTexts() {
    static const NamingTexts texts = [] {
        const LibraryData data = SyntheticLibrary::make(128, 28);
        NamingTexts t;
        for (const SavedTab& tab : std::as_const(data.tabs)) {
            const std::string tags = TextTools::joined(tab.tags, " ");
            t.strong.push_back(tab.title + " " + tags);
            t.full.push_back(tab.title + " " + tags + " " + tab.summary + " " + unicode::graphemePrefix(tab.text, 600));
        }
        return t;
    }();
    return texts;
}

void BM_KeywordCounts_TopicSliceStrong(benchmark::State& state) {
    const auto& texts = namingTexts().strong;
    for (auto _ : state) benchmark::DoNotOptimize(TextTools::keywordCounts(texts, 4));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_KeywordCounts_TopicSliceStrong)->Unit(benchmark::kMicrosecond);

void BM_KeywordCounts_TopicSliceFull(benchmark::State& state) {
    const auto& texts = namingTexts().full;
    for (auto _ : state) benchmark::DoNotOptimize(TextTools::keywordCounts(texts, 4));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_KeywordCounts_TopicSliceFull)->Unit(benchmark::kMicrosecond);

// The page's first 600 characters, as the topic naming takes them (the synthetic pages hold some
// non-ASCII letters and signs).
void BM_GraphemePrefix_Page600(benchmark::State& state) {
    static const std::string text = SyntheticLibrary::make(1, 28).tabs.front().text;
    for (auto _ : state) benchmark::DoNotOptimize(unicode::graphemePrefix(text, 600));
}
BENCHMARK(BM_GraphemePrefix_Page600);

} // namespace
