#pragma once
// What the notice reports, where that can stop being true: the model clears or recounts the notice
// once it no longer holds (a reminder that came or went, hints that were dealt with, a library or a
// list that is no longer the one it spoke of, a confirmation that has had its moment).

#include <KobalindCore/Values/CoreTypes.h>

#include <chrono>
#include <optional>
#include <vector>

namespace kobalind::app {

// Cleared whenever the notice is set.
struct NoticeSubject {
    // What the notice speaks of, beside what is below: the library as it stands ("Beispiel-Daten
    // geladen: …", gone once a run or another program changes it), or the list shown ("Nicht
    // geöffnet: …" of its tabs, gone once another list is shown).
    enum class Scope { none, library, shownList };
    Scope scope = Scope::none;
    std::optional<Date> reminder; // "Erinnerung gesetzt: …": the moment set
    bool reminderAhead = false;   // that moment lay ahead when it was set
    std::optional<Date> confirmedAt; // when the reminder was set: a confirmation has its moment only
    std::vector<Uuid> hints;      // "… neue Hinweise.": the hints counted, none dealt with yet

    // How long a confirmation stands: it answers what the user has just done, also in a
    // notification while no window was open.
    static constexpr std::chrono::minutes confirmationLife{10};
};

} // namespace kobalind::app
