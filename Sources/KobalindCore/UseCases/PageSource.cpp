/*
 * Supplies the demo's built-in page texts by looking each URL up in the demo data.
 */
#include <KobalindCore/UseCases/PageSource.h>

#include <KobalindCore/Values/DemoData.h>

namespace kobalind {

std::optional<std::string> DemoPages::text(std::string_view url) const { return DemoData::text(url); }

} // namespace kobalind
