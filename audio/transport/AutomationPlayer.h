#pragma once

#include "core/Automation.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvelle
{
// Core automation as the tick plays it: the cues, base state, overrides and song map the front end
// sends, resolved at the tick's song time and tempo into the state that PLAYBACK_UPDATE reports.
//
// Threads: message thread only (the bridge's rows write it, the tick reads it).
// Owns: `useCoreAutomation` and the four records (`automationCues`, `automationOverrides`,
// `automationBaseState`, `automationSongMap`).
class AutomationPlayer final
{
public:
    // Replaces all four records from a payload object; a member that is missing or of another type
    // (or a payload that is not an object) leaves its record empty.
    void setAutomationCues (const core::Json& payload);
    void setUseCoreAutomation (bool enabled) noexcept { useCoreAutomation = enabled; }
    bool isUsingCoreAutomation() const noexcept { return useCoreAutomation; }

    const std::vector<core::AutomationCue>& getAutomationCues() const noexcept { return automationCues; }
    const std::vector<core::AutomationOverride>& getAutomationOverrides() const noexcept { return automationOverrides; }
    const core::AutomationState& getAutomationBaseState() const noexcept { return automationBaseState; }
    const core::AutomationSongMap& getAutomationSongMap() const noexcept { return automationSongMap; }

    // Sets "coreAutomationState" on `update`: the records resolved at `songTime` and `bpm`, as
    // compact JSON text (not a nested object).
    void addAutomationState (juce::DynamicObject& update, double songTime, double bpm) const;

private:
    bool useCoreAutomation = false;
    std::vector<core::AutomationCue> automationCues;
    std::vector<core::AutomationOverride> automationOverrides;
    core::AutomationState automationBaseState;
    core::AutomationSongMap automationSongMap;
};
} // namespace quorvelle
