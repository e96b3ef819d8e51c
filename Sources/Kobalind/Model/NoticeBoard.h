#pragma once
// What the notice reports, where that can stop being true: the model clears or recounts the notice
// once it no longer holds (a reminder that came or went, hints that were dealt with).

#include <KobalindCore/Values/CoreTypes.h>

#include <optional>
#include <vector>

namespace kobalind::app {

// Cleared whenever the notice is set.
struct NoticeSubject {
    std::optional<Date> reminder; // "Erinnerung gesetzt: …": the moment set
    bool reminderAhead = false;   // that moment lay ahead when it was set
    std::vector<Uuid> hints;      // "… neue Hinweise.": the hints counted, none dealt with yet
};

} // namespace kobalind::app
