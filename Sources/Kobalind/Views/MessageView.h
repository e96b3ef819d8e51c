#pragma once
// One line of the chat transcript, painted: a question as a petrol bubble at the trailing edge, or an
// answer as a grey bubble with one AnswerCard per picked tab and the link row (open all, remind me
// next Monday). The transcript list asks for a message's geometry at the list's width, paints it and
// hit-tests clicks against it; no widget is made per message.
//
// Geometry is relative to the top left of the message's list row, whose width is the whole list
// width: the transcript's 30 px side insets and the 18 px gap above each item are part of it.

#include <Kobalind/Model/AppModel.h>

#include <KobalindCore/Values/CoreTypes.h>

#include <QFont>
#include <QRectF>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

class QPainter;
class QWidget;

namespace kobalind::app {

class TextBlock;

namespace MessageView {

inline constexpr double sideInset = 30;   // transcript content inset left and right
inline constexpr double itemGap = 18;     // space above every transcript item
inline constexpr double answerMaxWidth = 560;

// The open-all link's label for n cards: "Öffnen", "Beide öffnen", "Alle drei öffnen", "Alle n öffnen".
QString openLabel(std::size_t n);

// The next Monday 09:00 in the local time zone strictly after `now` (a Monday before 09:00 gives that
// same day); `now` plus seven days when none is found.
Date nextMonday(Date now);

// "→ Erinnere mich " + the weekday and date of `monday` + " 09:00" (the time is fixed text).
QString reminderLabel(Date monday);

// What a click at a point of a message hits.
struct Hit {
    enum class Target { none, openAll, remindAll, openCard };
    Target target = Target::none;
    int card = -1; // for openCard

    friend bool operator==(const Hit&, const Hit&) = default;
};

struct Geometry;

// The laid-out message at a row width; `now` picks the reminder link's date.
class Layout {
  public:
    // `measureOnly`: only height() is asked for, so the dates are not formatted (the saved line and the
    // link row are one line each at every width the window allows).
    Layout(const ChatMessage& message, double rowWidth, Date now, const QWidget* styleWidget, bool measureOnly = false);
    ~Layout();
    Layout(Layout&&) noexcept;
    Layout& operator=(Layout&&) noexcept;

    double height() const; // the row's height, gap above included
    Hit hitTest(QPointF pointInRow) const;
    QRectF rectOf(Hit hit) const; // empty when the message has no such target

    // `pressed` is drawn in its pressed look.
    void paint(QPainter& painter, QPointF rowTopLeft, Hit pressed, const QWidget* styleWidget) const;

  private:
    std::unique_ptr<Geometry> g_;
};

} // namespace MessageView

} // namespace kobalind::app
