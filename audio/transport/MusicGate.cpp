/*
 * Turns the gate's calls into gain stage requests, skipped while the graph's slot is empty; one
 * flag carries a click-section mute from a cancel to the next release or reset.
 */
#include "audio/transport/MusicGate.h"

#include <cmath>

namespace quorvelle
{
void MusicGate::fadeTo (float target, float seconds) noexcept
{
    if (gain != nullptr)
        gain->setGain (target, seconds);
}

void MusicGate::rampTo (float target) noexcept
{
    if (gain != nullptr)
        gain->requestRamp (target, quickRamp);
}

void MusicGate::reset() noexcept
{
    restore();
    mutedByClickSectionCancel = false;
}

void MusicGate::restoreAfterClickSectionCancel (bool transportRunning) noexcept
{
    if (gain == nullptr)
        return;
    // While stopped the level stays as it is: only the mark is set, for
    // releaseClickSectionCancel() to act on.
    if (transportRunning)
        fadeTo (1.0f, quickRamp);
    else
        mutedByClickSectionCancel = true;
}

bool MusicGate::releaseClickSectionCancel() noexcept
{
    if (! mutedByClickSectionCancel)
        return false;
    fadeTo (1.0f, quickRamp);
    mutedByClickSectionCancel = false;
    return true;
}

std::optional<MusicGate::Fade> MusicGate::fade (bool fadeOut, float seconds) noexcept
{
    if (gain == nullptr)
        return std::nullopt;

    Fade fade;
    fade.target = fadeOut ? 0.0f : 1.0f;
    fade.from = gain->getPublishedGain();
    fade.requested = seconds;
    // The stage scales a ramp longer than 50 ms by the distance it travels.
    const float distance = std::abs (fade.target - fade.from);
    // From 0.25 to 1 over 2 s the distance is 0.75, so 1.5 s is reported.
    fade.effective = seconds > 0.05f && distance > 0.0001f ? seconds * distance : seconds;
    // Passes the unscaled seconds: the stage scales them itself, and the effective ramp would be
    // scaled twice.
    fadeTo (fade.target, seconds);
    return fade;
}
} // namespace quorvelle
