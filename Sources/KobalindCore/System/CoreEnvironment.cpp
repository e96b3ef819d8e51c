/*
 * Keeps what the program set in one mutex-guarded Settings and merges it with the environment
 * variables on every current() call. set() overlays only the fields it is given, and reset()
 * forgets them all. current() copies the settings under the lock and reads the variables after
 * releasing it. A set value wins over its variable, and modelTimeScale has no variable, so it
 * falls back to 1.
 */
#include <KobalindCore/System/CoreEnvironment.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace kobalind {

namespace {

std::mutex settingsMutex;
CoreEnvironment::Settings settingsSet;

// getenv needs a terminated string, which a string_view need not be, so the name is copied first.
const char* variable(std::string_view name) { return std::getenv(std::string(name).c_str()); }

std::string variableText(std::string_view name) {
    const char* value = variable(name);
    // An unset variable and an empty one both give "".
    return value ? std::string(value) : std::string();
}

template <class T>
void take(std::optional<T>& into, const std::optional<T>& given) {
    // An empty given leaves the held value alone, so only reset() clears a setting.
    if (given) into = given;
}

} // namespace

CoreEnvironment CoreEnvironment::current() {
    Settings set;
    {
        std::lock_guard lock(settingsMutex);
        // Copied so that the getenv calls below run without holding the lock.
        set = settingsSet;
    }
    CoreEnvironment env;
    // Presence alone counts: KOBALIND_NO_AI set to "" still turns the model off, while a set false
    // overrides a present variable.
    env.languageModelOff = set.languageModelOff.value_or(variable(noLanguageModelVariable) != nullptr);
    env.semanticEmbeddingOff = set.semanticEmbeddingOff.value_or(variable(noSemanticEmbeddingVariable) != nullptr);
    env.notificationsOff = set.notificationsOff.value_or(variable(noNotificationsVariable) != nullptr);
    env.modelTimeScale = set.modelTimeScale.value_or(1.0);
    env.home = set.home ? *set.home : variableText("HOME");
    env.dataHome = set.dataHome ? *set.dataHome : variableText("XDG_DATA_HOME");
    env.temporary = set.temporary ? *set.temporary : variableText("TMPDIR");
    env.configHome = variableText("XDG_CONFIG_HOME");
    env.runtimeFolder = variableText("XDG_RUNTIME_DIR");
    env.browserState = variableText(browserStateVariable);
    env.browserHostPatience = variableText(browserHostPatienceVariable);
    env.probeStamps = variableText(probeStampsVariable);
    return env;
}

void CoreEnvironment::set(const Settings& settings) {
    std::lock_guard lock(settingsMutex);
    take(settingsSet.languageModelOff, settings.languageModelOff);
    take(settingsSet.semanticEmbeddingOff, settings.semanticEmbeddingOff);
    take(settingsSet.notificationsOff, settings.notificationsOff);
    // A rejected factor, such as -1 or NaN, keeps the previous one. Zero is accepted.
    if (settings.modelTimeScale && std::isfinite(*settings.modelTimeScale) && *settings.modelTimeScale >= 0)
        settingsSet.modelTimeScale = settings.modelTimeScale;
    take(settingsSet.home, settings.home);
    take(settingsSet.dataHome, settings.dataHome);
    take(settingsSet.temporary, settings.temporary);
}

void CoreEnvironment::reset() {
    std::lock_guard lock(settingsMutex);
    settingsSet = Settings{};
}

} // namespace kobalind
