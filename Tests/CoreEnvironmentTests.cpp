/*
 * Checks how CoreEnvironment resolves its values: a field comes from what the program passed to
 * set, else from a process environment variable, and reset drops the program's values again. The
 * tests change real variables through VariableGuard and read the result back through
 * CoreEnvironment::current. They then check that Paths and browserlink take their folders from an
 * environment value rather than from the process. The fixture resets before and after each test,
 * so a value set in one test never reaches the next.
 */
#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include <KobalindCore/System/Paths.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace kobalind;

namespace {

// Sets or removes one environment variable for the life of the guard.
class VariableGuard {
public:
    // The old value is copied before the variable changes, so the destructor can put back exactly
    // what was there, including a variable that was absent.
    VariableGuard(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        if (value) ::setenv(name_.c_str(), value, 1);
        else ::unsetenv(name_.c_str());
    }
    // Nested guards on one variable must end in the reverse order of their creation, which C++
    // locals give: the later guard restores the value that the earlier one set.
    ~VariableGuard() {
        if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty when the variable was absent at construction; the destructor then removes the variable
    // rather than setting it to an empty string.
    std::optional<std::string> previous_;
};

class CoreEnvironmentTest : public ::testing::Test {
protected:
    // Settings made through set persist between calls to current, so each test starts and ends
    // from a reset.
    void SetUp() override { CoreEnvironment::reset(); }
    void TearDown() override { CoreEnvironment::reset(); }
};

} // namespace

// Each switch follows its variable (presence alone counts) until the program sets it; a reset hands
// it back to the variable.
TEST_F(CoreEnvironmentTest, SwitchesFollowTheirVariableUntilSet) {
    // One entry per on/off switch: the variable it follows, a reader for its field, and a maker of
    // Settings that fills only that field.
    struct Case {
        std::string_view variable;
        std::function<bool(const CoreEnvironment&)> read;
        std::function<CoreEnvironment::Settings(bool)> setting;
    };
    const Case cases[] = {
        {CoreEnvironment::noLanguageModelVariable, [](const CoreEnvironment& e) { return e.languageModelOff; },
         [](bool on) { return CoreEnvironment::Settings{.languageModelOff = on}; }},
        {CoreEnvironment::noSemanticEmbeddingVariable, [](const CoreEnvironment& e) { return e.semanticEmbeddingOff; },
         [](bool on) { return CoreEnvironment::Settings{.semanticEmbeddingOff = on}; }},
        {CoreEnvironment::noNotificationsVariable, [](const CoreEnvironment& e) { return e.notificationsOff; },
         [](bool on) { return CoreEnvironment::Settings{.notificationsOff = on}; }},
    };
    for (const Case& c : cases) {
        const std::string name(c.variable);
        {
            VariableGuard absent(name, nullptr);
            EXPECT_FALSE(c.read(CoreEnvironment::current())) << name;
            // Created after absent, so its destructor runs first and restores absence before
            // absent restores the value the process had.
            VariableGuard empty(name, "");
            EXPECT_TRUE(c.read(CoreEnvironment::current())) << name << ": an empty value counts";
            CoreEnvironment::set(c.setting(false));
            EXPECT_FALSE(c.read(CoreEnvironment::current())) << name << ": what the program set wins";
            // Settings with no field given change nothing here, so the false set above still
            // overrides the present variable; only a reset returns control to the variable.
            CoreEnvironment::set({});
            EXPECT_FALSE(c.read(CoreEnvironment::current())) << name << ": an empty setting keeps the setting";
            CoreEnvironment::reset();
            EXPECT_TRUE(c.read(CoreEnvironment::current())) << name << ": a reset hands back to the variable";
        }
        // Outside the inner block the variable is absent again, so a true reading here can only
        // come from the program's setting.
        VariableGuard absent(name, nullptr);
        CoreEnvironment::set(c.setting(true));
        EXPECT_TRUE(c.read(CoreEnvironment::current())) << name;
        // Leaves no program setting in force for the next round of the loop.
        CoreEnvironment::reset();
    }
}

TEST_F(CoreEnvironmentTest, ModelTimeScaleTakesOnlyUsableFactors) {
    EXPECT_EQ(CoreEnvironment::current().modelTimeScale, 1.0);
    CoreEnvironment::set({.modelTimeScale = 0.02});
    EXPECT_EQ(CoreEnvironment::current().modelTimeScale, 0.02);
    // Negative, NaN and infinite factors are each ignored, and the last usable factor, 0.02,
    // stays; the test treats zero as usable below.
    for (double bad : {-1.0, std::nan(""), HUGE_VAL}) {
        CoreEnvironment::set({.modelTimeScale = bad});
        EXPECT_EQ(CoreEnvironment::current().modelTimeScale, 0.02) << bad;
    }
    CoreEnvironment::set({.modelTimeScale = 0.0});
    EXPECT_EQ(CoreEnvironment::current().modelTimeScale, 0.0);
    // Reset returns the factor to 1.0, its value when nothing is set.
    CoreEnvironment::reset();
    EXPECT_EQ(CoreEnvironment::current().modelTimeScale, 1.0);
}

// The folders of Paths come from the environment's settings: set ones first, else the variables.
TEST_F(CoreEnvironmentTest, FoldersComeFromTheSettingsOrTheVariables) {
    // HOME and TMPDIR are given and XDG_DATA_HOME is removed, so the data folder must be derived
    // from the home: /home/variable plus /.local/share.
    VariableGuard home("HOME", "/home/variable");
    VariableGuard data("XDG_DATA_HOME", nullptr);
    VariableGuard tmp("TMPDIR", "/tmp/variable");
    EXPECT_EQ(paths::homeDirectory(), "/home/variable");
    EXPECT_EQ(paths::applicationSupportDirectory(), "/home/variable/.local/share");
    EXPECT_EQ(paths::temporaryDirectory(), "/tmp/variable");

    // Program settings take precedence over the guards' variables for all three folders, and tilde
    // expansion uses the set home too.
    CoreEnvironment::set({.home = "/home/set", .dataHome = "/data/set", .temporary = "/tmp/set"});
    EXPECT_EQ(paths::homeDirectory(), "/home/set");
    EXPECT_EQ(paths::applicationSupportDirectory(), "/data/set");
    EXPECT_EQ(paths::temporaryDirectory(), "/tmp/set");
    EXPECT_EQ(paths::expandingTilde("~/x"), "/home/set/x");

    // A relative data home is not a data home (the XDG rules): the home's default takes its place.
    CoreEnvironment::set({.dataHome = "relative"});
    // The home is still "/home/set" from the previous set, since a set that names only dataHome
    // leaves the other fields as they were.
    EXPECT_EQ(paths::applicationSupportDirectory(), "/home/set/.local/share");
}

// The switches for demo set-ups, tests and probes are read with the rest, as given ("" when unset).
TEST_F(CoreEnvironmentTest, SwitchesForSetUpsAndProbesFollowTheirVariables) {
    // Each case pairs a variable with the string field that should hold its value as given.
    struct Case {
        std::string_view variable;
        std::function<std::string(const CoreEnvironment&)> read;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", [](const CoreEnvironment& e) { return e.configHome; }},
        {"XDG_RUNTIME_DIR", [](const CoreEnvironment& e) { return e.runtimeFolder; }},
        {CoreEnvironment::browserStateVariable, [](const CoreEnvironment& e) { return e.browserState; }},
        {CoreEnvironment::browserHostPatienceVariable, [](const CoreEnvironment& e) { return e.browserHostPatience; }},
        {CoreEnvironment::probeStampsVariable, [](const CoreEnvironment& e) { return e.probeStamps; }},
    };
    for (const Case& c : cases) {
        const std::string name(c.variable);
        {
            // Scoped so the variable is absent only for this check; the given guard below then
            // sets it for the rest of the round and restores it when the round ends.
            VariableGuard unset(name, nullptr);
            EXPECT_EQ(c.read(CoreEnvironment::current()), "") << name;
        }
        VariableGuard given(name, "/given/value");
        EXPECT_EQ(c.read(CoreEnvironment::current()), "/given/value") << name;
    }
}

// The browser link finds its folders in the environment it is handed, not in the process's.
TEST_F(CoreEnvironmentTest, BrowserLinkFoldersComeFromTheEnvironmentHandedDown) {
    VariableGuard runtime("XDG_RUNTIME_DIR", "/run/process");
    VariableGuard config("XDG_CONFIG_HOME", "/config/process");
    // A default-constructed CoreEnvironment filled by hand; the process variables set just above
    // differ from it, so a result built from them would fail the checks.
    CoreEnvironment environment;
    environment.home = "/home/given";
    environment.runtimeFolder = "/run/given";
    environment.configHome = "/config/given";
    EXPECT_EQ(browserlink::socketFolder(environment), "/run/given/kobalind-browsers");
    // With true as the second argument, three places come back in a fixed order: two under the
    // config home and one under the home.
    std::vector<browserlink::HostManifestPlace> places = browserlink::hostManifestPlaces(environment, true);
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[0].file, "/config/given/chromium/NativeMessagingHosts/com.kobalind.browser.json");
    EXPECT_EQ(places[1].file, "/home/given/.mozilla/native-messaging-hosts/com.kobalind.browser.json");
    EXPECT_EQ(places[2].file, "/config/given/google-chrome/NativeMessagingHosts/com.kobalind.browser.json");

    // Relative folders are no folders (the XDG rules): the defaults take their place.
    environment.runtimeFolder = "run/relative";
    environment.configHome = "config/relative";
    // The fallback folder is per user: the effective user id is appended, e.g.
    // /tmp/kobalind-browsers-1000 for id 1000.
    EXPECT_EQ(browserlink::socketFolder(environment), "/tmp/kobalind-browsers-" + std::to_string(::geteuid()));
    // Called with its default second argument; only the first place is checked, and it now lies
    // under the home's .config.
    places = browserlink::hostManifestPlaces(environment);
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(places[0].file, "/home/given/.config/chromium/NativeMessagingHosts/com.kobalind.browser.json");
}
