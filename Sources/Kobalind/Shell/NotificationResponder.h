#pragma once
// What the app does with the user's answer to a reminder or hint notification. The desktop
// notification centre reports the tab id it put into the notification and the action chosen
// ("OPEN", "LATER", "DISMISS", or the default action when the notification itself was clicked).
// The tab is looked up in the current library and acted on in the same call, so no other change of
// the library can come between the two.

#include <KobalindCore/Values/CoreTypes.h>

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>

namespace kobalind::app {

class AppModel;

class NotificationResponder : public QObject {
    Q_OBJECT
  public:
    NotificationResponder(AppModel& model, std::function<void()> showLibrary, QObject* parent = nullptr);

    // The new reminder for "LATER": the next calendar day at 09:00 local time.
    static QDateTime laterDate(const QDateTime& now);

  public slots:
    // `tabId` as written into the notification; anything that is not a UUID, or names no saved tab
    // (deleted meanwhile, library emptied), is ignored.
    void respond(const QString& tabId, const QString& actionIdentifier);

  private:
    AppModel& model_;
    std::function<void()> showLibrary_;
};

} // namespace kobalind::app
