// `kobalind-cli browser install` and `uninstall` in a private home folder.
#include "ProcessRunner.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kobalind;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Every test but the last starts the binary built for this test run as a separate process, so its
// exit status and printed text are checked as a user would see them.
const std::string cli = KOBALIND_CLI_PATH;

// Each test gets a fresh TempFolder as HOME, so the manifests land under it and the user's real
// browser folders stay untouched.
class BrowserSetupTest : public ::testing::Test {
  protected:
    kobalind::testing::ProcessResult run(const std::string& command) {
        kobalind::testing::ProcessOptions options;
        // XDG_CONFIG_HOME is passed as nullopt rather than as a value, so an outer setting of it
        // cannot move the manifests away from the HOME/.config paths that chromium() and chrome()
        // expect.
        options.env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
        return kobalind::testing::runProcess({cli, "browser", command}, options);
    }
    // All three manifests use the same host name, com.kobalind.browser; only the folders differ
    // between browsers.
    fs::path chromium() const { return home / ".config/chromium/NativeMessagingHosts/com.kobalind.browser.json"; }
    fs::path firefox() const { return home / ".mozilla/native-messaging-hosts/com.kobalind.browser.json"; }
    fs::path chrome() const { return home / ".config/google-chrome/NativeMessagingHosts/com.kobalind.browser.json"; }

    test::TempFolder home;
};

} // namespace

TEST_F(BrowserSetupTest, InstallNamesTheProgramAndOnlyOurExtension) {
    const kobalind::testing::ProcessResult result = run("install");
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The fresh home has no .config/google-chrome folder, so Chrome counts as not set up;
    // ChromeGetsAManifestWhereItIsSetUp covers the opposite case.
    EXPECT_FALSE(fs::exists(chrome())) << "no Google Chrome set up, so no manifest for it";
    // canonical resolves symlinks and relative parts, so the manifest must hold the binary's
    // resolved absolute path, not the string the test passed.
    const std::string program = fs::canonical(cli).string();

    const json c = json::parse(test::readFile(chromium()));
    EXPECT_EQ(c["name"], "com.kobalind.browser");
    EXPECT_EQ(c["type"], "stdio");
    EXPECT_EQ(c["path"], program);
    EXPECT_EQ(c["allowed_origins"], json::array({"chrome-extension://bnleeiknbfocdjacpoanjjogcbiofdmh/"}));
    EXPECT_FALSE(c.contains("allowed_extensions"));

    const json f = json::parse(test::readFile(firefox()));
    EXPECT_EQ(f["name"], "com.kobalind.browser");
    EXPECT_EQ(f["path"], program);
    EXPECT_EQ(f["allowed_extensions"], json::array({"{cd400ae5-85c7-422a-9b3e-0d1ed8453b17}"}));
    EXPECT_FALSE(f.contains("allowed_origins"));

    // The printed instructions must name both manifest paths and the German steps for loading the
    // extension in each browser, including the Firefox signature setting.
    for (const std::string& expected : {chromium().string(), firefox().string(), std::string("Entwicklermodus"),
                                        std::string("Entpackte Erweiterung laden"), std::string("Temporäres Add-on laden"),
                                        std::string("xpinstall.signatures.required")})
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
}

TEST_F(BrowserSetupTest, ChromeGetsAManifestWhereItIsSetUp) {
    // An empty config folder is enough for install to treat Chrome as set up.
    fs::create_directories(home / ".config/google-chrome");
    ASSERT_EQ(run("install").exitStatus, 0);
    const json g = json::parse(test::readFile(chrome()));
    EXPECT_EQ(g["allowed_origins"], json::array({"chrome-extension://bnleeiknbfocdjacpoanjjogcbiofdmh/"}));
}

TEST_F(BrowserSetupTest, UninstallRemovesEveryManifestAndNothingElse) {
    fs::create_directories(home / ".config/google-chrome");
    ASSERT_EQ(run("install").exitStatus, 0);
    // A foreign host manifest in the same folder shows that uninstall deletes only its own files
    // by name and does not clear the folder.
    test::writeFile(chromium().parent_path() / "other.host.json", "{}");
    const kobalind::testing::ProcessResult removed = run("uninstall");
    EXPECT_EQ(removed.exitStatus, 0) << removed.err;
    for (const fs::path& file : {chromium(), firefox(), chrome()}) {
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_NE(removed.out.find(file.string()), std::string::npos) << removed.out;
    }
    EXPECT_TRUE(fs::exists(chromium().parent_path() / "other.host.json")) << "another program's host stays";
    // A second uninstall finds nothing, still exits 0 and prints exactly one line.
    const kobalind::testing::ProcessResult again = run("uninstall");
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.out, "Keine Browser-Anbindung eingerichtet.\n");
}

TEST_F(BrowserSetupTest, InstallOverAnUnwritableFolderFails) {
    // A plain file where the .mozilla folder belongs makes creating the Firefox host folder fail.
    test::writeFile(home / ".mozilla", "a file where the folder belongs");
    const kobalind::testing::ProcessResult result = run("install");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find(".mozilla"), std::string::npos) << result.err;
    // The failure gives status 1 and names the path, yet the Chromium manifest is still written,
    // so one browser's failure does not stop the others.
    EXPECT_TRUE(fs::exists(chromium())) << "the other browsers are still set up";
}

TEST_F(BrowserSetupTest, BrowserCommandNeedsInstallOrUninstall) {
    kobalind::testing::ProcessOptions options;
    options.env = {{"HOME", home.path().string()}};
    EXPECT_NE(kobalind::testing::runProcess({cli, "browser"}, options).exitStatus, 0);
    EXPECT_NE(kobalind::testing::runProcess({cli, "browser", "setup"}, options).exitStatus, 0);
    // Neither a missing nor an unknown subcommand writes anything under the home.
    EXPECT_FALSE(fs::exists(home / ".mozilla"));
}

// A build folder anywhere (here a copy of the program outside the source tree): the text names the
// extension's folder by its real absolute path, for Chromium the folder, for Firefox its manifest.
TEST_F(BrowserSetupTest, InstallNamesTheExtensionFolderOfTheSourceTreeFromAnyBuildFolder) {
    // The copy lives in a folder of its own, so its location gives no hint of where the source
    // tree is.
    test::TempFolder elsewhere;
    const fs::path copy = elsewhere / "bin" / "kobalind-cli";
    fs::create_directories(copy.parent_path());
    fs::copy_file(cli, copy);
    kobalind::testing::ProcessOptions options;
    options.env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    const kobalind::testing::ProcessResult result = kobalind::testing::runProcess({copy.string(), "browser", "install"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The expected folder comes from the build and is resolved the same way the program must
    // resolve it.
    const fs::path extension = fs::canonical(KOBALIND_EXTENSION_DIR);
    EXPECT_NE(result.out.find("den Ordner " + extension.string() + " wählen"), std::string::npos) << result.out;
    // The Chromium step names the folder itself, the Firefox step its manifest.json.
    EXPECT_NE(result.out.find(" " + (extension / "manifest.json").string() + " wählen"), std::string::npos) << result.out;
}
