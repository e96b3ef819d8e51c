/*
 * Covers two parts. ContextReader builds project texts from folders: the ProjectTree fixture
 * writes files into a fresh temporary directory, and read passes folders and free text through a
 * UserContext to ContextReader::projects. HintEngine matches unread tabs to projects: the
 * HintEngineTest fixture builds tabs with unique URLs and calls generateHints, which returns new
 * hints and also records them, along with embeddings, in the LibraryData. The reader tests cover
 * the allowed file names, directory grouping and depth, size caps, UTF-8 repair and link handling.
 * The engine tests cover limits, turn-taking, exclusion of tabs hinted before, and an inclusive
 * threshold.
 */
#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/UseCases/ContextReader.h>
#include <KobalindCore/Values/Models.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace kobalind;
namespace fs = std::filesystem;

namespace {

class ProjectTree : public ::testing::Test {
protected:
    void SetUp() override {
        // A random Uuid in the name keeps parallel or repeated runs from sharing a directory;
        // TearDown removes it.
        root = fs::temp_directory_path() / ("kobalind-projects-" + Uuid::random().string());
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    void write(const fs::path& relative, const std::string& text) {
        fs::path p = root / relative;
        fs::create_directories(p.parent_path());
        // Binary mode writes the bytes unchanged, so invalid UTF-8 reaches the reader as written.
        std::ofstream(p, std::ios::binary) << text;
    }

    std::vector<ProjectText> read(std::vector<std::string> folders, std::string freeText = "") {
        UserContext context;
        context.folderPaths = std::move(folders);
        context.freeText = std::move(freeText);
        return ContextReader::projects(context);
    }

    fs::path root;
};

} // namespace

TEST_F(ProjectTree, ReadsOnlyAllowedNamesInNameOrder) {
    write("proj/README.md", "R");
    write("proj/CLAUDE.md", "C");
    write("proj/TODO.yaml", "T");
    write("proj/notes.txt", "never read");
    write("proj/readme.md", "wrong case");
    auto projects = read({(root / "proj").string()});
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].name, "proj");
    EXPECT_EQ(projects[0].path, (root / "proj").string());
    EXPECT_EQ(projects[0].text, "C\n\nR\n\nT");
}

TEST_F(ProjectTree, GroupsByDirectoryUpperCaseFirstAndTwoLevelsDeep) {
    write("p/CLAUDE.md", "top");
    write("p/beta/TODO.yaml", "lower");
    write("p/Docs/README.md", "upper");
    write("p/a/b/README.md", "level two");
    write("p/a/b/c/README.md", "level three");
    write("p/.hidden/README.md", "hidden");
    // The trailing slash on the folder path is accepted.
    auto projects = read({(root / "p").string() + "/"});
    std::vector<std::string> names;
    for (const auto& p : projects) names.push_back(p.name);
    // The folder itself comes first. "Docs" sorts before the lowercase names. "b", two levels
    // down, is included, while "c", three levels down, and the dot folder are not.
    EXPECT_EQ(names, (std::vector<std::string>{"p", "Docs", "b", "beta"}));
    EXPECT_EQ(projects[2].text, "level two");
    // projectCount gives the same group count as reading. Started at c, its own README makes one
    // group.
    EXPECT_EQ(ContextReader::projectCount((root / "p").string()), 4u);
    EXPECT_EQ(ContextReader::projectCount((root / "p" / "a" / "b" / "c").string()), 1u);
}

TEST_F(ProjectTree, CapsBytesAndCharacters) {
    write("big/README.md", std::string(200000, 'x'));
    write("long/README.md", std::string(40000, 'y'));
    std::string broken = "ok \xFF\xFE end";
    write("bad/README.md", broken);
    auto projects = read({(root / "big").string(), (root / "long").string(), (root / "bad").string()});
    ASSERT_EQ(projects.size(), 3u);
    // Both the 200000-byte file and the 40000-character file come back as 30000 characters.
    EXPECT_EQ(projects[0].text, std::string(30000, 'x'));
    EXPECT_EQ(projects[1].text, std::string(30000, 'y'));
    // Each invalid byte is replaced by the three-byte encoding of U+FFFD.
    EXPECT_EQ(projects[2].text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(ProjectTree, FreeTextTrimmedAndLastAndSameFolderTwice) {
    write("p/README.md", "readme");
    auto projects = read({(root / "p").string(), (root / "p").string(), (root / "missing").string()}, "  \n Reise nach Lissabon \n");
    ASSERT_EQ(projects.size(), 2u);
    // Listing the same folder twice yields one project whose text appears twice. The missing
    // folder adds nothing.
    EXPECT_EQ(projects[0].text, "readme\n\nreadme");
    // Trimmed free text becomes a last project named "Eigener Text" with an empty path.
    EXPECT_EQ(projects[1], (ProjectText{"Eigener Text", "", "Reise nach Lissabon"}));
    // Free text that is only whitespace adds no project.
    EXPECT_TRUE(read({}, " \n\t ").empty());
    EXPECT_EQ(read({(root / "missing").string()}, "x").size(), 1u);
}

TEST_F(ProjectTree, FollowsLinksToFilesButNeitherFolderLinksNorSpecialFiles) {
    write("outside/README.md", "shared outside");
    write("outside/deep/README.md", "behind a folder link");
    write("p/AGENTS.md", "agent rules");
    fs::create_directories(root / "p" / "sub");
    fs::create_directories(root / "p" / "other");
    // A relative link is resolved from the link's own directory.
    fs::create_symlink("AGENTS.md", root / "p" / "CLAUDE.md");                    // the usual relative link
    fs::create_symlink(root / "outside" / "README.md", root / "p" / "README.md"); // linked file elsewhere
    fs::create_symlink(root / "outside", root / "p" / "linked");                  // linked folder: not walked
    ASSERT_EQ(::mkfifo((root / "p" / "sub" / "fifo").c_str(), 0600), 0);
    fs::create_symlink(root / "p" / "sub" / "fifo", root / "p" / "sub" / "README.md");  // would block a plain open
    fs::create_symlink(root / "outside" / "deep", root / "p" / "sub" / "CLAUDE.md");    // a folder, not a file
    fs::create_symlink(root / "missing.md", root / "p" / "sub" / "TODO.yaml");          // dangling
    ASSERT_EQ(::mkfifo((root / "p" / "other" / "README.md").c_str(), 0600), 0);          // a plain FIFO
    // Everything placed in sub and other is skipped (a linked FIFO, a linked folder, a dangling
    // link, a plain FIFO), so neither folder becomes a project.
    auto projects = read({(root / "p").string()});
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].path, (root / "p").string());
    // The text holds the contents of the files reached through the two file links; the linked
    // folder's deeper README never appears.
    EXPECT_EQ(projects[0].text, "agent rules\n\nshared outside");
}

TEST_F(ProjectTree, InvalidUtf8NamesAreRepaired) {
    // Byte E9 on its own is invalid UTF-8, so the directory name cannot be shown as is.
    fs::path dir = root / "caf\xE9";
    write(dir.lexically_relative(root) / "README.md", "text");
    auto projects = read({root.string()});
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].name, "caf\xEF\xBF\xBD");
    // Both the name and the path report the repaired name.
    EXPECT_EQ(projects[0].path, root.string() + "/caf\xEF\xBF\xBD");
}

// ---- Hint engine ----

#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Text/Keywords.h>
#include <KobalindCore/Values/Unicode.h>

namespace {

class HintEngineTest : public ::testing::Test {
protected:
    // The counter keeps each URL unique; the tab text is always empty.
    SavedTab tab(std::string title, std::string summary = "") {
        return SavedTab::make(Uuid::random(), "https://example.org/" + std::to_string(++counter), std::move(title),
                              std::nullopt, dateFromSeconds(1'778'000'000), Uuid::random(), 1, 1, "", std::move(summary));
    }
    std::shared_ptr<const Embedder> embedder = std::make_shared<Embedder>(false);
    HintEngine engine{embedder};
    int counter = 0;
};

} // namespace

TEST_F(HintEngineTest, NothingToDoLeavesTheDataAlone) {
    LibraryData data;
    data.tabs = {tab("Lisbon flights")};
    std::vector<ProjectText> projects{{"Lisbon", "/p", "Lisbon flights hotel"}};
    // A limit of zero, or no projects at all, returns nothing and leaves embeddings and hints
    // untouched.
    EXPECT_TRUE(engine.generateHints(data, projects, 0).empty());
    EXPECT_TRUE(engine.generateHints(data, {}, 2).empty());
    EXPECT_TRUE(data.embeddings.empty());
    EXPECT_TRUE(data.hints.empty());

    // When every tab is read, no hint comes out, yet each tab's embedding is cached and the
    // embedder kind is recorded.
    data.tabs[0].readAt = data.tabs[0].savedAt; // every tab read: no hint, but the cache is filled
    EXPECT_TRUE(engine.generateHints(data, projects, 2).empty());
    EXPECT_EQ(data.embeddings.size(), 1u);
    EXPECT_EQ(data.embedderKind, embedder->kind());
}

TEST_F(HintEngineTest, ProjectsTakeTurnsAndNeverShareATab) {
    LibraryData data;
    data.tabs = {tab("Lisbon flights hotel Alfama tram", "Reise nach Lissabon"), tab("Lisbon restaurants tram"),
                 tab("Tax forms deadline"), tab("Lisbon Sintra day trip")};
    std::vector<ProjectText> projects{{"Reise", "/a", "Lisbon flights hotel Alfama tram Sintra restaurants"},
                                      {"Reise2", "/b", "Lisbon flights hotel Alfama tram Sintra restaurants"}};
    Hint old{Uuid::random(), data.tabs[3].id, "alt", data.tabs[3].savedAt, true}; // dismissed: never again
    data.hints.push_back(old);

    auto hints = engine.generateHints(data, projects, 5);
    // The limit is 5, but only two tabs qualify.
    ASSERT_EQ(hints.size(), 2u); // the tax tab matches nothing, the Sintra tab was hinted before
    EXPECT_EQ(hints[0].tabId, data.tabs[0].id);
    EXPECT_EQ(hints[0].reason, "passt zu deinem Projekt Reise: Reise nach Lissabon");
    EXPECT_EQ(hints[1].tabId, data.tabs[1].id);
    // Both projects have the same text. Turns alone decide that the second hint names Reise2, and
    // no tab is hinted twice.
    EXPECT_EQ(hints[1].reason, "passt zu deinem Projekt Reise2: Lisbon restaurants tram"); // title stands in
    // New hints are appended after the existing dismissed one.
    ASSERT_EQ(data.hints.size(), 3u);
    EXPECT_EQ(data.hints[0], old);
    EXPECT_EQ(data.hints[1], hints[0]);
    EXPECT_FALSE(hints[0].dismissed);
    EXPECT_NE(hints[0].id, hints[1].id);
    EXPECT_TRUE(engine.generateHints(data, projects, 5).empty()); // all matching tabs hinted now
}

TEST_F(HintEngineTest, ThresholdIsInclusive) {
    LibraryData data;
    data.tabs = {tab("Lisbon tram")};
    ProjectText project{"Reise", "/a", "Lisbon flights hotel"};
    // This rebuilds the query from the project name, its top keywords and the first 800 graphemes
    // of its text. The test relies on it scoring the same as the engine's own query.
    auto keywords = TextTools::topKeywords({project.text}, 40, 4);
    std::string query = project.name + " ";
    for (std::size_t i = 0; i < keywords.size(); ++i) query += (i ? " " : "") + keywords[i];
    query += " " + unicode::graphemePrefix(project.text, 800);
    float score = Embedder::cosine(embedder->vector(query), embedder->vector(data.tabs[0].searchableText()));
    ASSERT_GT(score, 0.0f);

    HintEngine strict{embedder};
    // nextafter toward 2.0 gives the smallest float above score, so this threshold must reject the
    // tab.
    strict.threshold = std::nextafter(score, 2.0f);
    // A copy keeps the strict run from recording anything into the data the exact run uses.
    LibraryData copy = data;
    EXPECT_TRUE(strict.generateHints(copy, {project}, 1).empty());
    HintEngine exact{embedder};
    exact.threshold = score;
    // A threshold equal to the score still yields the hint, so the comparison includes equality.
    EXPECT_EQ(exact.generateHints(data, {project}, 1).size(), 1u);
}

TEST_F(HintEngineTest, DemoLisbonProjectGetsTwoTripHints) {
    LibraryData demo = DemoData::library(kobalind::dateNow());
    // Clearing the demo's hints keeps them from excluding tabs that would otherwise be hinted.
    demo.hints.clear();
    std::vector<ProjectText> projects{{"Lisbon trip", "/k/Lisbon trip",
        "# Lisbon trip\nTwo weeks in Lisbon, Portugal in May: flights, hotel in Alfama, tram 28, day trip to Sintra, restaurants.\n"}};
    auto hints = engine.generateHints(demo, projects, 2);
    ASSERT_EQ(hints.size(), 2u);
    for (const Hint& h : hints) {
        const SavedTab* t = demo.tab(h.tabId);
        ASSERT_NE(t, nullptr);
        // Both hints must point at demo tabs keyed as trip.
        EXPECT_EQ(DemoData::key(t->url), DemoData::Key::trip) << t->title;
    }
}
