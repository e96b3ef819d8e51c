// The library's counts for the views, kept up to date from what each change touched.
#include "AppModel.h"

#include "AppModelPrivate.h"

#include <KobalindCore/System/Assert.h>
#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Values/Fmt.h>

#include <algorithm>

namespace kobalind::app {

// MARK: - What the views show of the library

void LibraryTally::add(const SavedTab& tab, int sign) {
    if (tab.reminderAt) {
        counts.reminders += sign;
        if (sign > 0) reminderDates.insert(*tab.reminderAt);
        else if (const auto it = reminderDates.find(*tab.reminderAt); it != reminderDates.end()) reminderDates.erase(it);
    }
    if (!tab.note.empty()) counts.notes += sign;
    if (tab.isDemo) counts.demoTabs += sign;
}

void LibraryTally::recount(const LibraryData& data) {
    // Reading every tab is the whole cost at 100,000 tabs (each sits in a box of its own, so the pass
    // waits on memory): runs of tabs are counted on the shared threads at once, the main thread among
    // them, and their parts added up in order.
    constexpr std::size_t run = 4096;
    struct Part {
        AppModel::LibraryCounts counts;
        std::vector<Date> reminders;
    };
    const TabList& tabs = data.tabs;
    std::vector<Part> parts((tabs.size() + run - 1) / run);
    parallel::forEachIndex(parts.size(), [&](std::size_t index) {
        Part& part = parts[index];
        const std::size_t end = std::min(tabs.size(), (index + 1) * run);
        for (std::size_t at = index * run; at < end; ++at) {
            const SavedTab& tab = tabs[at];
            if (tab.reminderAt) part.reminders.push_back(*tab.reminderAt);
            if (!tab.note.empty()) ++part.counts.notes;
            if (tab.isDemo) ++part.counts.demoTabs;
        }
    }, 1);
    counts = {};
    std::vector<Date> dates;
    for (Part& part : parts) {
        counts.notes += part.counts.notes;
        counts.demoTabs += part.counts.demoTabs;
        dates.insert(dates.end(), part.reminders.begin(), part.reminders.end());
    }
    counts.reminders = static_cast<std::int64_t>(dates.size());
    // Sorted first, the dates go in at the end one after the other: no search per date.
    std::sort(dates.begin(), dates.end());
    reminderDates.clear();
    for (const Date& date : dates) reminderDates.insert(reminderDates.end(), date);
    counts.tabs = static_cast<std::int64_t>(tabs.size());
    recountHints(data);
}

void LibraryTally::recountHints(const LibraryData& data) {
    counts.openHints = static_cast<std::int64_t>(
        std::count_if(data.hints.begin(), data.hints.end(), [](const Hint& hint) { return !hint.dismissed; }));
}

const AppModel::LibraryCounts& AppModel::libraryCounts() const {
    KOBALIND_ASSERT(d_->tally.counts.tabs == static_cast<std::int64_t>(library_->data().tabs.size()),
                    "the counts follow every change of the library");
    return d_->tally.counts;
}

std::int64_t AppModel::remindersToday() const {
    // Every reminder before the start of tomorrow: those before now, and those later today. One look
    // at the calendar, however many reminders lie near.
    const std::multiset<Date>& dates = d_->tally.reminderDates;
    return static_cast<std::int64_t>(std::distance(dates.begin(), dates.lower_bound(Fmt::nextDayStart(now()))));
}

const std::optional<AppModel::TabChange>& AppModel::lastTabChange() const { return d_->tally.lastChange; }

AppModel::DueReminders AppModel::dueReminders(Date at) const {
    DueReminders out;
    const std::multiset<Date>& dates = d_->tally.reminderDates;
    const auto after = dates.upper_bound(at);
    out.due = static_cast<std::int64_t>(std::distance(dates.begin(), after));
    if (after != dates.end()) out.next = *after;
    return out;
}

} // namespace kobalind::app
