// The pictures the error panel, the error list and the about box show, by their role: the
// product logo at 48 and 128 pixels and the error list's icons of the three kinds of report.
// They stand for the embedded images (logo48_vpm, logo128_vpm, error_vpm, warning_vpm,
// info_vpm): until the image decoder is linked in they are transparent pictures of the right
// size, and these functions are the one place to point at it.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/image.h>

#include "CVExceptionReport.h"

wxImage ProductLogo48Image();
wxImage ProductLogo128Image();
// 16 by 16: kind 1 warning, kind 2 error, any other information.
wxImage ErrorListIconImage(ExceptionType kind);
