#pragma once
// One saved tab in the library window's list, painted rather than built from widgets (a delegate of
// TabListView): the site badge; a text column with the title, the meta line (site, save date, read
// mark), the summary, the project hint's reason (only in the hints list) and the tag and project chips;
// and on the right the indicators for a note, a reminder (red once due) and a project hint.
//
// Everything shown comes from the tab and the app model at the time of drawing. Laying out a row (shaping
// its texts) costs far more than working out what it shows, so a laid-out row is kept by the tab's id
// and is used again, in this list or the next, for as long as what it shows and its width are the same:
// a new list (a search, a change of the library) lays out only the rows that changed or came into view.
// In the hints list a tab may stand in several rows, each with a hint of its own: a row is the tab
// together with that hint (passed in as `rowHint`), and so is its laid-out copy.
// The row's click and context menu are the list's; the menu itself is built here (makeMenu).

#include <KobalindCore/Values/Models.h>

#include <QCache>
#include <QGlyphRun>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

class QMenu;

namespace kobalind::app {

class AppModel;

class TabRow final : public QStyledItemDelegate {
    Q_OBJECT
  public:
    // What a row shows, before it is laid out.
    struct Content {
        QString title;
        QString meta;       // domain · gespeichert dd.MM. [· gelesen]
        QString summary;    // "Zusammenfassung: …", empty for none
        QString hintLine;   // "💡 " + reason, only in the hints list; empty for none
        QStringList chips;  // the first three tags, then "Projekt " + each project name
        bool note = false;
        std::optional<Date> reminderAt;
        QString reminder;   // the reminder's date as shown; empty for none
        bool hint = false;  // the 💡 indicator
        friend bool operator==(const Content&, const Content&) = default;
    };

    // A row laid out for one width: each text line with its baseline, relative to the row's top left.
    struct Line {
        QString text;
        QPointF baseline;
        // The line's glyphs, placed from its top left: shaped once when the row is laid out (the same
        // shaping that measured and wrapped it), drawn as they are on every frame the row is visible.
        QList<QGlyphRun> runs;
    };
    struct Layout {
        Content content;
        int width = 0;
        int height = 0;
        QRectF badge;
        QString badgeLetter;
        QColor badgeColor;
        QRectF textColumn;
        std::vector<Line> title, meta, summary, hint;
        std::vector<QPointF> chips; // top left of each chip, in the order of content.chips
        std::vector<QSizeF> chipSizes;
        QPointF note, clock, reminder, bulb; // baselines of the indicators that are shown
    };

    explicit TabRow(AppModel& model, QObject* parent = nullptr);

    // `rowHint`: the row's own hint in the hints list; elsewhere (nullptr) the tab's first open hint.
    static Content content(const AppModel& model, const SavedTab& tab, const Hint* rowHint = nullptr);
    // A reminder is due at or before the model's present moment; decided whenever a row is drawn.
    static bool isDue(const AppModel& model, const SavedTab& tab);
    Layout layout(const SavedTab& tab, int width, const Hint* rowHint = nullptr) const;
    // The row's height at `width`, its 14 px above and below included (the hairline under it is not).
    int height(const SavedTab& tab, int width, const Hint* rowHint = nullptr) const;
    // Whether the row is laid out for `width` as it shows now, so that measuring or drawing it costs no
    // layout.
    bool isLaidOut(const SavedTab& tab, int width, const Hint* rowHint = nullptr) const;
    // Gets the indicators' emoji ready to be drawn at the pixel ratio `dpr`; false when they were
    // ready already.
    static bool prepareIndicators(qreal dpr);
    // No row is lower than this, whatever it shows and however wide it is (the badge and the space
    // around it).
    static int leastHeight();
    // `highlighted`: the row lies on the list's light accent (its chips then stand out in white).
    void paintRow(QPainter& painter, const QRect& rect, const SavedTab& tab, const Hint* rowHint = nullptr,
                  bool highlighted = false) const;

    // How many row layouts were made so far (each laid out anew, not taken from the cache), for tests
    // and probes: laying out a row is most of what a new list costs.
    int layoutsMade() const { return layoutsMade_; }

    // A new list: the dates it shows are formatted anew (so a new time zone shows from then on). Rows
    // laid out before stay; each is checked against what it shows when it is used again.
    void clearCache();

    // The row's context menu; each action works on a copy of `tab` through the model.
    static QMenu* makeMenu(AppModel& model, const SavedTab& tab, QWidget* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // What tells one row from another: its tab and, in the hints list, its own hint; and the width a
    // layout of it was made for (the list shown and the one being made may differ by a scroll bar,
    // and neither should undo the other's layouts).
    struct RowKey {
        Uuid tab{};
        Uuid hint{};
        int width = 0;
        friend bool operator==(const RowKey&, const RowKey&) = default;
    };

  private:
    // The row's kept layout when it still holds for `width` and `shows`; nullptr otherwise.
    Layout* keptLayout(const SavedTab& tab, int width, const Hint* rowHint, const Content& shows) const;
    const Layout& cachedLayout(const SavedTab& tab, int width, const Hint* rowHint) const;

    AppModel& model_;
    mutable QCache<RowKey, Layout> cache_;
    mutable int layoutsMade_ = 0;
};

size_t qHash(const TabRow::RowKey& key, size_t seed = 0) noexcept;

} // namespace kobalind::app
