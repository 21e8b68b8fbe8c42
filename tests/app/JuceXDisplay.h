#pragma once

namespace quorvelle::test
{
// Waits until the X server has taken every request this process made on JUCE's display (XSync).
// False when JUCE has no display open.
bool syncJuceDisplay();
} // namespace quorvelle::test
