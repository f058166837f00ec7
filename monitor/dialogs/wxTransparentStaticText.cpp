// wxTransparentStaticText: see wxTransparentStaticText.h.
#include "wxTransparentStaticText.h"

wxIMPLEMENT_DYNAMIC_CLASS(wxTransparentStaticText, wxStaticText);

// Empty: the text paints as a plain static text.
wxBEGIN_EVENT_TABLE(wxTransparentStaticText, wxStaticText)
wxEND_EVENT_TABLE()

bool wxTransparentStaticText::Create(wxWindow* parent, wxWindowID id, const wxString& label,
                                     const wxPoint& position, const wxSize& size, long style, long extraFlags,
                                     const wxString& name)
{
    this->extraFlags = extraFlags;
    return wxStaticText::Create(parent, id, label, position, size, style, name);
}
