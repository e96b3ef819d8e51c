#pragma once
// The app model's private bookkeeping, for the probes that time its search.

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Model/AppModelPrivate.h>

#include <functional>
#include <string>
#include <utility>

namespace kobalind::app {
struct AppModelProbe {
    static int preparedPasses(AppModel& model) { return model.d_->search.preparedPasses.load(); }
    static void afterSearch(AppModel& model, std::function<void(const std::string&)> hook) {
        model.d_->search.after = std::move(hook);
    }
};
} // namespace kobalind::app
