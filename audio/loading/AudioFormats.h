// The audio formats this program reads, registered into a format manager. Every road that turns a
// file into samples asks a manager filled by this function, so that all of them read the same
// formats the same way.
//
// Threads: call before the manager is shared; the manager is then only asked to create readers.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quorvelle
{
void registerAudioFormats (juce::AudioFormatManager& formats);
} // namespace quorvelle
