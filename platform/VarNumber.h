#pragma once

#include <juce_core/juce_core.h>

namespace quorvelle::platform
{
// A value's number as juce::var converts it: a number as it is, a text read for its leading number
// (the rest ignored, 0 when there is none), true as 1. JUCE 7's own reading of a text overflows an
// int on an exponent of more than nine digits (undefined behaviour, and a wrong number after it):
// here such an exponent reads as the largest one of nine digits, so the text gives infinity or zero
// as JUCE gives them for any exponent past a double's range.
//
// Every number read from a value that came from outside (a payload, a message, a stored file) and
// may be a text goes through this, never through var's own conversion to double or float.
double numberOf (const juce::var& value);

// The same for a text.
double numberOfText (const juce::String& text);
} // namespace quorvelle::platform
