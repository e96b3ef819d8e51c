#pragma once
// The settings window's content: the login item, the pinned sites kept open by a sleep run, the state
// of the language model and of the search by meaning, the configuration block for desktop AI
// clients, and the library file's path. Every setting is stored the moment it changes.
//
// Holds only the pinned-sites text being typed and whether the block was copied; everything else is
// read from the AppModel at each refresh (one per turn of the event loop after `changed()`).

#include <Kobalind/Views/ViewParts.h>

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace kobalind::app {

class AppModel;
class ToggleSwitch;

class SettingsView final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int contentWidth = 560;

    explicit SettingsView(AppModel& model, QWidget* parent = nullptr);

    // The pinned-sites editor's text as stored entries: split at every line break (LF, CR, CR LF,
    // VT, FF, NEL, LS, PS), each piece trimmed of Unicode space separators and tabs, empty pieces
    // dropped. Case, duplicates and inner blanks are kept as typed.
    static std::vector<std::string> pinnedDomains(const QString& text);

    QSize sizeHint() const override;

    // The controls, for tests.
    ToggleSwitch* loginSwitch() const { return loginSwitch_; }
    ToggleSwitch* keepPinnedSwitch() const { return keepPinnedSwitch_; }
    QPlainTextEdit* pinnedEditor() const { return pinnedEditor_; }
    QPushButton* copyButton() const { return copyButton_; }
    QLabel* configLabel() const { return configLabel_; }
    QLabel* libraryLabel() const { return libraryLabel_; }
    QLabel* pinnedHelpLabel() const { return pinnedHelp_; }
    // The help under "Angepinnte Tabs offen lassen" for the switch on or off.
    static QString pinnedHelp(bool keepPinned);
    bool copied() const { return copied_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // The view's parts, top to bottom, each added to `column`.
    void addLoginRow(QVBoxLayout* column);
    void addPinnedSection(QVBoxLayout* column);
    void addAISection(QVBoxLayout* column);
    void addMcpSection(QVBoxLayout* column);
    void refresh();
    void loadPinnedText();
    void storePinnedText();
    void copyConfigBlock();

    AppModel& model_;
    ToggleSwitch* loginSwitch_ = nullptr;
    ToggleSwitch* keepPinnedSwitch_ = nullptr;
    QPlainTextEdit* pinnedEditor_ = nullptr;
    QLabel* aiLabel_ = nullptr;
    QLabel* semanticLabel_ = nullptr;
    QLabel* configLabel_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QLabel* libraryLabel_ = nullptr;
    QLabel* pinnedHelp_ = nullptr;
    bool copied_ = false;
    bool loadingPinned_ = false;
    CoalescedRefresh refreshLater_{this, [this] { refresh(); }};
};

} // namespace kobalind::app
