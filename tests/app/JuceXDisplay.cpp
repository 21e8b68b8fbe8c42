// JUCE declares its X11 window system (the display it opened) only with the X headers, whose
// macros clash with GoogleTest's: kept apart from the tests.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "JuceXDisplay.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorvelle::test
{
bool syncJuceDisplay()
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (system == nullptr || system->getDisplay() == nullptr)
        return false;
    XSync (system->getDisplay(), False);
    return true;
}
} // namespace quorvelle::test
