// Acting on saved tabs, project hints, chat and library upkeep.
// TODO(model-b): placeholder bodies so the program links; model-b replaces this whole file.
#include "AppModel.h"

#include "AppModelPrivate.h"

namespace kobalind::app {

void AppModel::open(const std::vector<SavedTab>&) {}                        // TODO(model-b)
void AppModel::setReminder(const std::vector<SavedTab>&, Date) {}           // TODO(model-b)
void AppModel::save(const SavedTab&) {}                                     // TODO(model-b)
void AppModel::remove(const SavedTab&) {}                                   // TODO(model-b)
void AppModel::dismissHint(const SavedTab&) {}                              // TODO(model-b)
void AppModel::dailyHintCheck() {}                                          // TODO(model-b)
int AppModel::generateHints(bool) { return 0; }                             // TODO(model-b)
void AppModel::ask(const std::string&) {}                                   // TODO(model-b)
void AppModel::loadDemoData() {}                                            // TODO(model-b)
void AppModel::regroupTopics() {}                                           // TODO(model-b)
void AppModel::clearLibrary() {}                                            // TODO(model-b)
void AppModel::addContextFolder(const std::string&) {}                      // TODO(model-b)
void AppModel::removeContextFolder(const std::string&) {}                   // TODO(model-b)
void AppModel::updateContext(const std::function<void(UserContext&)>&) {}   // TODO(model-b)
void AppModel::setLaunchAtLogin(bool) {}                                    // TODO(model-b)

} // namespace kobalind::app
