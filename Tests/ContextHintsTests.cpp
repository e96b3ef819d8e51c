#include "ContextHints.h"
#include "Models.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace kobalind;
namespace fs = std::filesystem;

namespace {

class ProjectTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kobalind-projects-" + Uuid::random().string());
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    void write(const fs::path& relative, const std::string& text) {
        fs::path p = root / relative;
        fs::create_directories(p.parent_path());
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
    write("p/Alpha/README.md", "upper");
    write("p/a/b/README.md", "level two");
    write("p/a/b/c/README.md", "level three");
    write("p/.hidden/README.md", "hidden");
    auto projects = read({(root / "p").string() + "/"});
    std::vector<std::string> names;
    for (const auto& p : projects) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"p", "Alpha", "b", "beta"}));
    EXPECT_EQ(projects[2].text, "level two");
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
    EXPECT_EQ(projects[0].text, std::string(30000, 'x'));
    EXPECT_EQ(projects[1].text, std::string(30000, 'y'));
    EXPECT_EQ(projects[2].text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(ProjectTree, FreeTextTrimmedAndLastAndSameFolderTwice) {
    write("p/README.md", "readme");
    auto projects = read({(root / "p").string(), (root / "p").string(), (root / "missing").string()}, "  \n Reise nach Lissabon \n");
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0].text, "readme\n\nreadme");
    EXPECT_EQ(projects[1], (ProjectText{"Eigener Text", "", "Reise nach Lissabon"}));
    EXPECT_TRUE(read({}, " \n\t ").empty());
    EXPECT_EQ(read({(root / "missing").string()}, "x").size(), 1u);
}

TEST_F(ProjectTree, NeverFollowsLinksNorOpensSpecialFiles) {
    write("outside/README.md", "secret outside");
    write("p/CLAUDE.md", "inside");
    fs::create_directories(root / "p" / "sub");
    fs::create_symlink(root / "outside", root / "p" / "linked");             // linked folder
    fs::create_symlink(root / "outside" / "README.md", root / "p" / "README.md"); // linked file
    ASSERT_EQ(::mkfifo((root / "p" / "sub" / "README.md").c_str(), 0600), 0);     // would block a plain open
    auto projects = read({(root / "p").string()});
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].text, "inside");
}

TEST_F(ProjectTree, InvalidUtf8NamesAreRepaired) {
    fs::path dir = root / "caf\xE9";
    write(dir.lexically_relative(root) / "README.md", "text");
    auto projects = read({root.string()});
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].name, "caf\xEF\xBF\xBD");
    EXPECT_EQ(projects[0].path, root.string() + "/caf\xEF\xBF\xBD");
}
