/*
 * Implements the helpers that both test modes share: finding a flag in argv, making the
 * application object, driving the main thread's event loop in slices until a condition holds,
 * copying the user's settings into a private file, and sizing, placing and painting a view into an
 * image. paint renders the view at whatever size it has now, so a view is first given its size by
 * place, usually the one fittingSize returns.
 */
#include "TestModeSupport.h"

#include <Kobalind/Services/SettingsFile.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLayout>
#include <QPainter>
#include <QSettings>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>

namespace kobalind::app::TestModes {

int argumentIndex(int argc, char** argv, const char* flag) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], flag) == 0) return i;
    }
    return -1;
}

std::unique_ptr<QApplication> makeApplication(int& argc, char** argv) {
    // Any of three signs counts as a choice: the environment variable, or either spelling of the
    // platform argument. Offscreen is forced only when none is present, so a caller can still
    // render on a real display.
    const bool platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
                                argumentIndex(argc, argv, "-platform") >= 0 ||
                                argumentIndex(argc, argv, "--platform") >= 0;
    // Set before the QApplication is constructed, because the platform plugin is picked while it
    // is being built.
    if (!platformChosen) qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setOrganizationName(QStringLiteral("Kobalind"));
    QCoreApplication::setApplicationName(QStringLiteral("Kobalind"));
    return std::make_unique<QApplication>(argc, argv);
}

void runLoopSlice(std::chrono::milliseconds length) {
    QEventLoop loop;
    QTimer::singleShot(length, &loop, &QEventLoop::quit);
    loop.exec();
}

bool driveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // Past the limit, done is asked once more, so work that finished during the last slice
        // still counts as done.
        if (clock.elapsed() >= limit.count()) return done();
        runLoopSlice();
    }
    return true;
}

std::unique_ptr<QSettings> settingsCopy(const QString& folder) {
    const QString user = SettingsFile::path();
    const QString copy = folder + QStringLiteral("/settings.conf");
    QDir().mkpath(folder);
    QFile::remove(copy);
    // Copying a FIFO would wait for a writer; a file the app would not read starts the copy empty.
    if (QFile::exists(user) && !SettingsFile::refusal(user)) QFile::copy(user, copy);
    // The copy holds the user's settings, so only the owner may read or write it.
    QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return std::make_unique<QSettings>(copy, QSettings::IniFormat);
}

QSize fittingSize(QWidget& view) {
    view.ensurePolished();
    if (QLayout* layout = view.layout()) layout->activate();
    // Takes the larger of the hint, the minimum hint and the set minimum in each direction: a
    // 400×300 hint with a 500×200 minimum gives 500×300.
    QSize size = view.sizeHint().expandedTo(view.minimumSizeHint()).expandedTo(view.minimumSize());
    // For content that wraps, the height for the chosen width replaces the one just taken, even
    // when it is smaller.
    if (view.hasHeightForWidth()) size.setHeight(view.heightForWidth(size.width()));
    return size;
}

void place(QWidget& view, QSize size) {
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(size);
    view.show();
    // Resized before show so that the first layout runs at this size, and again after it in case
    // showing changed the size.
    view.resize(size);
    if (QLayout* layout = view.layout()) layout->activate();
}

QImage paint(QWidget& view) {
    if (QLayout* layout = view.layout()) layout->activate();
    // Twice the logical size in pixels at ratio 2: a 400×300 view gives an 800×600 image.
    QImage image(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2.0);
    // Filled first so that areas the view leaves unpainted come out white.
    image.fill(Qt::white);
    view.render(&image);
    return image;
}

void printLine(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // When stdout is a pipe it is block-buffered, so without the flush a line could wait until
    // exit.
    std::fflush(stdout);
}

} // namespace kobalind::app::TestModes
