// The configuration window tree's icons, one per page kind.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/image.h>

// The 16-pixel tree icon of a page kind (2 to 20), decoded from the embedded pictures; a blank
// image for any other value.
wxImage PageKindIcon(int pageKind);
