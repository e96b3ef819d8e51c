#pragma once
// A private home for one app test program: HOME, the XDG folders and the stored settings all live in
// one temporary folder, so no test ever reads or writes the user's library or settings. Create one
// before the Q(Core|Gui)Application (use KOBALIND_APP_TEST_MAIN below) and keep it for the run.

#include <QString>
#include <QTemporaryDir>

namespace kobalind::app::test {

class AppTestEnvironment {
  public:
    AppTestEnvironment();
    const QString& root() const { return root_; }
    QString libraryPath() const;  // $XDG_DATA_HOME/Kobalind/library.json
    QString settingsPath() const; // the QSettings file of organisation and application "Kobalind"

  private:
    QTemporaryDir dir_;
    QString root_;
};

// The process-wide environment, made on first use.
AppTestEnvironment& environment();

} // namespace kobalind::app::test

// Like QTEST_MAIN / QTEST_GUILESS_MAIN, with the private environment set up first.
#define KOBALIND_APP_TEST_MAIN(TestObject, AppClass)                                                   \
    int main(int argc, char** argv) {                                                                  \
        kobalind::app::test::environment();                                                            \
        AppClass app(argc, argv);                                                                      \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                       \
        TestObject tc;                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                          \
    }
