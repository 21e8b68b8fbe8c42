// JUCE declares its X11 window system (the display it opened) only with the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "app/NativeWindow.h"

#include "platform/X11Window.h"

#include <cstddef>
#include <set>

namespace quorvelle::window
{
namespace data
{
extern const unsigned char programIconSvg[];
extern const std::size_t programIconSvgSize;
} // namespace data

namespace
{
// Each reason a request could not be carried out is logged the first time only (message thread).
void logOnce (const juce::String& line)
{
    static std::set<juce::String> logged;
    if (logged.insert (line).second)
        juce::Logger::writeToLog (line);
}

// The display JUCE's windows live on, or null when JUCE has none open.
void* xDisplay()
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr ? static_cast<void*> (system->getDisplay()) : nullptr;
}
} // namespace

void beginDrag (juce::Component& component)
{
    auto* peer = component.getTopLevelComponent()->getPeer();
    if (peer == nullptr)
    {
        logOnce ("[Window] WINDOW_BEGIN_DRAG does nothing: the front end is not in a window");
        return;
    }
    auto* display = xDisplay();
    if (display == nullptr)
    {
        logOnce ("[Window] WINDOW_BEGIN_DRAG does nothing: no X11 display");
        return;
    }
    switch (platform::x11::beginMove (display, (unsigned long) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle())))
    {
        case platform::x11::MoveStart::started:
            return;
        case platform::x11::MoveStart::notSupported:
            logOnce ("[Window] WINDOW_BEGIN_DRAG does nothing: the window manager does not support _NET_WM_MOVERESIZE");
            return;
        case platform::x11::MoveStart::noPointer:
            logOnce ("[Window] WINDOW_BEGIN_DRAG does nothing: the pointer is not on the window's screen");
            return;
    }
}

juce::Image drawProgramIcon (int size)
{
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data::programIconSvg), (int) data::programIconSvgSize);
    const auto svg = juce::XmlDocument::parse (text);
    const auto drawable = svg != nullptr ? juce::Drawable::createFromSVG (*svg) : nullptr;
    if (drawable == nullptr || size <= 0)
        return {};
    juce::Image image (juce::Image::ARGB, size, size, true);
    juce::Graphics g (image);
    drawable->drawWithin (g, juce::Rectangle<float> (0.0f, 0.0f, (float) size, (float) size), juce::RectanglePlacement::centred, 1.0f);
    return image;
}

bool setProgramIcons (juce::Component& topLevelWindow)
{
    auto* peer = topLevelWindow.getPeer();
    auto* display = xDisplay();
    if (peer == nullptr || display == nullptr)
    {
        logOnce ("[Window] the window keeps the default icon: no native window on an X11 display");
        return false;
    }

    std::vector<platform::x11::IconImage> icons;
    for (const int size : iconSizes)
    {
        const auto image = drawProgramIcon (size);
        if (! image.isValid())
        {
            logOnce ("[Window] the window keeps the default icon: the program's icon cannot be drawn");
            return false;
        }
        platform::x11::IconImage icon;
        icon.width = icon.height = size;
        icon.argb.reserve ((size_t) (size * size));
        // Colours come back unpremultiplied, as the property wants them.
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                icon.argb.push_back (image.getPixelAt (x, y).getARGB());
        icons.push_back (std::move (icon));
    }
    return platform::x11::setIcons (display, (unsigned long) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle()), icons);
}
} // namespace quorvelle::window
