#pragma once
// The on-device language model as this program sees it: whether it can be used (and why not),
// and one call that turns instructions, a prompt and an output type into one complete value.
//
// No on-device model exists on this platform, so the process default is a model that reports
// itself unavailable (`deviceNotEligible`) and every caller keeps to its keyword rules. Another
// implementation can be chosen once per process, before any model work starts.

#include <KobalindCore/System/Error.h>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace kobalind {

// Why the model cannot be used. Callers name three reasons in their status line and treat every
// other one (including reasons a later model adds) alike.
enum class ModelUnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };

struct ModelAvailability {
    bool available = false;
    ModelUnavailableReason reason = ModelUnavailableReason::other; // meaningful only when not available

    static ModelAvailability makeAvailable() { return {true, ModelUnavailableReason::other}; }
    static ModelAvailability unavailable(ModelUnavailableReason why) { return {false, why}; }
    friend bool operator==(const ModelAvailability&, const ModelAvailability&) = default;
};

// The shape of the value the model is asked to produce: an object type with named properties in
// declaration order, each described to the model; a list may carry the guide "at most n elements".
// The model fills every property; the caller converts the value back by property name.
struct GenerationSchema {
    enum class Kind { string, integer, array, object };
    struct Property;

    Kind kind = Kind::string;
    std::string typeName;                    // object: the type's name (no description of the type itself)
    std::vector<Property> properties;        // object: in declaration order
    std::vector<GenerationSchema> items;     // array: exactly one entry, the element type
    std::optional<std::size_t> maximumCount; // array: the guide "at most n elements"

    // Defined below, where Property is complete (a vector of an incomplete type cannot be made yet).
    static GenerationSchema string();
    static GenerationSchema integer();
    static GenerationSchema array(GenerationSchema element, std::optional<std::size_t> maximumCount = std::nullopt);
    static GenerationSchema object(std::string typeName, std::vector<Property> properties);

    friend bool operator==(const GenerationSchema&, const GenerationSchema&);
};

struct GenerationSchema::Property {
    std::string name;
    std::string description; // given to the model
    GenerationSchema type;

    friend bool operator==(const Property&, const Property&) = default;
};

inline GenerationSchema GenerationSchema::string() { return {}; }
inline GenerationSchema GenerationSchema::integer() { return {Kind::integer, {}, {}, {}, std::nullopt}; }

// One model call. The schema is always included in the prompt, and the model's default generation
// options apply (no sampling mode, temperature or token limit).
struct LanguageModelRequest {
    std::string instructions; // the session's system instructions
    std::string prompt;
    GenerationSchema schema;

    friend bool operator==(const LanguageModelRequest&, const LanguageModelRequest&) = default;
};

// Every way a model call can end without a value. Callers treat all kinds alike (no answer); the
// kind and text only help when reading logs and tests.
class LanguageModelError : public Error {
public:
    enum class Kind { unavailable, refused, conversionFailed, cancelled, other };
    LanguageModelError(Kind kind, const std::string& what) : Error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    // Read anew at every check; never fails.
    virtual ModelAvailability availability() const = 0;

    // Opens a fresh session with `request.instructions` (nothing carries over between calls), asks
    // once and returns one complete value of `request.schema`'s type, with every property filled.
    // Throws LanguageModelError on refusal, a value that cannot be converted, unavailability and
    // any other failure.
    //
    // Contract: once `stop` is requested the call must end promptly, throwing
    // LanguageModelError(cancelled). The process has one model gate and a timed-out caller holds it
    // until this call has returned, so an implementation that ignores `stop` stalls every later
    // summary, topic name and chat answer for as long as it keeps running.
    virtual nlohmann::json respond(const LanguageModelRequest& request, std::stop_token stop) = 0;
};

// The model of this platform: always unavailable because the device has none.
class UnavailableLanguageModel final : public LanguageModel {
public:
    ModelAvailability availability() const override;
    // Always throws LanguageModelError(unavailable).
    nlohmann::json respond(const LanguageModelRequest& request, std::stop_token stop) override;
};

// The process's model (an UnavailableLanguageModel unless another was set). Callers keep the
// returned pointer for the length of one call, so a model replaced meanwhile stays alive.
std::shared_ptr<LanguageModel> systemLanguageModel();

// Chooses the process's model; meant to be called once, before any model work starts. A null
// pointer restores the default.
void setSystemLanguageModel(std::shared_ptr<LanguageModel> model);

} // namespace kobalind
