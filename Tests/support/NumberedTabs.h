#pragma once
// Tabs told apart by a number: the id, address, title and save time all follow from it, so a test can
// name "tab 7" on both sides of a merge or a reload.

#include <KobalindCore/Values/Models.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace kobalind::testing {

inline Uuid numberedId(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *Uuid::parse(text);
}

inline SavedTab numberedTab(int n) {
    SavedTab tab;
    tab.id = numberedId(n);
    tab.url = "https://example.com/" + std::to_string(n);
    tab.domain = "example.com";
    tab.title = "Tab " + std::to_string(n);
    tab.savedAt = Date(std::chrono::seconds(1750230000 + n));
    return tab;
}

} // namespace kobalind::testing
