#pragma once
// The content of the popover under the tray icon, and of its rendered screenshot: how many tabs are
// open in the browser and what they cost, the big action that puts them to sleep with its four
// options, the progress and result of a sleep run, and a summary line of what waits today.
//
// 420 px wide including 22 px insets left and right (20 px top and bottom); the height follows the
// content (heightForWidth / sizeHint). Top to bottom: header, stage block (controls, progress or
// result, after AppModel::sleepStage), a divider, footer.
//
// The view keeps no state but the optional preview count: everything it shows is derived from the
// AppModel at each refresh (one per turn of the event loop after the model's changed()), and every
// action goes to the model or to one of the two actions handed in. Main thread only.

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Views/ViewParts.h>

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kobalind::app {

class CheckRow;
class LinkButton;
class PetrolButton;

// Tabs and windows shown in the header.
struct TabCounts {
    std::int64_t tabs = 0;
    std::int64_t windows = 0;
    friend bool operator==(const TabCounts&, const TabCounts&) = default;
};

class MenuPopoverView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int popoverWidth = 420;
    using PreviewCount = TabCounts;

    // `openLibrary` serves the "Bibliothek öffnen" link and button, `openChat` the "Frag deine Tabs"
    // link; either may be empty (does nothing). `previewCount`: see setPreviewCount.
    MenuPopoverView(AppModel& model, std::function<void()> openLibrary = {}, std::function<void()> openChat = {},
                    std::optional<PreviewCount> previewCount = std::nullopt, QWidget* parent = nullptr);
    ~MenuPopoverView() override;

    // Fixed counts for a rendered screenshot; they win over every other source (and hide the demo
    // badge). Absent in normal use.
    void setPreviewCount(std::optional<TabCounts> count);
    std::optional<TabCounts> previewCount() const { return previewCount_; }

    // The counts the header shows now: the preview count; else, in demo mode without a browser
    // connection, the demo snapshot's; else the live counts when both are known; else none.
    std::optional<TabCounts> counts() const;
    // Whether the big button connects the browser (else it puts the tabs to sleep): as the link's
    // state says, never in the demo or a preview.
    bool connects() const;

    // "1'284 Tabs in 23 Fenstern" (grouped digits, singular only for exactly 1).
    static std::string countLine(TabCounts counts);
    // Memory for a number of open tabs at 7.5 MB each: "383 MB" below 1 GB (halves rounded up),
    // else "9,6 GB" (one decimal, ties to even).
    static std::string memoryEstimate(std::int64_t tabs);
    // " (23 Gruppen)" after the first option's title; empty without counts.
    static std::string groupCount(std::optional<TabCounts> counts);
    // Reminders that fall on today's calendar day (local time zone) or are already past.
    static std::int64_t remindersToday(const LibraryData& data, Date now);
    // "⏰  2 Erinnerungen heute · 💡  1 neuer Hinweis zu deinen Projekten" (plain digits).
    static std::string footerLine(std::int64_t reminders, std::int64_t hints);

    // Redraws from the model at once (changes of the model are picked up on their own).
    void refresh();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  signals:
    // After every redraw from the model (at most one per turn of the event loop, however many
    // changes the model announced); a host that sizes its window to the content listens to it.
    void refreshed();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void build();
    void buildHeader(QVBoxLayout* root);
    void buildControls(QVBoxLayout* root);
    void buildProgress(QVBoxLayout* root);
    void buildResult(QVBoxLayout* root);
    void buildFooter(QVBoxLayout* root);
    void refreshHeader(const std::optional<TabCounts>& counts);
    void refreshStage(const std::optional<TabCounts>& counts);
    void refreshFooter();
    void setOption(bool SleepOptions::*field, bool on);
    void stampFrame() const;

    AppModel& model_;
    std::function<void()> openLibrary_;
    std::function<void()> openChat_;
    std::optional<TabCounts> previewCount_;
    CoalescedRefresh refreshLater_{this, [this] { refresh(); }};

    // Header.
    QLabel* demoBadge_ = nullptr;
    QLabel* caption_ = nullptr;
    QLabel* countLine_ = nullptr;
    QLabel* estimateLine_ = nullptr;
    QLabel* notConnectedTitle_ = nullptr;
    QLabel* permissionText_ = nullptr;
    QLabel* connectedLine_ = nullptr; // the count on its way, or what is missing
    QLabel* stepLine_ = nullptr;      // the step that mends what is missing
    QLabel* browserMessageLine_ = nullptr;
    QLabel* othersLine_ = nullptr;    // further browsers answering, whose tabs stay
    // Stage block.
    QWidget* controlsBlock_ = nullptr;
    PetrolButton* sleepButton_ = nullptr;
    QLabel* failureMessage_ = nullptr;
    CheckRow* optionRows_[4] = {};
    QWidget* progressBlock_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* stageLabel_ = nullptr;
    LinkButton* cancelLink_ = nullptr;
    QWidget* resultBlock_ = nullptr;
    QLabel* resultCard_ = nullptr;
    PetrolButton* resultLibraryButton_ = nullptr;
    QWidget* footerLibraryLink_ = nullptr; // hidden while the result block offers the same
    QPushButton* resultOkButton_ = nullptr;
    // Footer.
    QLabel* footerLine_ = nullptr;
};

} // namespace kobalind::app
