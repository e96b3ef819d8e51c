// The keyword summary of one downloaded page (pages are stored with at most 20,000 characters).
// Three shapes: a usable sentence near the top, one only after a run of short and cookie-banner
// sentences, and a page with no sentence break at all.

#include <KobalindCore/Text/Summarizer.h>
#include <KobalindCore/Values/Unicode.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace kobalind;

namespace {

constexpr std::size_t pageLength = 20000;

// Deterministic words so every run measures the same page.
std::string words(std::size_t count, std::uint32_t seed) {
    static const std::vector<std::string> vocabulary = {
        "Lissabon", "Reise",   "Hotel",    "Altstadt", "Kamera",   "Objektiv", "Stativ",  "Tram",
        "Aussicht", "Zürich",  "Fähre",    "Museum",   "Wanderung", "Gepäck",  "Flug",    "Strand",
        "und",      "mit",     "für",      "die",      "der",      "über",     "Brennweite", "Licht"};
    std::string out;
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        if (i) out += ' ';
        out += vocabulary[(state >> 16) % vocabulary.size()];
    }
    return out;
}

std::string fillTo(std::string page, std::uint32_t seed) {
    while (unicode::graphemeCount(page) < pageLength) page += " " + words(12, seed++) + ".";
    return unicode::graphemePrefix(page, pageLength);
}

std::string earlySentencePage() { return fillTo("Startseite. " + words(12, 1) + ".", 2); }

std::string lateSentencePage() {
    std::string page;
    for (int i = 0; i < 30; ++i) page += "Menü " + std::to_string(i) + ". ";
    for (int i = 0; i < 8; ++i) page += "Wir verwenden Cookies, damit diese Seite für dich gut funktioniert. ";
    return fillTo(page + words(12, 3) + ".", 4);
}

std::string unbrokenPage() {
    std::string page = words(4000, 5);
    return unicode::graphemePrefix(page, pageLength);
}

void run(benchmark::State& state, const std::string& page) {
    const Summarizer summarizer;
    for (auto _ : state) {
        SummaryResult result = summarizer.fallback("Lissabon Reiseführer · Tipps für drei Tage", page);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_FallbackSummary_EarlySentence(benchmark::State& state) { run(state, earlySentencePage()); }
void BM_FallbackSummary_LateSentence(benchmark::State& state) { run(state, lateSentencePage()); }
void BM_FallbackSummary_NoSentenceBreak(benchmark::State& state) { run(state, unbrokenPage()); }

} // namespace

BENCHMARK(BM_FallbackSummary_EarlySentence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FallbackSummary_LateSentence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FallbackSummary_NoSentenceBreak)->Unit(benchmark::kMicrosecond);
