/*
 * Exercises the localsocket helpers against real files in a temporary folder: making or refusing a
 * private folder, listening at a path, connecting, and checking the peer's user. Connect results
 * are told apart as connected, missing, refused or failed. An Offer pairs a listening socket with
 * a lock file. The tests check that removeAbandoned deletes these only once their owning process
 * is gone. One test forks a child, which ends with _exit so that no destructors run.
 */
#include <KobalindCore/System/LocalSocket.h>

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kobalind;
namespace fs = std::filesystem;

namespace {

// lstat reads a symlink's own mode rather than its target's, and the mask keeps only permission
// bits so results compare directly with 0700 or 0600. A failed lstat is only a non-fatal
// expectation, and the zero-initialized st then yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

} // namespace

TEST(LocalSocketTest, PrivateFolderIsMadeOrRefused) {
    test::TempFolder dir;
    // A fresh folder must be created with mode 0700, and a second call on it must succeed too.
    const fs::path fresh = dir / "fresh";
    EXPECT_EQ(localsocket::ensurePrivateFolder(fresh), std::nullopt);
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_TRUE(localsocket::isPrivateFolder(fresh));
    EXPECT_EQ(localsocket::ensurePrivateFolder(fresh), std::nullopt) << "an existing private folder is fine";

    const fs::path open = dir / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    const fs::path file = dir / "file";
    test::writeFile(file, "x");
    const fs::path link = dir / "link";
    // The link points at the private folder made above, so its refusal shows the link itself is
    // judged, not what it resolves to.
    fs::create_directory_symlink(fresh, link);
    // Each case pairs a path with text that the returned problem message must contain.
    for (const auto& [path, reason] : std::vector<std::pair<fs::path, std::string>>{
             {open, "open to other users"}, {file, "not a folder"}, {link, "not a folder"}}) {
        const auto problem = localsocket::ensurePrivateFolder(path);
        ASSERT_TRUE(problem.has_value()) << path;
        EXPECT_NE(problem->find(reason), std::string::npos) << *problem;
        EXPECT_FALSE(localsocket::isPrivateFolder(path)) << path;
    }
    // Still 0755 shows that refusing does not chmod the folder into shape.
    EXPECT_EQ(modeOf(open), 0755u) << "a refused folder is left as it was";
    EXPECT_FALSE(localsocket::isPrivateFolder(dir / "missing"));
}

TEST(LocalSocketTest, ListensPrivatelyAndConnectsTheSameUser) {
    test::TempFolder dir;
    ASSERT_EQ(localsocket::ensurePrivateFolder(dir / "s"), std::nullopt);
    const fs::path path = dir / "s" / "host.socket";
    test::writeFile(path, "left over"); // an old file in the way is replaced
    std::string error;
    localsocket::Descriptor listening = localsocket::listenAt(path, error);
    ASSERT_TRUE(listening) << error;
    // The socket file is readable and writable only by its owner.
    EXPECT_EQ(modeOf(path), 0600u);

    // Connecting before accepting works because the listen backlog holds the pending connection,
    // so one thread can play both ends.
    localsocket::Connection connection = localsocket::connectTo(path, std::chrono::milliseconds(500));
    ASSERT_EQ(connection.status, localsocket::ConnectStatus::connected);
    EXPECT_TRUE(localsocket::peerIsSameUser(connection.fd.get()));
    localsocket::Descriptor accepted = localsocket::acceptSameUser(listening.get());
    ASSERT_TRUE(accepted);
    // The accepting side reports the client's user, which here is this process's effective uid.
    EXPECT_EQ(localsocket::peerUser(accepted.get()), static_cast<unsigned>(::geteuid()));

    ASSERT_EQ(::write(connection.fd.get(), "ping", 4), 4);
    char buffer[4];
    ASSERT_EQ(::read(accepted.get(), buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST(LocalSocketTest, ConnectTellsMissingFromStale) {
    test::TempFolder dir;
    const fs::path stale = dir / "stale.socket";
    {
        std::string error;
        localsocket::Descriptor listening = localsocket::listenAt(stale, error);
        ASSERT_TRUE(listening) << error;
    } // the listener ends and leaves its file behind
    EXPECT_TRUE(fs::exists(stale));
    // An existing path with no listener counts as refused, while a path that does not exist counts
    // as missing.
    EXPECT_EQ(localsocket::connectTo(stale, std::chrono::milliseconds(200)).status, localsocket::ConnectStatus::refused);
    EXPECT_EQ(localsocket::connectTo(dir / "none.socket", std::chrono::milliseconds(200)).status,
              localsocket::ConnectStatus::missing);
    test::writeFile(dir / "plain.socket", "");
    EXPECT_EQ(localsocket::connectTo(dir / "plain.socket", std::chrono::milliseconds(200)).status,
              localsocket::ConnectStatus::refused)
        << "a plain file is nobody listening";
}

// Whoever finds the socket under its name can connect: between bind and listen it has a name of its
// own.
TEST(LocalSocketTest, TheSocketAppearsUnderItsNameOnlyOnceItListens) {
    test::TempFolder dir;
    const fs::path path = dir / "host.socket";
    std::string error;
    int seen = 0;
    // The callback must run exactly once, and during it the final path must not yet connect.
    localsocket::Descriptor listening = localsocket::listenAt(path, error, [&] {
        ++seen;
        EXPECT_EQ(localsocket::connectTo(path, std::chrono::milliseconds(200)).status, localsocket::ConnectStatus::missing);
    });
    ASSERT_TRUE(listening) << error;
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(localsocket::connectTo(path, std::chrono::milliseconds(200)).status, localsocket::ConnectStatus::connected);
    // The folder holds only the final path afterwards.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}), std::vector<fs::path>{path})
        << "nothing is left of the name it was bound under";
}

// An offered socket goes with its owner; one left by an owner that was killed is removed, one whose
// owner lives never is, even while it refuses connections.
TEST(LocalSocketTest, OnlyAnAbandonedSocketIsRemoved) {
    test::TempFolder dir;
    const fs::path path = dir / "host.socket";
    std::string error;
    {
        // The Offer also creates a lock file beside the socket, likewise owner-only.
        localsocket::Offer live = localsocket::offer(path, error);
        ASSERT_TRUE(live) << error;
        EXPECT_EQ(modeOf(localsocket::lockPathOf(path)), 0600u);
        EXPECT_FALSE(localsocket::removeAbandoned(path));
        EXPECT_EQ(localsocket::connectTo(path, std::chrono::milliseconds(200)).status, localsocket::ConnectStatus::connected);
        // Not listening for a moment (as an owner that is starting or ending): still not removed.
        ::shutdown(live.listening(), SHUT_RDWR);
        EXPECT_EQ(localsocket::connectTo(path, std::chrono::milliseconds(200)).status, localsocket::ConnectStatus::refused);
        EXPECT_FALSE(localsocket::removeAbandoned(path));
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the socket and its lock go with their owner";

    // The child's Offer leaves its socket and lock on disk because _exit skips destructors. The
    // parent waits, so the owner is gone before removeAbandoned runs.
    const pid_t owner = ::fork();
    if (owner == 0) {
        std::string childError;
        localsocket::Offer made = localsocket::offer(path, childError);
        ::_exit(made ? 0 : 1); // ends without removing anything, as a killed owner does
    }
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(localsocket::removeAbandoned(path));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A new owner of the name takes the place of what an old one left.
    test::writeFile(path, "left over");
    // A leftover socket file and an empty lock file must not stop a new offer.
    test::writeFile(localsocket::lockPathOf(path), "");
    localsocket::Offer next = localsocket::offer(path, error);
    ASSERT_TRUE(next) << error;
    EXPECT_EQ(localsocket::connectTo(path, std::chrono::milliseconds(200)).status, localsocket::ConnectStatus::connected);
}

TEST(LocalSocketTest, PathTooLongIsAnError) {
    std::string error;
    // Five plus 200 characters exceeds the fixed sun_path size of a Unix socket address, so
    // listenAt fails and says so in error.
    EXPECT_FALSE(localsocket::listenAt("/tmp/" + std::string(200, 'a'), error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
    // connectTo reports this as failed, distinct from missing or refused.
    EXPECT_EQ(localsocket::connectTo("/tmp/" + std::string(200, 'a'), std::chrono::milliseconds(10)).status,
              localsocket::ConnectStatus::failed);
}
