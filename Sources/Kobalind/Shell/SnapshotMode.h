#pragma once
// `Kobalind --snapshot [folder]`: renders five views of the app over the built-in demo data into PNG
// images, prints one line per image and a last line, and ends. `Kobalind --sleeptest` checks the app
// end to end without a user interface (SleepTestMode.h). Neither touches the user's library, the
// user's stored settings, the browser or the notification centre.

#include <optional>

namespace kobalind::app::Snapshot {

// The fixture question of the chat image.
inline constexpr const char* question =
    "For my Lisbon trip: which of my saved tabs about hotels and day trips should I still read?";
// The demo data's hotel-booking tab is the first whose address holds this.
inline constexpr const char* hotelAddressPart = "booking.com/city/pt/lisbon";

// First gives the sleep test its chance (sleepTestIfRequested), then runs the screenshot mode when an
// argument equals "--snapshot". Returns the process's exit status when a mode ran, none otherwise.
// Call it first thing in main, before any application object exists.
std::optional<int> runIfRequested(int& argc, char** argv);

} // namespace kobalind::app::Snapshot
