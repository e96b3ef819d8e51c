#pragma once
// Keeps the reminder notifications that the app has scheduled in step with the library when another
// program (the MCP server, the command-line tool) changes reminders in the file: on this desktop the
// app is the only one that shows notifications, so a reminder set, moved or removed elsewhere must be
// scheduled, moved or withdrawn here once the app has taken the file's value over.
//
// It remembers, per tab, what the app's pending reminder notification is made of (minute, title and
// note, which the notification shows). After a change the app made itself it only remembers, since
// the app's own operations schedule and withdraw their reminders themselves (and emptying the library
// leaves the pending ones alone). After a value taken over from the file it acts on the difference,
// as launch does for the whole library: a reminder that is gone or no longer lies ahead is withdrawn;
// one that is new, moved or shows another text is scheduled anew, only when permission was given
// before (it never asks). Reminders that did not change are not touched, so none is shown twice.
//
// Main thread only; does nothing until start() (launch calls it after its own rescheduling).

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kobalind::app {

class ReminderSchedule {
  public:
    bool started() const { return started_; }
    // From now on: the library's future reminders are taken as scheduled (launch just did that).
    void start(const TabList& tabs, Date now);
    // What a pending reminder notification is made of.
    struct Shown {
        Date at;
        std::string title;
        std::string note;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    // One tab the app's own change named, as the change left it: its reminder, none when the tab is
    // gone or has none.
    struct Edit {
        Uuid id;
        std::optional<Shown> shown;
    };

    // After the app's own change.
    void remember(const TabList& tabs, Date now);
    // The same after changes of the app that named every tab they touched, in their order: only those
    // tabs are looked at (and the reminders that came due meanwhile dropped), not every tab.
    void remember(const std::vector<Edit>& edits, Date now);
    // After a value taken over from the file (a reload or a merge with another program's write).
    void follow(const TabList& tabs, Date now);

  private:
    using Pending = std::unordered_map<Uuid, Shown>;
    static Pending ahead(const TabList& tabs, Date now);

    bool started_ = false;
    Pending pending_;
};

} // namespace kobalind::app
