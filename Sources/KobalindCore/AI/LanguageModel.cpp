/*
 * Builds generation schemas and keeps the process's language model in one mutex-guarded slot. The
 * slot is made at first use holding an UnavailableLanguageModel until setSystemLanguageModel
 * replaces it. systemLanguageModel returns a shared_ptr by value, so each caller shares ownership
 * of the model it got.
 */
#include <KobalindCore/AI/LanguageModel.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

namespace kobalind {

GenerationSchema GenerationSchema::array(GenerationSchema element, std::optional<std::size_t> maximumCount) {
    GenerationSchema schema;
    schema.kind = Kind::array;
    // items holds exactly the one element type; maximumCount stays empty unless given.
    schema.items.push_back(std::move(element));
    schema.maximumCount = maximumCount;
    return schema;
}

GenerationSchema GenerationSchema::object(std::string typeName, std::vector<Property> properties) {
    GenerationSchema schema;
    schema.kind = Kind::object;
    schema.typeName = std::move(typeName);
    schema.properties = std::move(properties);
    return schema;
}

// Properties and items compare element by element, recursing through Property's defaulted
// equality.
bool operator==(const GenerationSchema& a, const GenerationSchema& b) {
    return a.kind == b.kind && a.typeName == b.typeName && a.properties == b.properties && a.items == b.items &&
           a.maximumCount == b.maximumCount;
}

ModelAvailability UnavailableLanguageModel::availability() const {
    return ModelAvailability::unavailable(ModelUnavailableReason::deviceNotEligible);
}

nlohmann::json UnavailableLanguageModel::respond(const LanguageModelRequest&, std::stop_token) {
    throw LanguageModelError(LanguageModelError::Kind::unavailable, "no on-device language model on this device");
}

namespace {

// The mutex guards only reading and swapping the pointer; calls on the model itself run outside
// it.
struct ModelSlot {
    std::mutex mutex;
    std::shared_ptr<LanguageModel> model = std::make_shared<UnavailableLanguageModel>();
};

ModelSlot& slot() {
    // A function-local static is built on its first call, with thread-safe initialisation, so the
    // slot exists before anyone locks it.
    static ModelSlot instance;
    return instance;
}

} // namespace

std::shared_ptr<LanguageModel> systemLanguageModel() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.model;
}

void setSystemLanguageModel(std::shared_ptr<LanguageModel> model) {
    // A null argument becomes a fresh unavailable model, so the slot never holds null.
    if (!model) model = std::make_shared<UnavailableLanguageModel>();
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.model = std::move(model);
}

} // namespace kobalind
