/*
 * Tests the fileio helpers against real files in a temporary folder. They cover whole-file reads
 * with their options and the reasons reported in ReadResult, atomic writes and the step at which
 * they fail, file identities that change on rewrite, and a FileLock whose lock file sits beside
 * the file it guards. Paths are built with TempFolder's "/" operator, and the writeFile and
 * readFile helpers set up and check contents without going through fileio.
 */
#include <KobalindCore/System/FileIO.h>
#include "TempFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

using namespace kobalind;
using test::readFile;
using test::TempFolder;
using test::writeFile;

TEST(FileIO, ReadsWholeRegularFilesAndTellsWhyOthersAreNot) {
    TempFolder folder;
    writeFile(folder / "text", "Hallo Welt");
    std::filesystem::create_directory(folder / "folder");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // The relative target "text" resolves against the link's own folder, so "link" reaches
    // folder/text.
    std::filesystem::create_symlink("text", folder / "link");

    struct Case {
        const char* name;
        fileio::ReadOptions options;
        std::function<void(const std::optional<std::string>&, const fileio::ReadResult&)> check;
    };
    // A 10-byte file read with maxBytes 5 is cut to "Hallo" and flagged truncated. With maxBytes
    // 10, equal to its size, it is not flagged. A path through a regular file ("text/below") is
    // expected to count as missing.
    const Case cases[] = {
        {"text", {}, [](auto& text, auto& r) { EXPECT_EQ(text, "Hallo Welt"); EXPECT_TRUE(r.identity.exists); }},
        {"text", {.maxBytes = 5}, [](auto& text, auto& r) { EXPECT_EQ(text, "Hallo"); EXPECT_TRUE(r.truncated); }},
        {"text", {.maxBytes = 10}, [](auto& text, auto& r) { EXPECT_EQ(text, "Hallo Welt"); EXPECT_FALSE(r.truncated); }},
        {"link", {}, [](auto& text, auto&) { EXPECT_EQ(text, "Hallo Welt"); }},
        {"link", {.followLinks = false}, [](auto& text, auto& r) { EXPECT_FALSE(text); EXPECT_EQ(r.error, ELOOP); }},
        {"missing", {}, [](auto& text, auto& r) { EXPECT_FALSE(text); EXPECT_TRUE(r.missing); }},
        {"text/below", {}, [](auto& text, auto& r) { EXPECT_FALSE(text); EXPECT_TRUE(r.missing); }},
        {"folder", {}, [](auto& text, auto& r) { EXPECT_FALSE(text); EXPECT_EQ(r.error, EISDIR); }},
        {"fifo", {}, [](auto& text, auto& r) { EXPECT_FALSE(text); EXPECT_TRUE(r.notRegular); }},
    };
    for (const Case& c : cases) {
        // Several cases share the name "text", so a failure shows its name but only its place in
        // the table tells which one it was.
        SCOPED_TRACE(c.name);
        fileio::ReadResult result;
        std::optional<std::string> text = fileio::readWholeFile(folder / c.name, &result, c.options);
        c.check(text, result);
    }
}

TEST(FileIO, AtomicWritesReplaceWholeAndKeepOrSetThePermissions) {
    TempFolder folder;
    const auto file = folder / "state.json";
    // A disengaged optional means success; a fresh file is expected to be created with mode 0600.
    ASSERT_FALSE(fileio::writeAtomically(file, "eins"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ::chmod(file.c_str(), 0640);
    const std::string_view pieces[] = {"zw", "ei"};
    // The two pieces are written one after the other as "zwei", and keepMode carries over the 0640
    // set just before.
    ASSERT_FALSE(fileio::writeAtomically(file, pieces, {.keepMode = true}));
    EXPECT_EQ(readFile(file), "zwei");
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A folder that is not empty at the path: the rename fails, and nothing stays behind.
    std::filesystem::create_directories(folder / "blocked" / "x");
    auto failure = fileio::writeAtomically(folder / "blocked", "drei");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, fileio::WriteFailure::Step::replace);
    // Only the two earlier entries remain, so the failed write removed its temporary file.
    EXPECT_EQ(TempFolder::listing(folder.path()), (std::vector<std::string>{"blocked", "state.json"}));

    // No folder to put the temporary file in.
    failure = fileio::writeAtomically(folder / "none" / "state.json", "vier");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, fileio::WriteFailure::Step::createTemporary);
    EXPECT_EQ(failure->error, ENOENT);
}

TEST(FileIO, IdentityChangesWithEveryWrite) {
    TempFolder folder;
    const auto file = folder / "f";
    // A missing file still gives an identity, one equal to the default value, whose exists flag is
    // false.
    EXPECT_EQ(fileio::identityOf(file), fileio::FileIdentity{});
    writeFile(file, "abc");
    auto first = fileio::identityOf(file);
    ASSERT_TRUE(first && first->exists);
    EXPECT_EQ(fileio::identityOf(file), first);
    // Same size, modification time set back: the change time still moves.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    writeFile(file, "xyz");
    // Restores the access and modification times from before the second write, so only a time the
    // call cannot set is left to differ.
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto second = fileio::identityOf(file);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->mtimeNs, first->mtimeNs);
    EXPECT_NE(second, first);
}

// The lock keeps writers apart, also those that opened the lock file before its holder removed it,
// and no lock file stays behind once everybody has let go.
TEST(FileIO, LocksKeepWritersApartAndLeaveNoLockFile) {
    TempFolder folder;
    // The lock file is a hidden ".name.lock" beside the guarded file.
    const auto lockFile = fileio::lockFileFor(folder / "library.json");
    EXPECT_EQ(lockFile.filename(), ".library.json.lock");
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                fileio::FileLock lock(lockFile);
                ASSERT_TRUE(lock.held());
                // A nonzero count before the increment means another thread held the lock at the
                // same time.
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(TempFolder::listing(folder.path()), std::vector<std::string>{});

    // A holder killed with the lock leaves the file; the next one to let go removes it.
    writeFile(lockFile, "");
    { fileio::FileLock lock(lockFile); }
    EXPECT_FALSE(std::filesystem::exists(lockFile));
}
