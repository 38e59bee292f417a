#pragma once

#include <cstdint>

namespace pse
{
/** The two networks and their payload formats: Lite ("NEWDRV8", 24 bands) and Full ("SIMPLV7", 128 bands). */
enum class QMModelKind
{
    lite,
    full
};

/** The model as the stored formats hold it (the processor's state blob, the instance graph's "model"
    attribute, the plugins' model parameter and LV2 port): 1 is Lite, 0 is Full. */
constexpr std::int32_t toStoredModel (QMModelKind kind) noexcept
{
    return kind == QMModelKind::lite ? 1 : 0;
}

/** A stored model number: 1 is Lite, any other value is Full. */
constexpr QMModelKind fromStoredModel (std::int32_t number) noexcept
{
    return number == 1 ? QMModelKind::lite : QMModelKind::full;
}

/** The model's name in English, "Lite" or "Full" (the user interface translates it where it shows it). */
constexpr const char* getModelName (QMModelKind kind) noexcept
{
    return kind == QMModelKind::lite ? "Lite" : "Full";
}
} // namespace pse
