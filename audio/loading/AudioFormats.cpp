#include "audio/loading/AudioFormats.h"

namespace quorvelle
{
void registerAudioFormats (juce::AudioFormatManager& formats)
{
    formats.registerBasicFormats();
}
} // namespace quorvelle
