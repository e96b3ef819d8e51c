/*
 * Writes five PNG screenshots of the app's views filled with demo data. run makes a temporary work
 * folder with two project folders, each holding a CLAUDE.md. shootDemo builds a model over a
 * temporary library, replaces that library with the demo library (grouped and with hints), selects
 * the chosen tab's topic, and renders the library, chat, detail, context and popover views in that
 * order. The slow steps, grouping and the chat answer, run under stepLimit and are left out when
 * they do not finish. runIfRequested gives the sleep test precedence.
 */
#include "SnapshotMode.h"

#include "AppViews.h"
#include "SleepTestMode.h"
#include "TestModeSupport.h"

#include <Kobalind/Model/AppModel.h>
#include <KobalindCore/System/Paths.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/UseCases/Chat.h>
#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/UseCases/ContextReader.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/Values/DemoData.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QUuid>

#include <chrono>

namespace kobalind::app::Snapshot {

namespace {

using namespace std::chrono_literals;
// stepLimit bounds each background step; settleTime is the event-loop slice a placed view gets to
// lay out and paint before it is captured.
constexpr auto stepLimit = 60s;
constexpr auto settleTime = 600ms;

// Takes the argument after the flag when there is one, expands a leading tilde, and resolves it
// against the current directory. Example: "--snapshot shots" run in /tmp/w gives /tmp/w/shots.
// With no such argument it uses kobalind-shots in the temporary directory.
QString outputFolder(int argc, char** argv, int flagIndex) {
    QString folder;
    if (flagIndex + 1 < argc) {
        folder = QString::fromStdString(paths::expandingTilde(argv[flagIndex + 1]));
    } else {
        folder = QString::fromStdString(paths::temporaryDirectory().string()) + QStringLiteral("/kobalind-shots");
    }
    return QDir::cleanPath(QDir::current().absoluteFilePath(folder));
}

// QSaveFile makes the file appear complete or not at all; a folder or file that cannot be written
// is passed over silently.
void writeProject(const QString& projects, const QString& name, const QString& text) {
    const QString folder = projects + "/" + name;
    QDir().mkpath(folder);
    QSaveFile file(folder + QStringLiteral("/CLAUDE.md"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(text.toUtf8());
        file.commit();
    }
}

// Renders one view into `folder`/`name` and prints its line; no line when the image cannot be made.
void shot(QWidget* view, std::optional<QSize> size, const QString& folder, const QString& name) {
    std::unique_ptr<QWidget> owned(view);
    // An explicit size wins; otherwise the view's own fitting size is used.
    const QSize points = size ? *size : TestModes::fittingSize(*view);
    TestModes::place(*view, points);
    TestModes::runLoopSlice(settleTime);
    const QImage image = TestModes::paint(*view);
    view->hide();
    if (image.isNull()) return;
    QSaveFile file(folder + "/" + name);
    // On any failure cancelWriting discards the partial file, so no broken PNG is left.
    if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG")) file.commit();
    else file.cancelWriting();
    TestModes::printLine(QStringLiteral("[snapshot] %1 %2×%3 pt").arg(name).arg(points.width()).arg(points.height()));
}

// The demo library with the project folder as its context, grouped and with its hints.
LibraryData demoLibrary(const AppModel& model, const std::shared_ptr<Embedder>& embedder, const QString& projects) {
    // Demo dates are made relative to the model's clock, so ages look the same in every run.
    LibraryData data = DemoData::library(model.now());
    data.context.folderPaths = {projects.toStdString()};
    data.context.freeText = std::string(DemoData::contextFreeText);
    data.context.hintsPerDay = 2;
    data.context.hintHour = 9;

    // Grouping; a grouping that has not finished in time is stopped and the library stays ungrouped.
    auto grouped = TestModes::runStep<LibraryData>(
        [embedder, data](std::stop_token stop) {
            LibraryData copy = data;
            TopicClusterer(*embedder).cluster(copy, true, stop);
            return copy;
        },
        stepLimit);
    if (grouped) data = std::move(*grouped);

    // Hints are generated whether grouping finished or not, from the projects read out of the
    // context's folder, which holds the two written above.
    HintEngine(embedder).generateHints(data, ContextReader::projects(data.context), 3);
    return data;
}

// The hotel tab the pictures show, or the first tab.
std::optional<SavedTab> chosenTab(const TabList& tabs) {
    // The first tab whose URL contains hotelAddressPart wins. An empty list gives nullopt, and
    // shootDemo then skips the detail picture.
    for (const SavedTab& tab : tabs) {
        if (tab.url.find(hotelAddressPart) != std::string::npos) return tab;
    }
    if (!tabs.empty()) return tabs.front();
    return std::nullopt;
}

// The question and, when it came in time, its answer.
std::vector<ChatMessage> chatTranscript(const std::shared_ptr<Embedder>& embedder, const LibraryData& asked) {
    // Runs on a copy of the library data, so a stopped chat changes nothing.
    auto answer = TestModes::runStep<ChatAnswer>(
        [embedder, asked](std::stop_token stop) { return Chat(embedder).answer(question, asked, stop); }, stepLimit);
    std::vector<ChatMessage> transcript;
    // The question goes in even without an answer, so the chat picture always shows it.
    transcript.push_back({Uuid::random(), ChatMessage::Role::user, question, {}, false});
    if (answer)
        transcript.push_back({Uuid::random(), ChatMessage::Role::assistant, answer->text, answer->cards, answer->byAI});
    return transcript;
}

void shootDemo(const QString& work, const QString& projects, const QString& folder) {
    auto library = std::make_shared<Library>(LibraryStore((work + QStringLiteral("/library.json")).toStdString()));
    auto embedder = std::make_shared<Embedder>(true);
    auto settings = TestModes::settingsCopy(work);
    AppEnvironment environment;
    environment.settings = settings.get();
    AppModel model(library, embedder, environment);

    // Replaced first, so topicOf sees the new topics. If grouping timed out there may be no topic,
    // and the selection is left as it was.
    library->replace(demoLibrary(model, embedder, projects));

    const std::optional<SavedTab> chosen = chosenTab(library->data().tabs);
    if (chosen) {
        if (const Topic* topic = library->data().topicOf(*chosen)) model.setSelection(SidebarSelection::topic(topic->id));
    }

    shot(makeLibraryView(model), QSize(1180, 720), folder, QStringLiteral("01_bibliothek.png"));

    model.setChat(chatTranscript(embedder, library->data()));

    shot(makeChatView(model), QSize(820, 760), folder, QStringLiteral("02_chat.png"));
    if (chosen) {
        // The stored version is looked up again by id, with the earlier copy as fallback when the
        // id is gone.
        const SavedTab* stored = library->data().tab(chosen->id);
        shot(makeDetailView(model, stored ? *stored : *chosen), std::nullopt, folder, QStringLiteral("03_notiz.png"));
    }
    shot(makeContextView(model), std::nullopt, folder, QStringLiteral("04_kontext.png"));
    shot(makePopoverView(model, {}, PreviewCount{1284, 23}), std::nullopt, folder, QStringLiteral("05_menue.png"));
}

int run(int& argc, char** argv, int flagIndex) {
    const QString folder = outputFolder(argc, argv, flagIndex);
    // Made before the application exists; mkpath also succeeds when the folder is already there.
    QDir().mkpath(folder);

    auto app = TestModes::makeApplication(argc, argv);
    applyLightAppearance();

    const QString work = QString::fromStdString(paths::temporaryDirectory().string()) +
                         QStringLiteral("/kobalind-snapshot-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString projects = work + QStringLiteral("/Projects");
    QDir().mkpath(projects);
    writeProject(projects, QStringLiteral("Lisbon trip"),
                 QStringLiteral("# Lisbon trip\nTwo weeks in Lisbon in May: flights, hotel in Alfama, tram 28, day trip "
                                "to Sintra, restaurants."));
    writeProject(projects, QStringLiteral("Home office"),
                 QStringLiteral("# Home office\nNew desk, monitor, chair, keyboard and lighting for working from home."));

    shootDemo(work, projects, folder);

    // Only the work folder goes; the output folder and its pictures stay.
    QDir(work).removeRecursively();
    TestModes::printLine(QStringLiteral("[snapshot] 5 Bilder in ") + folder);
    return 0;
}

} // namespace

std::optional<int> runIfRequested(int& argc, char** argv) {
    // The sleep test is checked first, so with both flags only the sleep test runs.
    if (auto status = sleepTestIfRequested(argc, argv)) return status;
    const int flag = TestModes::argumentIndex(argc, argv, "--snapshot");
    if (flag < 0) return std::nullopt;
    return run(argc, argv, flag);
}

} // namespace kobalind::app::Snapshot
