/*
 * Turns a library's unread saved tabs into new hints for the given projects. It first updates the
 * vector cache, then takes each candidate tab's vector from the cache or computes it. Each project
 * becomes a query vector built from its name, its keywords and the start of its text, and the
 * candidate tabs are ranked by cosine similarity to it. Projects then take tabs in turns until
 * `max` hints exist or no project can take another, and the new hints are appended to the library.
 */
#include <KobalindCore/Text/ContextHints.h>

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Text/Keywords.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

namespace kobalind {

HintEngine::HintEngine(std::shared_ptr<const Embedder> embedder) : embedder_(std::move(embedder)) {}

std::vector<Hint> HintEngine::generateHints(LibraryData& library, const std::vector<ProjectText>& projects,
                                            std::int64_t max) const {
    if (max < 1 || projects.empty()) return {};
    embedder_->ensureEmbeddings(library);
    // Only read from here on: through the const side, so no shared tab is copied.
    const LibraryData& data = library;

    // Any stored hint excludes its tab, whether dismissed or not, so a tab is suggested at most
    // once.
    std::set<Uuid> hinted;
    for (const Hint& h : data.hints) hinted.insert(h.tabId);
    std::vector<std::size_t> candidates; // indices into data.tabs, library order
    for (std::size_t i = 0; i < data.tabs.size(); ++i)
        if (!data.tabs[i].readAt && !hinted.count(data.tabs[i].id)) candidates.push_back(i);
    if (candidates.empty()) return {};

    // Tab vectors: the cache (complete after ensureEmbeddings), else computed for this run only.
    std::vector<std::vector<float>> computed(candidates.size());
    // `computed` is sized before any address is taken, so the pointers into it stay valid for the
    // whole run.
    std::vector<const std::vector<float>*> tabVectors(candidates.size());
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const SavedTab& tab = data.tabs[candidates[c]];
        auto cached = data.embeddings.find(tab.id.string());
        // A cache entry is used only when its kind and length match this embedder; otherwise the
        // tab's vector is computed for this call and never stored.
        if (cached != data.embeddings.end() && data.embedderKind == embedder_->kind() && embedder_->isUsable(cached->second)) {
            tabVectors[c] = &cached->second;
        } else {
            computed[c] = embedder_->vector(tab.searchableText());
            tabVectors[c] = &computed[c];
        }
    }

    // One ranking per project: candidates at or above the threshold, best first, ties in library order.
    std::vector<std::vector<std::size_t>> rankings;
    rankings.reserve(projects.size());
    for (const ProjectText& project : projects) {
        std::vector<std::string> keywords = TextTools::topKeywords({project.text}, 40, 4);
        std::string query = project.name + " " + TextTools::joined(keywords, " ") + " " +
                            unicode::graphemePrefix(project.text, 800);
        std::vector<float> queryVector = embedder_->vector(query);

        std::vector<std::pair<float, std::size_t>> scored;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            float score = Embedder::cosine(queryVector, *tabVectors[c]);
            if (score >= threshold) scored.emplace_back(score, c);
        }
        // `scored` is filled in candidate order, which is library order, so the stable sort keeps
        // library order among equal scores.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::size_t> ranking;
        for (const auto& [score, c] : scored) ranking.push_back(c);
        rankings.push_back(std::move(ranking));
    }

    std::vector<Hint> made;
    std::vector<bool> taken(candidates.size(), false);
    // `max` is at least 1 here, so the cast cannot wrap.
    const auto limit = static_cast<std::uint64_t>(max);
    // Each round gives every project at most one tab, its best one not yet taken. Example: max 3,
    // project 0 ranks [a, b], project 1 ranks [a]. In round 1, project 0 takes a and project 1
    // finds nothing. In round 2, project 0 takes b. Round 3 adds nothing, so the check after the
    // rounds ends the loop with 2 hints.
    while (made.size() < limit) {
        std::size_t before = made.size();
        for (std::size_t p = 0; p < projects.size(); ++p) {
            if (made.size() >= limit) break;
            for (std::size_t c : rankings[p]) {
                if (taken[c]) continue;
                taken[c] = true;
                const SavedTab& tab = data.tabs[candidates[c]];
                Hint hint;
                hint.id = Uuid::random();
                hint.tabId = tab.id;
                hint.reason = "passt zu deinem Projekt " + projects[p].name + ": " + (tab.summary.empty() ? tab.title : tab.summary);
                hint.createdAt = kobalind::dateNow();
                hint.dismissed = false;
                made.push_back(std::move(hint));
                break;
            }
        }
        if (made.size() == before) break;
    }
    // The write goes through `library`, because `data` is only a const view of it.
    library.hints.insert(library.hints.end(), made.begin(), made.end());
    return made;
}

} // namespace kobalind
