#pragma once
// The process-wide settings the core runs under, in one place: whether the language model may be
// used, whether the embedder may use semantic embeddings, whether notifications are on, the clock of
// the model's time limits, where the user's folders are, and the few switches that demo set-ups,
// tests and probes give a program through its environment.
//
// Each setting comes from the process's environment variables, read afresh at every use, unless the
// program has set it: the command-line tool's entry sets what its options say, tests set what they
// need (and reset it afterwards). This is the only place that reads environment variables: a program
// takes current() at its start and hands the values down to what needs them. Safe to read and set
// from any thread. Nothing here fails or throws
// (apart from std::bad_alloc).

#include <optional>
#include <string>
#include <string_view>

namespace kobalind {

struct CoreEnvironment {
    // The environment variables read; presence alone counts, whatever the value (also empty).
    static constexpr std::string_view noLanguageModelVariable = "KOBALIND_NO_AI";
    static constexpr std::string_view noSemanticEmbeddingVariable = "KOBALIND_NO_SEMANTIC";
    static constexpr std::string_view noNotificationsVariable = "KOBALIND_NO_NOTIFICATIONS";
    static constexpr std::string_view browserStateVariable = "KOBALIND_BROWSER_STATE";
    static constexpr std::string_view browserHostPatienceVariable = "KOBALIND_BROWSER_HOST_PATIENCE_MS";
    static constexpr std::string_view probeStampsVariable = "KOBALIND_PROBE_STAMPS";

    // No language model is used in this process; summaries, topic names and chat answers take the
    // keyword rules.
    bool languageModelOff = false;
    // The embedder uses only the hashed bag of words.
    bool semanticEmbeddingOff = false;
    // No notification is registered, scheduled or shown.
    bool notificationsOff = false;
    // Every time limit of a model call is multiplied by this factor (at least 0). Tests shrink the
    // limits of 30 to 45 seconds to a fraction of a second; a real run keeps 1.
    double modelTimeScale = 1.0;
    // $HOME, $XDG_DATA_HOME and $TMPDIR as given; "" when unset. Paths.h turns them into folders.
    std::string home;
    std::string dataHome;
    std::string temporary;
    // $XDG_CONFIG_HOME and $XDG_RUNTIME_DIR as given; "" when unset. Their users ignore a relative
    // value, as the XDG base directory rules say.
    std::string configHome;
    std::string runtimeFolder;
    // The state file of the simulated browser (demo set-ups and tests); "" when unset.
    std::string browserState;
    // The browser host's patience with a silent browser, in milliseconds, as text; "" when unset.
    std::string browserHostPatience;
    // The file a probe watching the app wants its time stamps in; "" when unset.
    std::string probeStamps;

    // What a program or a test sets; every setting left empty stays as it is.
    struct Settings {
        std::optional<bool> languageModelOff{};
        std::optional<bool> semanticEmbeddingOff{};
        std::optional<bool> notificationsOff{};
        std::optional<double> modelTimeScale{}; // a negative or not finite factor is ignored
        std::optional<std::string> home{};
        std::optional<std::string> dataHome{};
        std::optional<std::string> temporary{};
    };

    // The settings now: what was set, and for the rest what the environment variables say now. The
    // switches after `temporary` always follow their variables.
    static CoreEnvironment current();
    // Sets the given settings for the rest of the process (or until reset).
    static void set(const Settings& settings);
    // Forgets everything set, so every setting follows the environment variables again (and the
    // time scale is 1).
    static void reset();
};

} // namespace kobalind
