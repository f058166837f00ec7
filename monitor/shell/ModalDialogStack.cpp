// ModalDialogStack: the modal dialogs of the process, innermost last (ModalDialogStack.h).
#include "ModalDialogStack.h"

#include <algorithm>

ModalDialogStack& ModalDialogStack::Get()
{
    static ModalDialogStack* stack = [] {
        auto* made = new ModalDialogStack();
        made->Register();
        return made;
    }();
    return *stack;
}

wxDialog* ModalDialogStack::Innermost() const
{
    return open.empty() ? nullptr : open.back();
}

bool ModalDialogStack::EndInnermost()
{
    wxDialog* innermost = Innermost();
    if (innermost == nullptr || !innermost->IsModal()) {
        return false;
    }
    innermost->EndModal(wxID_CANCEL);
    return true;
}

int ModalDialogStack::Enter(wxDialog* dialog)
{
    open.push_back(dialog);
    return wxID_NONE;
}

void ModalDialogStack::Exit(wxDialog* dialog)
{
    // Another hook may have answered a dialog before this one saw it enter.
    auto last = std::find(open.rbegin(), open.rend(), dialog);
    if (last != open.rend()) {
        open.erase(std::next(last).base());
    }
}
