/*
 * Builds all the demo content from one constant table of rows. entries() turns the rows into Entry
 * values once and keeps them in a function-local static. library(now) first makes one SavedWindow
 * per windowAgeDays entry, dated back from `now` to a fixed local clock time through an ICU
 * calendar, and then one SavedTab per entry, attached to its window by number. browserSnapshot()
 * groups the same entries into BrowserWindow values, and text() and key() look a row up by exact
 * address. library() relies on the windows being pushed in ascending number, so that window number
 * minus one indexes them.
 */
#include <KobalindCore/Values/DemoData.h>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <array>
#include <iterator>
#include <memory>
#include <span>

namespace kobalind::DemoData {

namespace {

// Window number -> clock time (hour, minute) at which that window was saved.
struct ClockTime { int hour; int minute; };
// Only windows 1 and 2 have their own time; window 3 and any other number fall to the default
// 22:40.
ClockTime windowClockTime(std::int64_t window) {
    switch (window) {
    case 1: return {19, 12};
    case 2: return {18, 5};
    default: return {22, 40};
    }
}

// One entry as written in the table below; an empty tag or project is none.
struct Row {
    // One-based window number. library() looks it up as windows.at(window - 1), so a number with
    // no entry in windowAgeDays makes that call throw std::out_of_range.
    std::int64_t window;
    Key key;
    std::string_view url;
    std::string_view title;
    std::string_view summary;
    // Always two slots. A row that lists one tag, such as the weather row, leaves the second as an
    // empty view, which named() drops.
    std::array<std::string_view, 2> tags;
    std::string_view note;
    // Calendar days from `now` to a 09:00 reminder. For example, 3 is three days later, 0 is
    // today, and -1 or -2 lie in the past. An empty {} in the table converts to no reminder at
    // all.
    std::optional<std::int64_t> reminderInDays;
    // Only the first row names a project ("Lisbon trip"); every other row writes {}, which named()
    // turns into an empty vector.
    std::array<std::string_view, 1> projects;
    bool read;
};

// Columns: window, key, url, title, summary, tags, note, reminderInDays, projects, read.
constexpr Row rows[] = {
    {1, Key::trip, "https://www.booking.com/city/pt/lisbon.html",
     "Booking.com · Hotels in Lisbon",
     "Hotels in Lisbon for May, filtered by Alfama and Baixa, free cancellation.",
     {"Hotel", "Lisbon"}, "Compare with the Airbnb in Alfama before booking.", 3, {"Lisbon trip"}, false},
    {1, Key::trip, "https://www.airbnb.com/lisbon-portugal/stays",
     "Airbnb · Stays in Lisbon, Portugal",
     "Apartments in Alfama and Príncipe Real with a terrace, two weeks in May.",
     {"Apartment", "Lisbon"}, "", {}, {}, false},
    {1, Key::trip, "https://www.lonelyplanet.com/portugal/lisbon",
     "Lonely Planet · Lisbon travel guide",
     "Top neighbourhoods, when to go, what to eat and how to get around.",
     {"Guide", "Lisbon"}, "", {}, {}, false},
    {1, Key::trip, "https://www.ryanair.com/gb/en/cheap-flights-to-lisbon",
     "Ryanair · Flights to Lisbon in May",
     "Direct flights, Tuesday out and Sunday back, prices per person.",
     {"Flights", "May"}, "Prices went up 20 euros since last week.", {}, {}, true},
    {1, Key::trip, "https://www.tripadvisor.com/Attractions-Lisbon-things-to-do",
     "Tripadvisor · Things to do in Lisbon",
     "Belém Tower, Jerónimos Monastery, LX Factory and the Oceanarium, ranked by travellers.",
     {"Sights", "Lisbon"}, "", {}, {}, false},
    {1, Key::trip, "https://en.wikipedia.org/wiki/Lisbon_tram_route_28",
     "Wikipedia · Tram 28 (Lisbon)",
     "Route of the historic tram through Graça, Alfama and Estrela, with tips on crowds.",
     {"Tram", "Wikipedia"}, "", {}, {}, false},
    {1, Key::trip, "https://www.timeout.com/lisbon/restaurants/best-restaurants-in-lisbon",
     "Time Out · The best restaurants in Lisbon",
     "Tascas, seafood and pastel de nata, sorted by neighbourhood.",
     {"Food", "Lisbon"}, "", {}, {}, false},
    {1, Key::trip, "https://www.rome2rio.com/s/Lisbon/Sintra",
     "Rome2rio · Lisbon to Sintra",
     "Train from Rossio in 40 minutes, how often it runs and what it costs.",
     {"Day trip", "Sintra"}, "", {}, {}, false},
    {1, Key::camera, "https://www.dpreview.com/reviews/sony-a7c-ii-review",
     "DPReview · Sony a7C II review",
     "Compact full-frame camera with great autofocus, tested for travel and video.",
     {"Sony", "Review"}, "", {}, {}, false},
    {1, Key::camera, "https://www.sony.com/electronics/interchangeable-lens-cameras/a7c-ii",
     "Sony · a7C II",
     "Specifications, in-body stabilisation, weight and price of the a7C II.",
     {"Sony", "Camera"}, "", {}, {}, false},
    {1, Key::camera, "https://www.bhphotovideo.com/c/product/fujifilm-x-t5-body",
     "B&H · Fujifilm X-T5 body",
     "Price, kit options and availability of the X-T5.",
     {"Fujifilm", "Price"}, "", {}, {}, false},
    {1, Key::camera, "https://www.youtube.com/watch?v=best-travel-camera-2026",
     "YouTube · Best travel camera 2026",
     "Side by side: Sony a7C II, Fujifilm X-T5 and Canon R8 for travel and vlogging.",
     {"Video", "Comparison"}, "", -1, {}, false},
    {1, Key::camera, "https://www.reddit.com/r/photography/comments/first_mirrorless_for_travel_sony_or_fujifilm/",
     "r/photography · First mirrorless for travel: Sony or Fujifilm?",
     "Photographers compare weight, colours and lens prices for a first travel camera.",
     {"Reddit", "Advice"}, "", {}, {}, false},
    {1, Key::none, "https://weather.com/weather/tenday/l/Lisbon-Portugal",
     "The Weather Channel · 10-day forecast Lisbon",
     "Sun and 24 degrees for the next ten days.",
     {"Weather"}, "", {}, {}, false},
    {2, Key::office, "https://www.apple.com/studio-display/",
     "Apple · Studio Display",
     "27-inch 5K display with webcam and speakers, with or without height adjustable stand.",
     {"Apple", "Monitor"}, "", {}, {}, false},
    {2, Key::office, "https://www.hermanmiller.com/products/seating/office-chairs/aeron-chairs/",
     "Herman Miller · Aeron chair",
     "Sizes A, B and C, adjustable arms and lumbar support, 12 year warranty.",
     {"Chair", "Ergonomics"}, "", {}, {}, false},
    {2, Key::office, "https://www.ikea.com/us/en/cat/desks-computer-desks-20649/",
     "IKEA · Desks and computer desks",
     "Sit stand desks and simple tabletops with leg options and prices.",
     {"IKEA", "Desk"}, "", {}, {}, false},
    {2, Key::office, "https://www.logitech.com/en-us/products/keyboards/mx-keys-s.html",
     "Logitech · MX Keys S keyboard",
     "Low profile keyboard with backlight, pairs with three devices.",
     {"Keyboard", "Logitech"}, "Check if the Mac layout version is in stock.", {}, {}, false},
    {2, Key::office, "https://www.wirecutter.com/reviews/best-standing-desk/",
     "Wirecutter · The best standing desks",
     "Tested standing desks ranked by stability, motor noise and price.",
     {"Desk", "Review"}, "", {}, {}, false},
    {2, Key::office, "https://www.reddit.com/r/battlestations/top/",
     "r/battlestations · Top desk setups",
     "Photos of tidy desk setups with cable management and lighting ideas.",
     {"Inspiration", "Desk"}, "", {}, {}, false},
    {2, Key::office, "https://www.amazon.com/s?k=monitor+arms",
     "Amazon · Monitor arms",
     "Single and dual monitor arms with gas spring, VESA 100, under 100 dollars.",
     {"Monitor arm", "Amazon"}, "", {}, {}, false},
    {2, Key::office, "https://www.benq.com/en-us/lighting/monitor-light/screenbar.html",
     "BenQ · ScreenBar monitor light",
     "Light bar that sits on the monitor and lights the desk without glare.",
     {"Lighting", "Desk"}, "", {}, {}, false},
    {2, Key::office, "https://www.microsoft.com/en-us/microsoft-365/excel/home-office-budget-template",
     "Microsoft · Excel budget template for the office",
     "Templates to plan a home office budget, with categories and totals.",
     {"Budget", "Microsoft"}, "", 0, {}, false},
    {2, Key::office, "https://www.youtube.com/watch?v=cable-management-clean-desk",
     "YouTube · Cable management for a clean desk",
     "Ten minute guide to hiding cables under the desk with trays and clips.",
     {"Video", "Cables"}, "", {}, {}, false},
    {2, Key::swift, "https://developer.apple.com/documentation/swiftui",
     "Apple Developer · SwiftUI documentation",
     "Views, state, navigation and layout in SwiftUI with sample code.",
     {"SwiftUI", "Apple"}, "", {}, {}, false},
    {2, Key::swift, "https://www.hackingwithswift.com/100/swiftui",
     "Hacking with Swift · 100 Days of SwiftUI",
     "Free course: one lesson a day, from the basics to a finished app.",
     {"Course", "SwiftUI"}, "", {}, {}, false},
    {2, Key::swift, "https://www.swift.org/documentation/the-swift-programming-language/",
     "Swift.org · The Swift programming language",
     "The official language guide: types, optionals, protocols and concurrency.",
     {"Swift", "Guide"}, "", {}, {}, false},
    {2, Key::swift, "https://stackoverflow.com/questions/tagged/swiftui",
     "Stack Overflow · Questions tagged SwiftUI",
     "Common SwiftUI problems with answers: lists, bindings, sheets, navigation.",
     {"Stack Overflow", "SwiftUI"}, "", {}, {}, false},
    {2, Key::swift, "https://github.com/apple/swift-async-algorithms",
     "GitHub · Apple swift-async-algorithms",
     "Sequences and algorithms for async await in Swift.",
     {"GitHub", "Async"}, "", {}, {}, false},
    {2, Key::swift, "https://developer.apple.com/videos/wwdc2026/",
     "Apple · WWDC26 session videos",
     "Sessions on SwiftUI, Foundation Models, Xcode and app design.",
     {"WWDC", "Video"}, "Watch the Foundation Models session before building the summariser.", 5, {}, false},
    {2, Key::swift, "https://www.kodeco.com/ios/paths/learn",
     "Kodeco · iOS learning path",
     "Step by step tutorials for iOS apps, from first screen to App Store.",
     {"Tutorial", "iOS"}, "", {}, {}, false},
    {2, Key::camera, "https://www.fujifilm-x.com/global/products/cameras/x-t5/",
     "Fujifilm · X-T5",
     "40 megapixel APS-C camera with film simulations and dials.",
     {"Fujifilm", "Camera"}, "", {}, {}, true},
    {2, Key::camera, "https://www.adorama.com/l/Lenses/Travel-Lenses",
     "Adorama · Lenses for travel",
     "Compact zoom and prime lenses for Sony E and Fujifilm X mounts.",
     {"Lenses", "Shop"}, "", {}, {}, false},
    {3, Key::finance, "https://www.investopedia.com/terms/i/indexfund.asp",
     "Investopedia · What is an index fund?",
     "How index funds track a market, their fees and why they beat most active funds.",
     {"Index fund", "Basics"}, "", {}, {}, false},
    {3, Key::finance, "https://www.nerdwallet.com/article/investing/how-to-invest-in-etfs",
     "NerdWallet · How to invest in ETFs",
     "Opening a brokerage account, picking a broad ETF and automating monthly buys.",
     {"ETF", "How to"}, "", {}, {}, false},
    {3, Key::finance, "https://investor.vanguard.com/investment-products/etfs/profile/vt",
     "Vanguard · Total World Stock ETF (VT)",
     "One fund for the whole world market, expense ratio and holdings.",
     {"ETF", "Vanguard"}, "Candidate for the monthly plan.", -2, {}, false},
    {3, Key::finance, "https://www.bankrate.com/retirement/retirement-plan-calculator/",
     "Bankrate · Retirement calculator",
     "How much to save per month to reach a retirement goal, with inflation.",
     {"Retirement", "Calculator"}, "", {}, {}, false},
    {3, Key::finance, "https://docs.google.com/spreadsheets/templates/monthly-budget",
     "Google Sheets · Budget template",
     "A monthly budget sheet with income, fixed costs and savings rate.",
     {"Budget", "Spreadsheet"}, "", {}, {}, false},
    {3, Key::finance, "https://en.wikipedia.org/wiki/Exchange-traded_fund",
     "Wikipedia · Exchange-traded fund",
     "What an ETF is, how it trades and how it differs from a mutual fund.",
     {"ETF", "Wikipedia"}, "", {}, {}, false},
    {3, Key::finance, "https://www.reddit.com/r/personalfinance/wiki/index/",
     "r/personalfinance · Wiki and flowchart",
     "The community flowchart: emergency fund first, then debt, then investing.",
     {"Reddit", "Flowchart"}, "", {}, {}, false},
    {3, Key::finance, "https://www.bogleheads.org/wiki/Three-fund_portfolio",
     "Bogleheads · Three-fund portfolio",
     "A simple portfolio of three index funds and how to rebalance it.",
     {"Portfolio", "Bogleheads"}, "", {}, {}, false},
    {3, Key::finance, "https://www.irs.gov/credits-deductions-for-individuals",
     "IRS · Credits and deductions for individuals",
     "Which expenses lower your taxable income, with the official list.",
     {"Taxes", "Deductions"}, "", {}, {}, false},
    {3, Key::finance, "https://www.morningstar.com/etfs/screener",
     "Morningstar · ETF screener",
     "Compare ETFs by fees, size and performance.",
     {"ETF", "Screener"}, "", {}, {}, false},
    {3, Key::swift, "https://developer.apple.com/documentation/foundationmodels",
     "Apple Developer · Foundation Models",
     "Use the on-device language model of Apple Intelligence from Swift.",
     {"Apple", "AI"}, "", {}, {}, false},
    {3, Key::swift, "https://developer.apple.com/app-store/review/guidelines/",
     "Apple · App Store Review Guidelines",
     "What an app needs to pass review: privacy, payments, design.",
     {"App Store", "Review"}, "", {}, {}, false},
    {3, Key::swift, "https://www.youtube.com/watch?v=swiftui-app-architecture-2026",
     "YouTube · SwiftUI app architecture in 2026",
     "Observable models, views and services, explained with one sample app.",
     {"Video", "Architecture"}, "", {}, {}, false},
    {3, Key::camera, "https://www.usa.canon.com/shop/p/eos-r8",
     "Canon · EOS R8",
     "Light full-frame camera with fast autofocus for stills and 4K video.",
     {"Canon", "Camera"}, "", {}, {}, false},
    {3, Key::camera, "https://www.reddit.com/r/videography/comments/gimbal_or_stabilised_lens_for_travel_video/",
     "r/videography · Gimbal or stabilised lens for travel video?",
     "Videographers weigh a gimbal against in-body stabilisation for walking shots.",
     {"Video", "Stabilisation"}, "", {}, {}, false},
    {3, Key::camera, "https://www.dpreview.com/articles/best-lenses-for-travel",
     "DPReview · Best lenses for travel",
     "Light zooms and small primes that cover a city trip without a big bag.",
     {"Lenses", "Review"}, "", {}, {}, false},
    {3, Key::trip, "https://www.visitportugal.com/en/destinos/lisboa-region",
     "Visit Portugal · Lisbon region",
     "Official guide to Lisbon, Sintra, Cascais and the beaches along the coast.",
     {"Official", "Lisbon"}, "", {}, {}, false},
    {3, Key::trip, "https://www.cp.pt/passageiros/en/tickets/discounts",
     "CP · Train discounts in Portugal",
     "Youth, senior and advance fares for trains from Lisbon to Porto and the Algarve.",
     {"Train", "Portugal"}, "", {}, {}, false},
    {3, Key::none, "https://www.nytimes.com/section/science",
     "The New York Times · Science",
     "Latest science news and features.",
     {"News"}, "", {}, {}, false},
};

// Copies each non-empty name into a string, in order. For example, {"Weather", ""} gives a
// one-element vector and {} gives an empty one.
std::vector<std::string> named(std::span<const std::string_view> names) {
    std::vector<std::string> out;
    for (const std::string_view name : names)
        if (!name.empty()) out.emplace_back(name);
    return out;
}

// One Entry per row, in table order. The reserve makes the loop allocate once.
std::vector<Entry> buildEntries() {
    std::vector<Entry> out;
    out.reserve(std::size(rows));
    for (const Row& row : rows)
        out.push_back(Entry{row.window, row.key, std::string(row.url), std::string(row.title), std::string(row.summary),
                            named(row.tags), std::string(row.note), row.reminderInDays, named(row.projects), row.read});
    return out;
}

// UDate is milliseconds held in a double, so the finer microsecond part is floored away. Flooring
// rounds negative values down too: -0.5 ms becomes -1 ms, not 0.
UDate toUDate(Date date) {
    return static_cast<UDate>(std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

// The cast drops any fraction of a millisecond. The times produced here come from setting whole
// clock fields, so they have none.
Date fromUDate(UDate millis) {
    return Date(std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
}

// The user's calendar in ICU's default time zone. A clock time that the zone skips (spring forward)
// becomes the next time that exists; one that occurs twice (fall back) is taken the first time.
std::unique_ptr<icu::Calendar> localCalendar() {
    // On failure this returns null. atClockTime and addingDays take null and fall back, so a
    // missing calendar never stops library().
    UErrorCode status = U_ZERO_ERROR;
    // The constructor adopts the zone that createDefault returns, so the calendar owns it and
    // frees it.
    auto calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createDefault(), status);
    if (U_FAILURE(status)) return nullptr;
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

// The given clock time (second 0) on the local calendar day of `day`; none when the calendar fails.
std::optional<Date> atClockTime(icu::Calendar* calendar, Date day, int hour, int minute) {
    // With no calendar there is no local clock to set, so the caller picks its own fallback;
    // library() uses the unshifted moment.
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Setting the moment first fixes the local year, month and day of `day`. The field sets below
    // then replace only the time of day. getTime recomputes the moment and reports any error left
    // in status by either call.
    calendar->setTime(toUDate(day), status);
    calendar->set(UCAL_HOUR_OF_DAY, hour);
    calendar->set(UCAL_MINUTE, minute);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    const UDate result = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return fromUDate(result);
}

// `now` moved by whole calendar days (the clock time stays); `now` itself when the calendar fails.
Date addingDays(icu::Calendar* calendar, Date now, std::int64_t days) {
    // Adding UCAL_DATE keeps the wall-clock time rather than adding multiples of 24 hours. So one
    // day across a spring-forward change is 23 elapsed hours.
    if (!calendar) return now;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toUDate(now), status);
    // The day count is narrowed to int32_t. The table's reminder offsets run from -2 to 5.
    calendar->add(UCAL_DATE, static_cast<int32_t>(days), status);
    const UDate result = calendar->getTime(status);
    if (U_FAILURE(status)) return now;
    return fromUDate(result);
}

// Builds title plus "." plus the summary plus the topic paragraph, each joined by a space. For
// example, the tram row gives "Wikipedia · Tram 28 (Lisbon). Route of the historic tram… Planning
// a trip to Lisbon…". A `none` row ends after its summary, because its topic text is empty.
std::string pageText(const Entry& entry) {
    std::string out = entry.title + ".";
    if (!entry.summary.empty()) out += " " + entry.summary;
    if (const auto topic = topicText(entry.key); !topic.empty()) out.append(" ").append(topic);
    return out;
}

// A linear scan of the 52 rows that returns the first exact match. The pointer points into the
// static table, so it stays valid for the rest of the program.
const Entry* entryFor(std::string_view url) {
    for (const auto& entry : entries())
        if (entry.url == url) return &entry;
    return nullptr;
}

} // namespace

// The switch covers every enumerator. The return after it only serves a value cast from outside
// the enumeration.
std::string_view rawValue(Key key) {
    switch (key) {
    case Key::trip: return "trip";
    case Key::office: return "office";
    case Key::swift: return "swift";
    case Key::camera: return "camera";
    case Key::finance: return "finance";
    case Key::none: return "none";
    }
    return "none";
}

// Tries each case in declaration order against rawValue, so the match is case-sensitive: "Trip"
// and "" both yield none.
std::optional<Key> keyFromRawValue(std::string_view raw) {
    for (Key key : {Key::trip, Key::office, Key::swift, Key::camera, Key::finance, Key::none})
        if (rawValue(key) == raw) return key;
    return std::nullopt;
}

// Built on the first call. C++ runs the initialiser of a function-local static once, even when
// several threads call at the same time.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = buildEntries();
    return table;
}

// The paragraph that pageText appends, so every tab of a topic carries the same topic words after
// its own title and summary.
std::string_view topicText(Key key) {
    switch (key) {
    case Key::trip:
        return "Planning a trip to Lisbon, Portugal: flights, hotel, neighbourhoods, tram 28, day trips to Sintra "
               "and Cascais, restaurants and the best time to travel.";
    case Key::office:
        return "Setting up a home office: desk, chair, monitor, keyboard, lighting, cable management and "
               "ergonomics for working from home all day.";
    case Key::swift:
        return "Learning Swift and building Mac and iPhone apps: SwiftUI, Xcode, async await, app architecture, "
               "App Store review and sample code.";
    case Key::camera:
        return "Choosing a camera for travel and video: mirrorless bodies, lenses, autofocus, image "
               "stabilisation, sensor size, prices and reviews.";
    case Key::finance:
        return "Personal finance and taxes: index funds, ETFs, savings rate, retirement accounts, tax "
               "deductions, budgeting and spreadsheets.";
    case Key::none: return "";
    }
    return "";
}

// A std::map keeps its keys sorted, so library() walks windows 1, 2, 3 in that order and pushes
// them so that vector slot number-1 holds window number.
const std::map<std::int64_t, double>& windowAgeDays() {
    static const std::map<std::int64_t, double> ages{{1, 2.0}, {2, 9.0}, {3, 16.0}};
    return ages;
}

// The window numbers come from windowAgeDays, but their tabs come from each entry's own window
// field. The two must agree for the .at lookup below.
LibraryData library(Date now) {
    LibraryData data;
    // One calendar serves every call in this run. Each helper calls setTime before reading it, so
    // no state carries over between uses.
    const auto calendar = localCalendar();

    // Each window moment is `now` minus the age in whole seconds. For example, age 9.0 gives 9 ×
    // 86400 = 777600 s back. The conversion to microseconds truncates, which leaves whole-day ages
    // exact.
    for (const auto& [number, ageDays] : windowAgeDays()) {
        const Date shifted = now - std::chrono::duration_cast<Date::duration>(
                                       std::chrono::duration<double>(ageDays * 86400.0));
        const ClockTime clock = windowClockTime(number);
        // Moves the shifted moment to the window's clock time on that local day. For example, now
        // = a Friday at 10:00 and age 2 give Wednesday at 19:12. If the calendar fails, the
        // shifted moment itself is kept.
        const Date savedAt = atClockTime(calendar.get(), shifted, clock.hour, clock.minute).value_or(shifted);
        // The tab id list starts empty; the entry loop below fills it in table order.
        data.windows.push_back(SavedWindow{Uuid::random(), savedAt, SavedWindow::makeTitle(number, savedAt), {}});
    }

    // The counter per window starts at 0, and the pre-increment gives each window's first tab
    // position 1. Counting by window number keeps the positions right even if a window's rows were
    // not adjacent.
    std::map<std::int64_t, std::int64_t> positionInWindow;
    for (const auto& entry : entries()) {
        // Windows were pushed in number order 1, 2, 3, so number minus one is the slot. A number
        // beyond the windows made makes .at throw.
        SavedWindow& window = data.windows.at(static_cast<std::size_t>(entry.window - 1));
        std::optional<Date> reminderAt;
        // First moves whole calendar days from `now`, then sets 09:00 on that day. For example,
        // with 5 and now = Monday 15:00 the reminder is Saturday 09:00. If the calendar fails, the
        // optional is assigned none, so the tab gets no reminder.
        if (entry.reminderInDays)
            reminderAt = atClockTime(calendar.get(), addingDays(calendar.get(), now, *entry.reminderInDays), 9, 0);

        // Every tab shares its window's save moment and id. A row marked read gets `now` as its
        // read moment; an unread row gets none.
        SavedTab tab = SavedTab::make(Uuid::random(), entry.url, entry.title, std::nullopt, window.savedAt,
                                      window.id, entry.window, ++positionInWindow[entry.window], pageText(entry),
                                      entry.summary, std::nullopt, entry.note, reminderAt, entry.projects,
                                      entry.tags, entry.read ? std::optional<Date>(now) : std::nullopt, true);
        // Ids are appended in the same order as the positions, so tabIds[i] is the tab at position
        // i + 1.
        window.tabIds.push_back(tab.id);
        data.tabs.push_back(std::move(tab));
    }
    return data;
}

std::vector<BrowserWindow> browserSnapshot() {
    // operator[] creates an empty window on a number's first row. Later rows of the same number
    // append to it.
    std::map<std::int64_t, BrowserWindow> byNumber; // ordered: windows come out by number ascending
    for (const auto& entry : entries()) {
        BrowserWindow& window = byNumber[entry.window];
        window.index = entry.window;
        // The position is one-based and counted per window: the first row of window 2 gets 1, not
        // 15.
        window.tabs.push_back(
            BrowserTab{entry.title, entry.url, static_cast<std::int64_t>(window.tabs.size()) + 1});
    }
    std::vector<BrowserWindow> out;
    // The windows are moved out of the map, which is discarded afterwards.
    for (auto& [number, window] : byNumber) out.push_back(std::move(window));
    return out;
}

// Rebuilds the same text that library() stores for the tab, so a demo run gets matching page text
// without downloading anything.
std::optional<std::string> text(std::string_view url) {
    const Entry* entry = entryFor(url);
    return entry ? std::optional<std::string>(pageText(*entry)) : std::nullopt;
}

// The row's topic, used as the expected answer for that address. An address outside the table, or
// one differing only in case, yields none.
std::optional<Key> key(std::string_view url) {
    const Entry* entry = entryFor(url);
    return entry ? std::optional<Key>(entry->key) : std::nullopt;
}

} // namespace kobalind::DemoData
