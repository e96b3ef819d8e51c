#pragma once
// The engine that links unread saved tabs to the user's projects.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

struct UserContext;
struct LibraryData;
struct Hint;
class Embedder;

// The readable text of one project: one directory that holds at least one readable project file,
// or the user's own free text ("Eigener Text", empty path).
struct ProjectText {
    std::string name;
    std::string path;
    std::string text;

    friend bool operator==(const ProjectText&, const ProjectText&) = default;
};

// Links unread saved tabs to the user's projects by vector similarity. Projects take their best
// matching tab in turns (one per project and round) until `max` hints exist; a tab that has any
// stored hint, dismissed or not, is never suggested again. Synchronous; never fails.
class HintEngine {
public:
    explicit HintEngine(std::shared_ptr<const Embedder> embedder);

    // The lowest cosine similarity at which a tab counts as matching a project (inclusive).
    float threshold = 0.1f;

    // Brings the vector cache up to date, makes at most `max` new hints, appends them to
    // `data.hints` in the order made and returns them. `max` below 1 or no projects: nothing is
    // touched and nothing returned.
    std::vector<Hint> generateHints(LibraryData& data, const std::vector<ProjectText>& projects, std::int64_t max) const;

private:
    std::shared_ptr<const Embedder> embedder_;
};

} // namespace kobalind
