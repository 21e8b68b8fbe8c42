/*
 * Parses an automation payload into stored records, then evaluates them afresh for each requested
 * time and tempo. Evaluation reads what the last payload left, so a new payload takes effect at
 * the next update.
 */
#include "audio/transport/AutomationPlayer.h"
#include "platform/Utf8Text.h"

namespace quorvelle
{
void AutomationPlayer::setAutomationCues (const core::Json& payload)
{
    // Static because the lambda returns a reference: the fallback must outlive the call that hands
    // it to a parser.
    static const core::Json emptyArray = core::Json::array();
    static const core::Json emptyObject = core::Json::object();
    const auto member = [&payload] (const char* key, const core::Json& absent) -> const core::Json&
    {
        const auto* found = core::findMember (payload, key);
        return found != nullptr ? *found : absent;
    };

    automationCues = core::readAutomationCues (member ("cues", emptyArray));
    automationBaseState = core::readAutomationBaseState (member ("baseState", emptyObject));
    automationOverrides = core::readAutomationOverrides (member ("overrides", emptyArray));
    automationSongMap = core::readAutomationSongMap (member ("songMap", emptyObject));
}

void AutomationPlayer::addAutomationState (juce::DynamicObject& update, double songTime, double bpm) const
{
    const auto state = core::evaluateAutomation (automationCues, songTime, bpm, automationBaseState, automationOverrides, automationSongMap);
    // The dump is a byte string, so it is converted to a JUCE string before it becomes a property.
    update.setProperty ("coreAutomationState", platform::textFromBytes (core::automationStateToJson (state).dump()));
}
} // namespace quorvelle
