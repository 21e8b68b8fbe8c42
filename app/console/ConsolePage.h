#pragma once

#include "platform/LoopbackFrontEndHost.h"

namespace quorvelle::console
{
// The built-in console page (app/console/, compiled into the program), with `version` written
// into its head.
platform::LoopbackFrontEndHost::BuiltInPage makeConsolePage (const juce::String& version);
} // namespace quorvelle::console
