/*
 * Runs the sleep self-test end to end. It builds an AppModel over a library file and a settings
 * copy inside a fresh temporary folder, then drives a demo sleep run and one chat question through
 * the event loop, each under a time limit. It builds every window view once and prints one OK/FAIL
 * line per step. Only the run and chat checks decide the exit status. The demo-mode setting is put
 * back before the folder is deleted.
 */
#include "SleepTestMode.h"

#include "AppViews.h"
#include "TestModeSupport.h"

#include <Kobalind/Model/AppModel.h>
#include <KobalindCore/System/Paths.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Text/Embedder.h>

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QSettings>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <variant>

namespace kobalind::app::Snapshot {

namespace {

using namespace std::chrono_literals;
// Upper bounds for driveUntil. A run or answer still busy when one passes simply fails its check.
constexpr auto runLimit = 90s;
constexpr auto answerLimit = 60s;
constexpr auto demoModeKey = "demoMode";

QString verdict(bool ok) { return ok ? QStringLiteral("OK") : QStringLiteral("FAIL"); }

int run(int& argc, char** argv) {
    auto app = TestModes::makeApplication(argc, argv);
    applyLightAppearance();

    const QString work = QString::fromStdString(paths::temporaryDirectory().string()) +
                         QStringLiteral("/kobalind-sleeptest-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    bool runOK = false;
    bool chatOK = false;
    {
        // The model stores what it is told (demo mode here) in a copy of the user's settings, so the
        // user's own file is never written, whatever happens to this process.
        auto settings = TestModes::settingsCopy(work + QStringLiteral("/settings"));
        auto library = std::make_shared<Library>(LibraryStore((work + QStringLiteral("/library.json")).toStdString()));
        // Read before setDemoMode(true) writes the key, so the old value, or its absence, can be
        // restored at the end.
        const QVariant storedDemoMode = settings->value(demoModeKey);
        auto embedder = std::make_shared<Embedder>(true);
        AppEnvironment environment;
        environment.settings = settings.get();
        AppModel model(library, embedder, environment);

        model.setDemoMode(true);
        model.sleepAllTabs();
        TestModes::driveUntil([&] { return !model.sleepStage().isRunning(); }, runLimit);
        const SleepStage stage = model.sleepStage();
        // The copied stage still reads as running, so runOK below is false even though the run is
        // stopped.
        if (stage.isRunning()) model.cancelSleep(); // its result must not count

        // Flushed so that reloading from fileURL() checks the bytes on disk, not only memory.
        library->flush(); // the file is checked as written
        const auto* done = std::get_if<SleepStage::Done>(&stage.value);
        // Four conditions must all hold. The run finished with stats of expectedTabs (52), memory
        // holds 52 tabs, at least one topic exists, and a fresh load of the file also gives 52
        // tabs.
        runOK = done && done->stats.tabs == expectedTabs && library->data().tabs.size() == expectedTabs &&
                !library->data().topics.empty() && LibraryStore(library->store().fileURL()).load().tabs.size() == expectedTabs;
        TestModes::printLine(QStringLiteral("[sleeptest] ") + QString::fromStdString(stage.label()) + QStringLiteral(" → ") +
                             verdict(runOK));

        model.ask(sleepTestQuestion);
        TestModes::driveUntil([&] { return !model.chatBusy(); }, answerLimit);
        // An answer that comes after the wait gave up is not looked at.
        const std::vector<ChatMessage> transcript = model.chat();
        QStringList titles;
        if (!transcript.empty()) {
            // Without an answer, the last message is the question itself, so the printed titles
            // come from it.
            for (const ChatCard& card : transcript.back().cards) titles << QString::fromStdString(card.tab.title);
        }
        // Two messages means the question plus one answer, and that answer must cite at least one
        // tab.
        chatOK = transcript.size() == 2 && !transcript.back().cards.empty();
        TestModes::printLine(QStringLiteral("[sleeptest] Chat: ") +
                             (transcript.empty() ? QStringLiteral("-") : titles.join(QStringLiteral(" | "))) +
                             QStringLiteral(" → ") + verdict(chatOK));

        const QSize area(1100, 700);
        // Each view is deleted at the end of its iteration. Building, polishing and laying it out
        // are the whole check, so the line after the loop always says OK.
        for (QWidget* view : {makeLibraryView(model), makeChatView(model), makeContextView(model),
                              makeSettingsView(model), makePopoverView(model)}) {
            std::unique_ptr<QWidget> owned(view);
            view->resize(area);
            view->ensurePolished();
            if (QLayout* layout = view->layout()) layout->activate();
        }
        TestModes::printLine(QStringLiteral("[sleeptest] Fenster-Ansichten aufgebaut → OK"));

        if (storedDemoMode.isValid()) settings->setValue(demoModeKey, storedDemoMode);
        else settings->remove(demoModeKey);
        settings->sync();
    }
    // After the block, so model, library and settings are already destroyed before their folder
    // goes.
    QDir(work).removeRecursively();
    return runOK && chatOK ? 0 : 1;
}

} // namespace

std::optional<int> sleepTestIfRequested(int& argc, char** argv) {
    // No flag gives nullopt, so the caller continues with the next mode or normal start.
    if (TestModes::argumentIndex(argc, argv, "--sleeptest") < 0) return std::nullopt;
    return run(argc, argv);
}

} // namespace kobalind::app::Snapshot
